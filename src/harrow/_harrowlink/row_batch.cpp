// Reading rows ahead: dbnextrow in batches with the interpreter lock released, handed out one row at a time.
//
// fetch_next_row asks for one row code at a time, and each code is handed out
// exactly as dbnextrow returned it, with the values of its row. Taking the lock
// once per row made threads wait on each other for every row, so the codes
// and values are read ahead into the connection's batch with the lock
// released, and the rows are converted one by one as they are asked for.
// What the interpreter sees stays in step with the rows: a handler call that
// DB-Library makes while reading ahead is kept, and made when the row code it
// came with is handed out; the batch ends at that code.
//
// While the interpreter hands out one batch, the connection's reader (a
// thread of its own, reader.cpp) reads the next one, when the current one
// ended at its bounds; every other use of the handle waits for that read to
// end first (settle_reader), and its rows stay to be handed out in order.
#include "dblib.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace harrowlink {

namespace {

// A batch's bounds. Each batch holds the lock once to hand its rows out, so
// threads on their own connections take turns with it once a batch: the
// batch must be long enough that a turn costs little beside the rows of it.
// The first batch of a result is small, so that the first row comes soon and
// a fetch that stops early reads little; each next batch is twice as long, up
// to the rows, cells and bytes below, and a read stops early once it has
// taken kMaxReadTime (rows that trickle in are handed out as they come).
constexpr size_t kFirstRows = 64;
constexpr size_t kMaxRows = 16384;
constexpr size_t kMaxCells = 16384;
constexpr size_t kMaxBytes = 512 * 1024;
// Bytes a batch may hold per row it may hold, below kMaxBytes: a short batch reserves little.
constexpr size_t kBytesPerRow = 1024;
constexpr auto kMaxReadTime = std::chrono::milliseconds(5);
// Rows between two looks at the clock.
constexpr size_t kClockRows = 64;
// A row with more bytes than this is not copied: the batch ends with it, and
// it is read where DB-Library holds it.
constexpr size_t kCopyLimit = 64 * 1024;
// Room for one decimal's text in RowBatch::text.
constexpr size_t kDecimalText = 48;

struct Filling {
    DBPROCESS* dbproc;
    RowBatch* batch;
};
thread_local Filling* filling = nullptr;
}  // namespace

void read_batch(DBPROCESS* p, RowBatch& b, size_t max_rows, size_t max_bytes);

namespace {

class FillingScope {
public:
    explicit FillingScope(Filling* f) : prev_(filling) { filling = f; }
    ~FillingScope() { filling = prev_; }
    FillingScope(const FillingScope&) = delete;
    FillingScope& operator=(const FillingScope&) = delete;

private:
    Filling* prev_;
};

// Copies the regular row that DB-Library holds; false (nothing kept) when it
// does not fit, so that it stays to be read in place.
bool copy_row(DBPROCESS* p, RowBatch& b) {
    size_t bytes_before = b.bytes.size(), cells_before = b.cells.size(), text_before = b.text.size();
    size_t room = std::min(kCopyLimit, b.bytes.capacity() - bytes_before);
    size_t used = 0;
    for (int col = 1; col <= b.ncols; ++col) {
        BYTE* data = dbdata(p, col);
        DBINT length = dbdatlen(p, col);
        size_t n = data && length > 0 ? static_cast<size_t>(length) : 0;
        if (n > room - used) {
            b.bytes.resize(bytes_before);
            b.cells.resize(cells_before);
            b.text.resize(text_before);
            return false;
        }
        BatchCell& cell = b.cells.emplace_back();
        cell.offset = static_cast<uint32_t>(b.bytes.size());
        cell.length = length;
        cell.null = data == nullptr;
        decode_cell(p, b.types[static_cast<size_t>(col - 1)], data, length, b.utf8, b.text_as_bytes, cell, b.text);
        b.bytes.insert(b.bytes.end(), data, data + n);
        used += n;
    }
    return true;
}

// The part without the interpreter lock; a function of its own so that a
// profile (bench_fetch's callgrind split) can count it apart.
[[gnu::noinline]] void read_ahead(DBPROCESS* p, RowBatch& b, size_t max_rows, size_t max_bytes) {
    auto deadline = std::chrono::steady_clock::now() + kMaxReadTime;
    for (;;) {
        size_t calls_before = b.calls.size();
        STATUS code = dbnextrow(p);
        BatchEntry e{code, static_cast<uint32_t>(b.cells.size()), static_cast<uint32_t>(calls_before),
                     static_cast<uint32_t>(b.calls.size() - calls_before), false};
        bool last = e.call_count > 0;
        if (code == REG_ROW) {
            if (!copy_row(p, b)) e.live = last = true;
        } else {
            // The end of the rows, a failure, or a compute row (read in place).
            e.live = code != NO_MORE_ROWS && code != FAIL;
            last = true;
        }
        b.entries.push_back(e);
        if (last || b.entries.size() >= max_rows || b.bytes.size() >= max_bytes) return;
        if (b.entries.size() % kClockRows == 0 && std::chrono::steady_clock::now() >= deadline) return;
    }
}

struct Bounds {
    size_t rows, bytes;
};

// Makes b ready for the next batch of c's current result: the storage is
// reserved, with the lock held, so that nothing is allocated while rows are
// read into it without the lock.
Bounds prepare(Conn* c, RowBatch& b) {
    b.clear();
    DBPROCESS* p = c->dbproc;
    b.ncols = std::max(c->num_columns, 0);
    size_t ncols = static_cast<size_t>(b.ncols);
    size_t goal = c->batch_goal ? c->batch_goal : kFirstRows;
    c->batch_goal = std::min(goal * 2, kMaxRows);
    size_t max_rows = std::clamp(kMaxCells / std::max<size_t>(ncols, 1), size_t{1}, std::min(goal, kMaxRows));
    b.entries.reserve(max_rows);
    b.cells.reserve(max_rows * ncols);
    size_t max_bytes = std::min(kMaxBytes, max_rows * kBytesPerRow);
    b.bytes.reserve(max_bytes + kCopyLimit);
    b.types.resize(ncols);
    size_t decimals = 0;
    for (size_t col = 1; col <= ncols; ++col) {
        int type = b.types[col - 1] = dbcoltype(p, static_cast<int>(col));
        decimals += type == SYBMONEY || type == SYBMONEY4 || type == SYBNUMERIC || type == SYBDECIMAL;
    }
    b.text.reserve(decimals * max_rows * kDecimalText);
    b.utf8 = is_utf8_name(c->charset);
    b.text_as_bytes = !c->charset[0];
    return {max_rows, max_bytes};
}

// Reads row codes into the connection's batch until it ends, with the lock released.
void fill(Conn* c) {
    handle_of(c);
    Bounds n = prepare(c, c->batch);
    DBPROCESS* p = c->dbproc;
    nogil([&] { read_batch(p, c->batch, n.rows, n.bytes); });
}

// Whether the batch ended at its bounds, so that the rows after it belong to
// the same result and the reader may read on: its last row is a regular row
// that was copied and came with no handler call, and no row of it is read
// from DB-Library while it is handed out.
bool reads_on(const RowBatch& b) {
    if (b.entries.empty()) return false;
    const BatchEntry& e = b.entries.back();
    return e.code == REG_ROW && !e.live && e.call_count == 0;
}

// Has the reader read the batch after the one just made current, unless
// that one ended the rows.
void read_next(Conn* c) {
    if (!reads_on(c->batch)) return;
    if (c->reader && !c->reader->ours()) (void)c->reader.release();  // inherited through fork: no thread
    if (!c->reader) c->reader.reset(Reader::make());
    if (!c->reader) return;  // no thread: batches are read when they are needed
    Bounds n = prepare(c, c->reader->batch);
    c->ahead_state = Conn::Ahead::reading;
    c->reader->start(c->dbproc, &c->reader->batch, n.rows, n.bytes);
}

// Makes the batch the reader read current.
void take_ahead(Conn* c) {
    settle_reader(c);
    std::swap(c->batch, c->reader->batch);
    c->reader->batch.clear();
    c->ahead_state = Conn::Ahead::none;
}

STATUS hand_out(Conn* c) {
    RowBatch& b = c->batch;
    const BatchEntry& e = b.entries[b.next++];
    STATUS code = e.code;
    b.current = code == REG_ROW && !e.live ? &e : nullptr;
    c->text_damaged = false;
    if (e.call_count) {
        // Copied: a handler may reset the batch.
        std::vector<DeferredCall> calls(b.calls.begin() + e.first_call, b.calls.begin() + e.first_call + e.call_count);
        for (const DeferredCall& call : calls) run_deferred(call, c->dbproc);
    }
    return code;
}

}  // namespace

void read_batch(DBPROCESS* p, RowBatch& b, size_t max_rows, size_t max_bytes) {
    Filling f{p, &b};
    FillingScope scope(&f);
    read_ahead(p, b, max_rows, max_bytes);
    // Every row before the last is plain: anything else ends the batch.
    b.plain_end = b.entries.size() - (reads_on(b) ? 0 : 1);
}

STATUS next_row_code(Conn* c) {
    if (!c->batch.pending()) {
        if (c->ahead_state != Conn::Ahead::none) take_ahead(c);
        else fill(c);
        read_next(c);
    }
    return hand_out(c);
}

STATUS next_row_code_held(Conn* c) {
    if (!c->batch.pending() && c->ahead_state != Conn::Ahead::none) take_ahead(c);
    if (c->batch.pending()) return hand_out(c);
    c->batch.current = nullptr;
    c->text_damaged = false;
    return lib::nextrow_held(handle_of(c));
}

void refuse_damaged_text(Conn* c, int row_code) {
    if (!c->text_damaged) return;
    c->text_damaged = false;
    // DB-Library does not say which value it was: the text values of the row.
    DBPROCESS* p = handle_of(c);
    std::string columns;
    int found = 0;
    if (row_code == REG_ROW && PyTuple_Check(c->column_names.ptr())) {
        for (int col = 1; col <= c->num_columns && col <= PyTuple_GET_SIZE(c->column_names.ptr()); ++col) {
            lib::Column v = lib::row_column(c, p, row_code, col);
            if (!v.data || (v.type != SYBCHAR && v.type != SYBVARCHAR && v.type != SYBTEXT)) continue;
            py::object name = tarnis::steal(PyObject_Repr(PyTuple_GET_ITEM(c->column_names.ptr(), col - 1)));
            if (found++) columns += ", ";
            columns += std::to_string(col) + " (" + name.cast<std::string>() + ")";
        }
    }
    const char* which = found == 0 ? "A text value of the row" : found == 1 ? "Column " : "One of the columns ";
    raise_driver("%s%s holds text that the server sent in a form that does not convert to the character set "
                 "%s (invalid or incomplete characters); the value was not returned",
                 which, columns.c_str(), c->charset);
}

void settle_reader(Conn* c) {
    if (c->ahead_state != Conn::Ahead::reading) return;
    // A reader inherited through fork ended its read before the fork. A read that has ended is taken with
    // the lock kept: releasing it at every batch would hand it to another thread's connection each time.
    if (c->reader->ours() && !c->reader->done()) nogil([&] { c->reader->wait(); });
    c->ahead_state = Conn::Ahead::ready;
}

void drop_reader(Conn* c) {
    settle_reader(c);
    if (c->reader && !c->reader->ours()) (void)c->reader.release();
    c->reader.reset();
}

void discard_batch(Conn* c) {
    settle_reader(c);
    c->batch.clear();
    if (c->reader) c->reader->batch.clear();
    c->ahead_state = Conn::Ahead::none;
    c->batch_goal = 0;
}

const BatchCell* decoded_cell(Conn* c, int row_code, int col) {
    const BatchEntry* e = c->batch.current;
    if (!e || row_code != REG_ROW || col < 1 || col > c->batch.ncols) return nullptr;
    const BatchCell* cell = &c->batch.cells[e->first_cell + static_cast<size_t>(col - 1)];
    return cell->form == CellForm::raw ? nullptr : cell;
}

bool defer_call(DBPROCESS* dbproc, DeferredCall& call, const char* s1, const char* s2, const char* s3) noexcept {
    Filling* f = filling;
    if (!f || f->dbproc != dbproc) return false;
    try {
        if (s1) call.s1 = s1;
        if (s2) call.s2 = s2;
        if (s3) call.s3 = s3;
        f->batch->calls.push_back(std::move(call));
    } catch (...) {
        return false;  // no memory: the call is made now
    }
    return true;
}

namespace lib {

Column row_column(Conn* c, DBPROCESS* p, int row_code, int col) {
    const BatchEntry* e = c->batch.current;
    if (!e || row_code != REG_ROW) return read_column(p, row_code, col);
    const RowBatch& b = c->batch;
    if (col < 1 || col > b.ncols) return Column{nullptr, dbcoltype(p, col), 0};
    const BatchCell& cell = b.cells[e->first_cell + static_cast<size_t>(col - 1)];
    BYTE* data = cell.null ? nullptr : const_cast<BYTE*>(b.bytes.data()) + cell.offset;
    return Column{data, b.types[static_cast<size_t>(col - 1)], cell.length};
}

}  // namespace lib
}  // namespace harrowlink
