/* The floor of fetch benchmarks: a plain DB-Library loop that reads every
 * column of every row of one query and reports rows per second.
 *
 * usage: dblib_floor SERVER USER PASSWORD QUERY
 *        dblib_floor SERVER USER PASSWORD -    (one batch per line of stdin, read before timing)
 * prints: rows=N bytes=B seconds=S rows_per_s=R [batches=K]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sybfront.h>
#include <sybdb.h>

static int err_handler(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr)
{
    fprintf(stderr, "dblib error %d: %s\n", dberr, dberrstr ? dberrstr : "");
    return INT_CANCEL;
}

static int msg_handler(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext,
                       char *srvname, char *procname, int line)
{
    if (severity > 10)
        fprintf(stderr, "server message %d: %s\n", (int) msgno, msgtext ? msgtext : "");
    return 0;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Sends one batch and reads every column of every row of its results. */
static int run_batch(DBPROCESS *dbproc, const char *text, long long *rows, long long *bytes, unsigned long *checksum)
{
    if (dbcmd(dbproc, text) == FAIL || dbsqlexec(dbproc) == FAIL)
        return 1;
    RETCODE rc;
    while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
        if (rc == FAIL)
            return 1;
        int ncols = dbnumcols(dbproc);
        while ((rc = dbnextrow(dbproc)) != NO_MORE_ROWS) {
            if (rc == FAIL)
                return 1;
            for (int c = 1; c <= ncols; c++) {
                BYTE *data = dbdata(dbproc, c);
                DBINT len = dbdatlen(dbproc, c);
                if (data != NULL && len > 0) {
                    *checksum += data[0] + (unsigned) dbcoltype(dbproc, c);
                    *bytes += len;
                }
            }
            (*rows)++;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: dblib_floor SERVER USER PASSWORD QUERY\n");
        return 2;
    }
    if (dbinit() == FAIL)
        return 3;
    dberrhandle(err_handler);
    dbmsghandle(msg_handler);
    LOGINREC *login = dblogin();
    DBSETLUSER(login, argv[2]);
    DBSETLPWD(login, argv[3]);
    DBSETLAPP(login, "dblib_floor");
    DBSETLCHARSET(login, "UTF-8");
    dbsetlversion(login, DBVERSION_74);
    DBPROCESS *dbproc = dbopen(login, argv[1]);
    dbloginfree(login);
    if (dbproc == NULL)
        return 1;
    char **batches = NULL;
    size_t nbatches = 0;
    if (strcmp(argv[4], "-") == 0) {
        char *line = NULL;
        size_t cap = 0;
        ssize_t len;
        while ((len = getline(&line, &cap, stdin)) > 0) {
            if (line[len - 1] == '\n')
                line[len - 1] = '\0';
            batches = realloc(batches, (nbatches + 1) * sizeof *batches);
            if (batches == NULL)
                return 3;
            batches[nbatches++] = strdup(line);
        }
        free(line);
    } else {
        batches = &argv[4];
        nbatches = 1;
    }
    long long rows = 0, bytes = 0;
    unsigned long checksum = 0;
    double start = now();
    for (size_t b = 0; b < nbatches; b++)
        if (run_batch(dbproc, batches[b], &rows, &bytes, &checksum) != 0)
            return 1;
    double secs = now() - start;
    printf("rows=%lld bytes=%lld seconds=%.4f rows_per_s=%.0f checksum=%lu batches=%zu\n", rows, bytes, secs,
           secs > 0 ? rows / secs : 0.0, checksum, nbatches);
    dbclose(dbproc);
    dbexit();
    return 0;
}
