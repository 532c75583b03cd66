/* A small DB-Library client used by the test-server tests.
 *
 * usage: dblib_probe [options] SERVER USER PASSWORD SQL...
 *   -t N   query timeout in seconds (dbsettime)
 *   -l N   login timeout in seconds (dbsetlogintime)
 *   -T     answer SYBETIME with INT_TIMEOUT (send a cancel and keep waiting)
 *   -c N   call dbcancel after N rows of the first result of the first command
 *   -a APP application name       -d DB database       -r read-only intent
 *
 * Every SQL argument is one batch; "rpc:NAME" instead calls procedure NAME
 * (see send_rpc).  Output lines (one fact per line):
 *   MSG number severity state line "text"
 *   ERR dberr severity oserr "text"
 *   OPEN ok|fail   EXEC ok|fail   RESULTS SUCCEED|FAIL|NO_MORE
 *   COLS n, COL i name type, ROW, COMPUTE id n, VAL i type len text, NULL i type, COUNT n
 *   CANCEL ok|fail   RETSTATUS n   RETVAL i name type len text   DEAD 0|1
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sybfront.h>
#include <sybdb.h>

/* A global because the error handler's fixed signature has no parameter for passing options in; -T
   sets it before the connection is opened. */
static int timeout_continues = 0;

/* The return value steers the library: INT_CANCEL makes the failing call return an error to main,
   and INT_TIMEOUT, given for a timeout under -T, cancels the command and goes on waiting. */
static int err_handler(DBPROCESS *dbproc, int severity, int dberr, int oserr,
                       char *dberrstr, char *oserrstr)
{
    printf("ERR %d %d %d \"%s\"\n", dberr, severity, oserr, dberrstr ? dberrstr : "");
    fflush(stdout);
    if (dberr == SYBETIME && timeout_continues)
        return INT_TIMEOUT;
    return INT_CANCEL;
}

/* The library passes the state before the severity, but the MSG line prints the severity first, so
   the two swap places in the printf. */
static int msg_handler(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity,
                       char *msgtext, char *srvname, char *procname, int line)
{
    printf("MSG %d %d %d %d \"%s\"\n", (int) msgno, severity, msgstate, line, msgtext ? msgtext : "");
    fflush(stdout);
    return 0;
}

static void print_hex(const BYTE *p, DBINT len)
{
    for (DBINT i = 0; i < len; i++)
        printf("%02x", p[i]);
}

static void print_value(DBPROCESS *dbproc, int col)
{
    int type = dbcoltype(dbproc, col);
    BYTE *data = dbdata(dbproc, col);
    DBINT len = dbdatlen(dbproc, col);
    /* A null pointer stands for an SQL NULL and has to be ruled out before the branches below read
       through it. */
    if (data == NULL) {
        printf("NULL %d %d\n", col, type);
        return;
    }
    printf("VAL %d %d %d ", col, type, (int) len);
    switch (type) {
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
        DBDATEREC2 rec;
        /* Zeroing the record first makes parts that the conversion does not fill in print as 0
           rather than as stack contents. */
        memset(&rec, 0, sizeof rec);
        if (dbanydatecrack(dbproc, &rec, type, data) != SUCCEED) {
            printf("crack-failed\n");
            return;
        }
        printf("%04d-%02d-%02d %02d:%02d:%02d.%09d %d\n", rec.year, rec.month, rec.day, rec.hour,
               rec.minute, rec.second, rec.nanosecond, rec.tzone);
        return;
    }
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
        print_hex(data, len);
        printf("\n");
        return;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
        /* The hex shows the exact bytes received, so an encoding error is visible: "é" in UTF-8
           prints as c3a9. */
        print_hex(data, len);
        /* Column data has no terminating null, so the length must limit the output. The quoted
           text stops at an embedded null byte, while the hex before it does not. */
        printf(" \"%.*s\"\n", (int) len, (const char *) data);
        return;
    case SYBFLT8:
        /* 17 significant digits are enough to restore any double exactly, as 9 are for the float
           below. */
        printf("%.17g\n", *(DBFLT8 *) data);
        return;
    case SYBREAL:
        printf("%.9g\n", (double) *(DBREAL *) data);
        return;
    default: {
        char buf[256];
        /* One byte is held back for the terminator added below. The call returns the converted
           length, or -1 on failure, which must not be used as an index. */
        DBINT n = dbconvert(dbproc, type, data, len, SYBCHAR, (BYTE *) buf, sizeof buf - 1);
        if (n < 0) {
            printf("convert-failed\n");
            return;
        }
        buf[n] = 0;
        printf("%s\n", buf);
    }
    }
}

static void print_compute_value(DBPROCESS *dbproc, int computeid, int col)
{
    int type = dbalttype(dbproc, computeid, col);
    BYTE *data = dbadata(dbproc, computeid, col);
    DBINT len = dbadlen(dbproc, computeid, col);
    if (data == NULL || len < 0) {
        printf("NULL %d %d\n", col, type);
        return;
    }
    char buf[256];
    DBINT n = dbconvert(dbproc, type, data, len, SYBCHAR, (BYTE *) buf, sizeof buf - 1);
    /* A failed conversion gives n = -1, so index 0 is used instead and the buffer is a valid empty
       string in either case. */
    buf[n < 0 ? 0 : n] = 0;
    printf("VAL %d %d %d %s\n", col, type, (int) len, n < 0 ? "convert-failed" : buf);
}

/* "rpc:NAME": call NAME with @a int = 42, @b varchar = 'héllo', @c int output = 7, @d int = NULL. */
static RETCODE send_rpc(DBPROCESS *dbproc, const char *name)
{
    /* Static storage keeps the values in place however long the library holds the pointers passed
       below. */
    static DBINT a = 42, c = 7, d = 0;
    /* The bytes are UTF-8, matching the client charset set in main, and strlen counts 6 of them
       for 5 characters. */
    static char b[] = "h\xc3\xa9llo";
    /* The chain stops at the first failure. A length of -1 is given for the fixed-size integers,
       while length 0 is what makes @d NULL despite its valid pointer. dbsqlok then waits for the
       server's answer, which dbsqlexec does for SQL text. */
    if (dbrpcinit(dbproc, (char *) name, 0) == FAIL
        || dbrpcparam(dbproc, "@a", 0, SYBINT4, -1, -1, (BYTE *) &a) == FAIL
        || dbrpcparam(dbproc, "@b", 0, SYBVARCHAR, -1, (DBINT) strlen(b), (BYTE *) b) == FAIL
        || dbrpcparam(dbproc, "@c", DBRPCRETURN, SYBINT4, -1, -1, (BYTE *) &c) == FAIL
        || dbrpcparam(dbproc, "@d", 0, SYBINT4, -1, 0, (BYTE *) &d) == FAIL
        || dbrpcsend(dbproc) == FAIL || dbsqlok(dbproc) == FAIL)
        return FAIL;
    return SUCCEED;
}

int main(int argc, char **argv)
{
    /* For cancel_after, -1 means no cancel at all, while 0 is a real setting that cancels before
       the first row is read. */
    int opt, query_timeout = 0, login_timeout = 0, cancel_after = -1, read_only = 0;
    const char *app = "dblib_probe", *db = NULL;
    while ((opt = getopt(argc, argv, "t:l:Tc:a:d:r")) != -1) {
        switch (opt) {
        case 't': query_timeout = atoi(optarg); break;
        case 'l': login_timeout = atoi(optarg); break;
        case 'T': timeout_continues = 1; break;
        case 'c': cancel_after = atoi(optarg); break;
        case 'a': app = optarg; break;
        case 'd': db = optarg; break;
        case 'r': read_only = 1; break;
        default: return 2;
        }
    }
    /* Just the first three arguments are required: without any SQL the program connects, prints
       OPEN and exits with 0. */
    if (argc - optind < 3) {
        fprintf(stderr, "usage: dblib_probe [options] SERVER USER PASSWORD SQL...\n");
        return 2;
    }
    /* Output to a pipe would normally be held back in large blocks; line buffering lets a test see
       each fact while the program is still waiting on the server. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (dbinit() == FAIL)
        return 3;
    /* Both handlers are installed before dbopen, so that errors and messages of the login itself
       are printed too. */
    dberrhandle(err_handler);
    dbmsghandle(msg_handler);
    LOGINREC *login = dblogin();
    DBSETLUSER(login, argv[optind + 1]);
    DBSETLPWD(login, argv[optind + 2]);
    DBSETLAPP(login, app);
    DBSETLCHARSET(login, "UTF-8");
    dbsetlversion(login, DBVERSION_74);
    if (db)
        DBSETLDBNAME(login, db);
    if (read_only)
        DBSETLREADONLY(login, 1);
    if (login_timeout)
        dbsetlogintime(login_timeout);
    if (query_timeout)
        dbsettime(query_timeout);
    DBPROCESS *dbproc = dbopen(login, argv[optind]);
    /* dbopen has finished with the login record whether it succeeded or not, so freeing it here
       covers both paths. */
    dbloginfree(login);
    if (dbproc == NULL) {
        printf("OPEN fail\n");
        return 1;
    }
    printf("OPEN ok\n");
    /* The SQL arguments begin after SERVER, USER and PASSWORD, and the batches are numbered from
       0. */
    for (int q = optind + 3; q < argc; q++) {
        printf("BATCH %d\n", q - optind - 3);
        int is_rpc = strncmp(argv[q], "rpc:", 4) == 0;
        if (is_rpc ? send_rpc(dbproc, argv[q] + 4) == FAIL
                   : (dbcmd(dbproc, argv[q]) == FAIL || dbsqlexec(dbproc) == FAIL)) {
            printf("EXEC fail\n");
            printf("DEAD %d\n", dbdead(dbproc) ? 1 : 0);
            /* A lost connection ends the run, whereas a batch that merely failed leaves the
               connection usable for the next one. */
            if (dbdead(dbproc))
                break;
            continue;
        }
        printf("EXEC ok\n");
        RETCODE rc;
        /* This is true for the first result of the first batch alone and is cleared after that
           result, which confines -c to it. */
        int first = q == optind + 3, failures = 0;
        while ((rc = dbresults(dbproc)) != NO_MORE_RESULTS) {
            if (rc == FAIL) {
                printf("RESULTS FAIL\n");
                /* A failed result may be followed by good ones, so reading goes on. The limit ends
                   the loop at the 101st failure, in case dbresults keeps failing without ever
                   reporting the end. */
                if (dbdead(dbproc) || ++failures > 100)
                    break;
                continue;
            }
            printf("RESULTS SUCCEED\n");
            int ncols = dbnumcols(dbproc);
            printf("COLS %d\n", ncols);
            for (int c = 1; c <= ncols; c++)
                printf("COL %d \"%s\" %d\n", c, dbcolname(dbproc, c), dbcoltype(dbproc, c));
            int nrows = 0, cancelled = 0;
            RETCODE r;
            /* Cancelling before any row leaves the results loop at once, so neither COUNT nor
               RESULTS NO_MORE is printed for this batch. */
            if (first && cancel_after == 0) {
                printf("CANCEL %s\n", dbcancel(dbproc) == SUCCEED ? "ok" : "fail");
                break;
            }
            while ((r = dbnextrow(dbproc)) != NO_MORE_ROWS) {
                if (r == FAIL) {
                    printf("NEXTROW fail\n");
                    break;
                }
                /* For a compute row, dbnextrow returns the compute id in place of REG_ROW, and
                   that id selects the values to fetch. */
                if (r != REG_ROW) {
                    int nalts = dbnumalts(dbproc, r);
                    printf("COMPUTE %d %d\n", (int) r, nalts);
                    for (int c = 1; c <= nalts; c++)
                        print_compute_value(dbproc, r, c);
                    continue;
                }
                printf("ROW\n");
                for (int c = 1; c <= ncols; c++)
                    print_value(dbproc, c);
                nrows++;
                /* The check follows the count, so -c 2 cancels after the second row has been
                   printed. */
                if (first && cancel_after >= 0 && nrows >= cancel_after) {
                    printf("CANCEL %s\n", dbcancel(dbproc) == SUCCEED ? "ok" : "fail");
                    cancelled = 1;
                    break;
                }
            }
            /* The break above leaves just the row loop; the flag carries the cancel on to the
               results loop. */
            if (cancelled)
                break;
            printf("COUNT %d\n", (int) dbcount(dbproc));
            first = 0;
            if (dbdead(dbproc))
                break;
        }
        /* The loop also ends by a cancel or a dead connection, and then rc still holds another
           value and this line is left out. */
        if (rc == NO_MORE_RESULTS)
            printf("RESULTS NO_MORE\n");
        /* The return status and output parameters arrive after the result sets, so they are asked
           for once the loop is done. */
        if (dbhasretstat(dbproc))
            printf("RETSTATUS %d\n", (int) dbretstatus(dbproc));
        if (is_rpc) {
            int nrets = dbnumrets(dbproc);
            for (int i = 1; i <= nrets; i++) {
                char buf[256];
                BYTE *data = dbretdata(dbproc, i);
                DBINT len = dbretlen(dbproc, i);
                int type = dbrettype(dbproc, i);
                /* Missing data sets n to -1 without a conversion, which leaves buf empty; the
                   print below then tests data, not n, and writes NULL. */
                DBINT n = data ? dbconvert(dbproc, type, data, len, SYBCHAR, (BYTE *) buf, sizeof buf - 1) : -1;
                buf[n < 0 ? 0 : n] = 0;
                printf("RETVAL %d \"%s\" %d %d %s\n", i, dbretname(dbproc, i), type, (int) len,
                       data ? buf : "NULL");
            }
        }
        printf("DEAD %d\n", dbdead(dbproc) ? 1 : 0);
        if (dbdead(dbproc))
            break;
    }
    dbclose(dbproc);
    dbexit();
    return 0;
}
