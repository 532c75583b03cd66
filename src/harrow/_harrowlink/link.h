// Shared declarations of harrow._harrowlink: object layouts, the C method table and module state.
#pragma once

#include <pthread.h>

#include "tarnis/errors.h"
#include "tarnis/guard.h"
#include "tarnis/module.h"
#include "tarnis/types.h"
#include "tarnis/pickling.h"
#include "tarnis/ops.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The Microsoft flavour of DB-Library's date record (months 1-12).
#ifndef MSDBLIB
#define MSDBLIB 1
#endif
#include <sybdb.h>

#include "reader.h"
#include "row_batch.h"

namespace harrowlink {

namespace py = tarnis::py;

constexpr int kCharsetSize = 100;
constexpr int kMsgSize = 8192;

// The most severe diagnostic since the record was last cleared.
struct MsgRecord {
    int32_t no = 0, severity = 0, state = 0, line = 0;
    char* str = nullptr;
    char* srv = nullptr;
    char* proc = nullptr;
};

struct Conn;

// Optional trailing `params` of the execute slots: n is 0 or 1.
struct OptParams {
    int n;
    PyObject* params;
};

// C method table of MSSQLConnection; the slot order is an interface.
struct VTable {
    PyObject* (*cancel)(Conn*, int skip_dispatch);
    void (*clear_metadata)(Conn*);
    PyObject* (*convert_db_value)(Conn*, BYTE* data, int dbtype, int length);
    int (*convert_python_value)(Conn*, PyObject* value, BYTE** dbValue, int* dbtype, int* length);
    PyObject* (*execute_query)(Conn*, PyObject* query, int skip_dispatch, OptParams* opt);
    PyObject* (*execute_non_query)(Conn*, PyObject* query, int skip_dispatch, OptParams* opt);
    PyObject* (*execute_row)(Conn*, PyObject* query, int skip_dispatch, OptParams* opt);
    PyObject* (*execute_scalar)(Conn*, PyObject* query, int skip_dispatch, OptParams* opt);
    PyObject* (*fetch_next_row)(Conn*, int raise_stop, int row_format);
    PyObject* (*format_and_run_query)(Conn*, PyObject* query, OptParams* opt);
    PyObject* (*format_sql_command)(Conn*, PyObject* query, OptParams* opt);
    PyObject* (*get_result)(Conn*);
    PyObject* (*get_row)(Conn*, int row_code, int row_format);
    PyObject* (*set_msghandler)(Conn*, PyObject* handler, int skip_dispatch);
    PyObject* (*bcp_init)(Conn*, PyObject* table_name);
    PyObject* (*bcp_hint)(Conn*, BYTE* hint, int length);
    PyObject* (*bcp_keep_identity)(Conn*);
    PyObject* (*bcp_bind)(Conn*, PyObject* value, int is_null, int dbtype, int column, BYTE** data);
    PyObject* (*bcp_batch)(Conn*);
    PyObject* (*bcp_sendrow)(Conn*, PyObject* element, PyObject* column_ids, int skip_dispatch, OptParams* opt);
    PyObject* (*bcp_done)(Conn*);
};

// A connection's two batches: the one handed out now and the other, which
// the read ahead fills meanwhile; a batch that is still being read is
// handed out as its rows come.
struct ReadAheadRows {
    RowBatch batches[2];
    ReadAhead ahead;
};

struct Conn : tarnis::ObjectBase {
    VTable* vtab;
    int32_t connected;
    int32_t rows_affected;
    int32_t query_timeout;
    char* charset;
    int32_t max_query_size;
    py::object use_datetime2;
    DBPROCESS* dbproc;
    MsgRecord msg;
    int32_t last_dbresults;
    int32_t num_columns;
    int32_t debug_queries;
    py::object column_names, column_types, msghandler;
    // Which thread is inside an operation on this connection, and how deeply.
    unsigned long busy_owner;
    int32_t busy_depth;
    // How many of the connection's own callbacks (message handler, wait
    // callback, mark_disconnected from the error handler) are running.
    int32_t callback_depth;
    // Columns bound for the last row of a bulk copy.
    std::vector<int> bcp_bound_columns;
    // Rows read ahead of the interpreter (row_batch.cpp): the batch handed
    // out now, one of the two of `rows` (made with the connection).
    RowBatch* batch = nullptr;
    std::unique_ptr<ReadAheadRows> rows;
    // Rows the next batch of the result may hold.
    size_t batch_goal = 0;
    // The last packet of the reply is in or arriving (db_sqlok looked): no
    // row of it makes DB-Library wait for the server.
    bool reply_complete = false;
    // DB-Library reported text of the row just read that it could not convert.
    bool text_damaged = false;

    ~Conn() {
        // A read still in flight (a close that did not reach the built-in one) ends first: it writes into
        // the batches.
        if (rows) {
            if (rows->ahead.state() == ReadAhead::State::reading) rows->ahead.stop(true);
            rows->ahead.finish();
        }
        PyMem_Free(charset);
        PyMem_Free(msg.str);
        PyMem_Free(msg.srv);
        PyMem_Free(msg.proc);
    }
};

// MSSQLStoredProcedure: one RPC being prepared on a connection. The handle is
// always taken from the connection, so a closed connection is never used.
struct Proc : tarnis::ObjectBase {
    py::object conn, had_positional, output_indexes, params;
    std::string procname;
    bool initialised = false;
    int32_t param_count = 0;
    // Value buffers of the bound parameters, owned until destruction
    // (DB-Library reads them when the call is sent).
    std::vector<BYTE*> buffers;

    ~Proc() {
        for (BYTE* b : buffers) PyMem_Free(b);
    }
};

struct RowIter : tarnis::ObjectBase {
    py::object conn;
    int32_t row_format;
};

constexpr int32_t max_int_value = 2147483647;
constexpr int32_t min_int_value = -2147483647 - 1;

// The interpreter-level method specs, for subclass override look-up.
struct MethodSpecs {
    const tarnis::FunctionSpec *cancel, *execute_query, *execute_non_query, *execute_row, *execute_scalar,
        *set_msghandler, *bcp_sendrow;
};

// Values the module keeps for itself; none of them is a module attribute.
struct State {
    PyTypeObject* conn_type = nullptr;
    PyTypeObject* row_iter_type = nullptr;
    PyTypeObject* proc_type = nullptr;
    PyObject* exc_base = nullptr;      // MSSQLException
    PyObject* exc_driver = nullptr;    // MSSQLDriverException
    PyObject* exc_database = nullptr;  // MSSQLDatabaseException
    VTable conn_vtable{};
    // The table's own fetch_next_row slot, which the row iterator calls directly.
    PyObject* (*own_fetch_next_row)(Conn*, int, int) = nullptr;
    MethodSpecs specs{};
    PyObject* no_params_default = nullptr;  // the NoParams object bound at load
    // Diagnostics that belong to no connection.
    MsgRecord module_last_msg;
    // Open connections, not owned (connection_list.cpp).
    std::vector<Conn*> connections;
    std::mutex connections_lock;
    PyObject* encryption_levels = nullptr;
    PyObject* py2db_type_map = nullptr;
    int32_t row_format_tuple = 1, row_format_dict = 2;
    // Constructors of row values, fetched once at load.
    py::object decimal_type, uuid_type, bytes_le_kwnames;
    int debug_logging = 0, debug_error_logging = 0;
    // The module global min_error_severity, read for every row: kept while a
    // guard on that entry of the module's dictionary holds (messages.cpp).
    struct KeptSeverity {
        PyObject* own = nullptr;  // borrowed from the dictionary; null: look it up
        bool small = false;       // own is a small exact int, of this value
        Py_ssize_t value = 0;
    };
    tarnis::Decision<KeptSeverity> min_error_severity;
    int32_t debug_row_count = 0;
};
namespace detail {
// Made when the library is loaded (the members are plain values and null
// handles); lives until the process ends, like the module itself.
inline State* const state = new State;
}  // namespace detail
// Inline, one load: the row readers reach it several times a row.
inline State& st() { return *detail::state; }

// The module's value type codes, published as the SQL<name> module constants.
namespace code {
constexpr int BINARY = 45;
constexpr int BIT = 50;
constexpr int BITN = 104;
constexpr int CHAR = 47;
constexpr int DATETIME = 61;
constexpr int DATETIM4 = 58;
constexpr int DATETIMN = 111;
constexpr int DECIMAL = 106;
constexpr int FLT4 = 59;
constexpr int FLT8 = 62;
constexpr int FLTN = 109;
constexpr int IMAGE = 34;
constexpr int INT1 = 48;
constexpr int INT2 = 52;
constexpr int INT4 = 56;
constexpr int INT8 = 127;
constexpr int INTN = 38;
constexpr int MONEY = 60;
constexpr int MONEY4 = 122;
constexpr int MONEYN = 110;
constexpr int NUMERIC = 108;
constexpr int REAL = 59;
constexpr int TEXT = 35;
constexpr int VARBINARY = 37;
constexpr int VARCHAR = 39;
constexpr int UUID = 36;
constexpr int DATE = 40;
constexpr int TIME = 41;
constexpr int DATETIME2 = 42;
constexpr int DATETIMEOFFSET = 43;
}  // namespace code

// DB-Library's error severity of communication errors.
constexpr int kExComm = 9;

inline tarnis::Module& mod() { return tarnis::this_module(); }
// A module global looked up now (then the builtins), through an interned name.
inline py::object global(py::handle name) { return mod().global(name); }
inline int32_t global_int(py::handle name) { return tarnis::to_int(global(name)); }

// ---- helpers ------------------------------------------------------------
void log_line(const char* msg);
// The debug trace; inline, since most calls are on the per-row path with the trace off.
[[gnu::always_inline]] inline void log(const char* msg) {
    if (st().debug_logging == 1) log_line(msg);
}
[[noreturn]] void raise_driver(const char* fmt, ...);

// Runs f with the interpreter lock released; f must not touch interpreter objects.
template <class F>
auto nogil(F&& f) -> decltype(f()) {
    PyThreadState* ts = PyEval_SaveThread();
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        PyEval_RestoreThread(ts);
    } else {
        auto r = f();
        PyEval_RestoreThread(ts);
        return r;
    }
}

// The calling thread, as Busy records it: the value PyThread_get_thread_ident gives, read without its two calls
// (this runs for every row).
inline unsigned long this_thread() { return static_cast<unsigned long>(pthread_self()); }

// Why the calling thread may not start an operation on the connection (see
// Busy), or null.
inline const char* busy_reason(const Conn* c) {
    if (c->busy_depth > 0 && c->busy_owner != this_thread()) return "Connection is in use by another thread";
    if (c->callback_depth > 0) return "Connection is in use by the call that runs this callback";
    return nullptr;
}

// Forgets a last-message record (clr_err).
inline void clear_record(MsgRecord& r) {
    r.no = r.severity = r.state = 0;
    r.str[0] = '\0';
}

// Marks a connection as in use by the calling thread for one operation;
// another thread arriving meanwhile gets a driver error instead of sharing
// the DB-Library handle, which is not thread-safe, and so does a callback
// of the connection itself, which runs while its handle is in the middle of
// a DB-Library call. Operations of the same thread nest.
class Busy {
public:
    // A read ahead in flight goes on: the operation's use of DB-Library
    // takes the handle through handle_beside_read (a call that sends nothing
    // and touches nothing the read uses), handle_for_request (which stops the
    // read first), handle_of (which waits for the read to end), or stops the
    // read (stop_reading).
    explicit Busy(Conn* c);
    // The same, with the calling thread asked for once (for every row).
    struct KeepReading {};
    Busy(Conn* c, KeepReading) : c_(c) {
        // busy_reason, with the thread asked for once: this runs for every row.
        unsigned long me = this_thread();
        if ((c->busy_depth > 0 && c->busy_owner != me) || c->callback_depth > 0) refuse(c);
        c->busy_owner = me;
        ++c->busy_depth;
    }
    ~Busy() { --c_->busy_depth; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    [[noreturn]] static void refuse(const Conn* c);
    Conn* c_;
};

// Marks one of the connection's own callbacks as running (see Busy).
class CallbackScope {
public:
    explicit CallbackScope(Conn* c) : c_(c) { ++c_->callback_depth; }
    ~CallbackScope() { --c_->callback_depth; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    Conn* c_;
};

// The connection's DB-Library handle, once a read in flight on it has ended;
// a closed connection raises instead of handing DB-Library a null handle.
// For a use that needs what the server sends next (nextresult reads on).
DBPROCESS* handle_of(Conn* c);
// The handle at once, beside a read in flight, for the DB-Library calls that
// send nothing and touch nothing the read uses, as DB-Library allows them
// while results are pending: those that read what the login fixed (dbtds, the
// date form of dbanydatecrack) and those that build the next request on this
// side (dbrpcinit, dbrpcparam, bcp_bind, bcp_options, bcp_control,
// dbconvert_ps). A closed connection raises, as for handle_of.
DBPROCESS* handle_beside_read(Conn* c);
// The handle for a call that sends a request to the server: a read in flight
// is stopped first with the attention and its results are cancelled, as a new
// query does; otherwise as handle_of.
DBPROCESS* handle_for_request(Conn* c);

// Raises ValueError when bytes meant for a C string hold a NUL.
void refuse_nul(py::handle bytes, const char* what);

// Bytes of a str or bytes value in an encoding (ensure_bytes).
py::object ensure_bytes(py::handle s, py::handle encoding);
py::object charset_property(Conn* c);

// ---- connection-level operations (throw py::error_already_set) -----------
void clear_metadata(Conn* c);
RETCODE db_cancel(py::handle conn);
RETCODE db_sqlexec(Conn* c);
RETCODE db_sqlok(Conn* c);
py::object conn_cancel(Conn* c, bool skip_dispatch);
void conn_close(py::handle self);             // by name
void conn_close_internal(Conn* c);            // the built-in close
void conn_mark_disconnected(Conn* c);
void format_and_run_query(Conn* c, py::handle query, py::handle params);
py::object format_sql_command(Conn* c, py::handle query, py::handle params);
py::object execute_query(Conn* c, py::handle query, py::handle params, bool skip);
py::object execute_non_query(Conn* c, py::handle query, py::handle params, bool skip);
py::object execute_row(Conn* c, py::handle query, py::handle params, bool skip);
py::object execute_scalar(Conn* c, py::handle query, py::handle params, bool skip);
void get_result(Conn* c);
py::object get_row(Conn* c, int row_code, int row_format);
py::object fetch_next_row(Conn* c, int raise_stop, int row_format);
// The same for a caller that holds the connection busy already.
py::object fetch_next_row_held(Conn* c, int raise_stop, int row_format);
py::object convert_db_value(Conn* c, const BYTE* data, int dbtype, int length);
// Decodes a copied value with the interpreter lock released (db_to_py.cpp);
// cell_value makes the value convert_db_value would, from a decoded cell.
void decode_cell(DBPROCESS* p, int dbtype, const BYTE* data, DBINT length, bool utf8, bool text_as_bytes,
                 BatchCell& cell, PagedVector<char>& text);
py::object cell_value(const RowBatch& b, const BatchCell& cell);
bool is_utf8_name(const char* charset);
int32_t get_api_coltype(int dbtype);
void convert_python_value(Conn* c, py::handle value, BYTE** dbValue, int* dbtype, int* length);
int32_t py2db_type(py::handle py_type, py::handle value);
py::object new_row_iterator(py::handle conn, int32_t row_format);
// One step of a row iterator over `connection` (an MSSQLConnection) in the
// given format: the next row; null with StopIteration or the error set. The
// module leaves it in the process-wide tarnis_runtime module under
// row_step_key, where harrow._harrow finds it to read rows as the iterator
// would without making one per row.
PyObject* row_step(PyObject* connection, int32_t row_format);
using RowStep = PyObject* (*)(PyObject* connection, int32_t row_format);
inline constexpr const char* row_step_signature = "PyObject *(PyObject *, int32_t)";
inline constexpr const char* row_step_key = "_harrow__harrowlink_row_step";
void share_row_step(tarnis::Module& m);
py::object substitute_params(py::handle toformat, py::handle params, py::handle use_datetime2, py::handle charset);

// ---- reading rows ahead (row_batch.cpp) -------------------------------------
// The next code of dbnextrow for the current result, as fetch_next_row reads
// it: handed out from the batch, which is refilled with the lock released
// when it is used up. Handler calls that came with the code run first.
STATUS next_row_code(Conn* c);
// The same for a caller that keeps the lock around dbnextrow (nextresult).
STATUS next_row_code_held(Conn* c);
// Raises MSSQLDriverException when DB-Library reported text of the row just
// read that it could not convert to the connection's character set.
void refuse_damaged_text(Conn* c, int row_code);
// The cell of column col (1-based) of the row handed out last, when it was
// read ahead and decoded; else null.
const BatchCell* decoded_cell(Conn* c, int row_code, int col);
// Forgets what was read ahead: the command's results were cancelled or reset.
void discard_batch(Conn* c);
// Waits for the read in flight to end by itself; its rows stay to be handed out.
void settle_reader(Conn* c);
// Whether a read ahead is in flight; a read lost in a fork closes the connection here and raises.
bool reading_ahead(Conn* c);
// Ends the read in flight at once, without waiting for the server, and forgets what was read ahead: the
// connection's pending results are being thrown away (closing: with the connection).
void stop_reading(Conn* c, bool closing);
// The next row of the batch when handing it out takes nothing but its values:
// a regular row of the current result, copied while it was read ahead, whose
// code came with no handler call, while the trace is off; else null. (The
// batch is discarded whenever the result changes or the connection closes.)
inline const BatchEntry* plain_row(const Conn* c) {
    const RowBatch& b = *c->batch;
    return b.next < b.seen_plain && st().debug_logging != 1 ? &b.entries[b.next] : nullptr;
}
// Hands out the row plain_row gave.
inline void take_plain_row(Conn* c, const BatchEntry* e) {
    ++c->batch->next;
    c->batch->current = e;
    c->text_damaged = false;
}
// Whether this thread is reading ahead (without the interpreter lock); the
// call is then kept for later instead of being made now, and copies the
// texts. A call that cannot be kept for lack of memory is marked lost (the
// row code it came with raises MemoryError): the thread never runs it.
bool defer_call(DBPROCESS* dbproc, DeferredCall& call, const char* s1, const char* s2, const char* s3) noexcept;
// Runs a kept handler call, with the lock held.
void run_deferred(const DeferredCall& call);
// Looks at the start of the reply before dbsqlok reads it (reply_complete).
void look_at_reply(Conn* c);

// Switches that only the test companion (harrow._harrowlink_probe) sets: the released module never sets
// them. Left in the process-wide runtime module under test_hooks_key.
struct TestHooks {
    // Handler calls made during a read without the interpreter lock that are to fail to be kept, as if
    // memory ran out.
    std::atomic<int> lose_deferred_calls{0};
};
inline constexpr const char* test_hooks_signature = "harrowlink::TestHooks *";
inline constexpr const char* test_hooks_key = "_harrow__harrowlink_test_hooks";
TestHooks& test_hooks();

// ---- the connection list ----------------------------------------------------
void list_connection(Conn* c);
// Sets up the handling of fork for the connections and their reads (forking.cpp); made once at load.
void watch_forks();
void unlist_connection(Conn* c);
// The listed connection that owns a DB-Library handle, or null.
Conn* find_connection(DBPROCESS* dbproc);

// ---- messages ------------------------------------------------------------
MsgRecord& record_of(py::handle conn);
void watch_min_error_severity(tarnis::Module& m);
void clr_err(py::handle conn);
void maybe_raise(py::handle conn);           // raises when the record reaches min_error_severity
// Whether maybe_raise would not raise for this severity, known from the kept
// value of min_error_severity alone; false: not known without maybe_raise.
inline bool below_min_error_severity(int32_t severity) {
    const State::KeptSeverity& kept = st().min_error_severity.value();
    // small: a kept entry (never null) whose value is a small exact int.
    return kept.small && st().min_error_severity.holds() && severity < kept.value;
}
[[noreturn]] void raise_database(py::handle conn);
void check_and_raise(RETCODE rtc, py::handle conn);
void check_cancel_and_raise(RETCODE rtc, py::handle conn);
void assert_connected(py::handle conn);
void init_harrowlink();
int err_handler(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr);
int msg_handler(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity, char* msgtext, char* srvname,
                char* procname, int line);
// Marks the connection being opened on this thread for one scope: its login
// diagnostics go to its own record.
class OpeningScope {
public:
    explicit OpeningScope(Conn* c);
    ~OpeningScope();
    OpeningScope(const OpeningScope&) = delete;
    OpeningScope& operator=(const OpeningScope&) = delete;

private:
    Conn* prev_;
};

// ---- set-up pieces -------------------------------------------------------
void make_connection_type(tarnis::Module& m);
void make_row_iterator_type(tarnis::Module& m);
void make_procedure_type(tarnis::Module& m);
void make_exception_types(tarnis::Module& m);
void bind_connection_properties(tarnis::TypeBuilder<Conn>& t);
void bind_opening(tarnis::TypeBuilder<Conn>& t);
void bind_query_methods(tarnis::TypeBuilder<Conn>& t);
void bind_result_methods(tarnis::TypeBuilder<Conn>& t);
void bind_message_methods(tarnis::TypeBuilder<Conn>& t);
void bind_module_functions(tarnis::Module& m);
void bind_message_functions(tarnis::Module& m);
void bind_conversion_functions(tarnis::Module& m);
void bind_quoting_functions(tarnis::Module& m);
void bind_exception_functions(tarnis::Module& m);
void bind_row_iterator_functions(tarnis::Module& m);
void bind_exception_unpicklers(tarnis::Module& m);
void fill_vtable();
void fill_bulk_copy_slots(VTable& v);
void bind_bulk_copy_method(tarnis::TypeBuilder<Conn>& t);

}  // namespace harrowlink
