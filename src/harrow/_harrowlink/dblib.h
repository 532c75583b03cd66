// The DB-Library calls of the module, each a small leaf; "blocking" leaves release the interpreter lock.
#pragma once

#include "link.h"
#include "module_strings.h"

namespace harrowlink::lib {

// Blocking calls: the interpreter lock is released around them.
inline RETCODE sqlsend(DBPROCESS* p) { return nogil([&] { return dbsqlsend(p); }); }
inline RETCODE sqlok(DBPROCESS* p) { return nogil([&] { return dbsqlok(p); }); }
inline RETCODE cancel(DBPROCESS* p) { return nogil([&] { return dbcancel(p); }); }
inline RETCODE results(DBPROCESS* p) { return nogil([&] { return dbresults(p); }); }
inline STATUS nextrow(DBPROCESS* p) { return nogil([&] { return dbnextrow(p); }); }
inline void close(DBPROCESS* p) { nogil([&] { dbclose(p); }); }
inline RETCODE use(DBPROCESS* p, const char* db) { return nogil([&] { return dbuse(p, db); }); }
inline DBPROCESS* open(LOGINREC* l, const char* server) { return nogil([&] { return tdsdbopen(l, server, 1); }); }
inline RETCODE rpcinit(DBPROCESS* p, const char* name) { return nogil([&] { return dbrpcinit(p, name, 0); }); }
inline RETCODE rpcparam(DBPROCESS* p, const char* name, BYTE status, int type, DBINT maxlen, DBINT datalen, BYTE* value) {
    return nogil([&] { return dbrpcparam(p, name, status, type, maxlen, datalen, value); });
}
inline RETCODE rpcsend(DBPROCESS* p) { return nogil([&] { return dbrpcsend(p); }); }
// One returned parameter of a procedure call.
struct RetValue {
    int type;
    const char* name;
    DBINT length;
    BYTE* data;
};
inline RetValue retvalue(DBPROCESS* p, int i) {
    return nogil([&] {
        RetValue r{dbrettype(p, i), dbretname(p, i), dbretlen(p, i), nullptr};
        if (r.length != 0) r.data = dbretdata(p, i);
        return r;
    });
}
inline DBINT bcpdone(DBPROCESS* p) { return nogil([&] { return bcp_done(p); }); }
// dbresults and dbcount in one released stretch.
inline DBINT results_and_count(DBPROCESS* p) {
    return nogil([&] {
        dbresults(p);
        return dbcount(p);
    });
}

// Calls made with the lock held.
inline RETCODE cmd(DBPROCESS* p, const char* text) { return dbcmd(p, text); }
inline DBINT count(DBPROCESS* p) { return dbcount(p); }
inline int numcols(DBPROCESS* p) { return dbnumcols(p); }
inline const char* colname(DBPROCESS* p, int col) { return dbcolname(p, col); }
inline int coltype(DBPROCESS* p, int col) { return dbcoltype(p, col); }
inline int iordesc(DBPROCESS* p) { return dbiordesc(p); }
inline STATUS nextrow_held(DBPROCESS* p) { return dbnextrow(p); }
inline int tds(DBPROCESS* p) { return dbtds(p); }
inline const char* name(DBPROCESS* p) { return dbname(p); }
inline RETCODE settime(int s) { return dbsettime(s); }
inline RETCODE setlogintime(int s) { return dbsetlogintime(s); }
inline bool dead(DBPROCESS* p) { return p && dbdead(p); }

// One column of the current row: data pointer, type and length. The row is
// already in DB-Library's buffer, so the read never blocks and keeps the
// lock (compute rows use the alternate readers).
struct Column {
    BYTE* data;
    int type;
    DBINT length;
};
Column read_column(DBPROCESS* p, int row_code, int col);
// The same for the row that fetch_next_row handed out last: from the batch
// when it was read ahead, else from DB-Library (row_batch.cpp).
Column row_column(Conn* c, DBPROCESS* p, int row_code, int col);

}  // namespace harrowlink::lib
