// Handing out rows read ahead: dbnextrow in batches with the interpreter lock released, one row at a time.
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
// A result's first batch is read on the interpreter's thread, and ends before
// a read that may wait for the server while it holds rows. When a batch ended
// at its bounds, the connection's read ahead (a thread of the process's pool,
// reader.h) reads the next one while the interpreter hands out the current
// one, and goes on into the batch the interpreter leaves (take_other) without
// waiting for it; a batch still being read is handed out as its rows come
// (those that stream in together, for a few milliseconds at most), so that a
// row that has arrived is not held back by the read of the next. A use of the
// handle that sends nothing and touches nothing the read uses is made beside
// it (handle_beside_read). A use that keeps the result waits for the read to
// end first (settle_reader), and its rows stay to be handed out in order; one
// that throws the result away, or sends a request, stops the read at once
// (stop_reading, handle_for_request).
#include "dblib.h"

#include <algorithm>
#include <string>

namespace harrowlink {

namespace {

// A batch's bounds. Each batch holds the lock once to hand its rows out, so
// threads on their own connections take turns with it once a batch: the
// batch must be long enough that a turn costs little beside the rows of it.
// The first batch of a result is small, so that the first row comes soon and
// a fetch that stops early reads little; each next batch is twice as long, up
// to the rows, cells and bytes below.
constexpr size_t kFirstRows = 64;
constexpr size_t kMaxRows = 16384;
constexpr size_t kMaxCells = 16384;
constexpr size_t kMaxBytes = 512 * 1024;
// Bytes a batch may hold per row it may hold, below kMaxBytes: a short batch reserves little.
constexpr size_t kBytesPerRow = 1024;
// Room for one decimal's text in RowBatch::text.
constexpr size_t kDecimalText = 48;

using ReadState = ReadAhead::State;

struct Bounds {
    size_t rows, bytes;
};

// Reserves b's storage for the next batch of c's current result, whose column types b holds: with the
// lock held, so that nothing is allocated while rows are read into it without the lock.
Bounds reserve(Conn* c, RowBatch& b) {
    size_t ncols = b.types.size();
    b.ncols = static_cast<int>(ncols);
    size_t goal = c->batch_goal ? c->batch_goal : kFirstRows;
    c->batch_goal = std::min(goal * 2, kMaxRows);
    size_t max_rows = std::clamp(kMaxCells / std::max<size_t>(ncols, 1), size_t{1}, std::min(goal, kMaxRows));
    b.entries.reserve(max_rows);
    b.cells.reserve(max_rows * ncols);
    size_t max_bytes = std::min(kMaxBytes, max_rows * kBytesPerRow);
    b.bytes.reserve(max_bytes + kCopyLimit);
    size_t decimals = 0;
    for (int type : b.types)
        decimals += type == SYBMONEY || type == SYBMONEY4 || type == SYBNUMERIC || type == SYBDECIMAL;
    b.text.reserve(decimals * max_rows * kDecimalText);
    b.utf8 = is_utf8_name(c->charset);
    b.text_as_bytes = !c->charset[0];
    return {max_rows, max_bytes};
}

// Makes b ready for the next batch of c's current result, with the column types DB-Library gives.
Bounds prepare(Conn* c, RowBatch& b) {
    b.clear();
    DBPROCESS* p = c->dbproc;
    b.types.resize(static_cast<size_t>(std::max(c->num_columns, 0)));
    for (size_t col = 1; col <= b.types.size(); ++col) b.types[col - 1] = dbcoltype(p, static_cast<int>(col));
    return reserve(c, b);
}

RowBatch* other_batch(Conn* c) { return c->batch == &c->rows->batches[0] ? &c->rows->batches[1] : &c->rows->batches[0]; }

bool plain_entry(const BatchEntry& e) { return e.code == REG_ROW && !e.live && e.call_count == 0 && !e.lost_call; }

// Whether a batch whose read has ended ended at its bounds, so that the rows
// after it belong to the same result and may be read ahead: its last row is
// a plain row (nothing of it is read from DB-Library while it is handed out).
bool reads_on(const RowBatch& b) {
    size_t n = b.published.load(std::memory_order_acquire);
    return n > 0 && plain_entry(b.entries[n - 1]);
}

void forget_batches(Conn* c) {
    c->rows->batches[0].clear();
    c->rows->batches[1].clear();
    c->batch = &c->rows->batches[0];
    c->batch_goal = 0;
}

// A connection whose read was in flight when the process forked, or whose
// operation belonged to another thread (forking.cpp): its handle is in the
// middle of something that no thread of this process goes on with. It is
// closed without DB-Library (the handle is left as it is).
void retire_lost(Conn* c) {
    c->rows->ahead.finish();
    forget_batches(c);
    c->dbproc = nullptr;
    c->connected = 0;
}

[[noreturn]] void refuse_lost(Conn* c) {
    retire_lost(c);
    raise_driver("The connection was in the middle of a read, or of another thread's operation, when the process "
                 "forked: it cannot be used in this process and is closed here");
}

// Reads c's current batch on this thread: a result's first, or one for which no thread could be had.
void fill(Conn* c) {
    RowBatch& b = *c->batch;
    Bounds n = prepare(c, b);
    DBPROCESS* p = c->dbproc;
    int fd = lib::iordesc(p);
    nogil([&] { read_batch(p, b, BatchRead{n.rows, n.bytes, nullptr, fd, &c->reply_complete}); });
}

// Has the batch after the current one read ahead, when the current one's read has ended at its bounds.
void read_on(Conn* c) {
    if (!reads_on(*c->batch) || c->rows->ahead.state() != ReadState::none) return;
    RowBatch* next = other_batch(c);
    Bounds n = prepare(c, *next);
    // No thread: the batch is read when it is needed.
    if (!c->rows->ahead.start(c->dbproc, next, n.rows, n.bytes)) next->clear();
}

// Makes the other batch current once the current one is handed out and no longer read into. While the
// other is still being read, the batch left behind waits to be read into after it (ReadAhead::queue):
// the reader goes on by itself while the interpreter hands rows out.
void take_other(Conn* c) {
    RowBatch* left = c->batch;
    RowBatch* taken = other_batch(c);
    left->clear();
    c->batch = taken;
    ReadAhead& a = c->rows->ahead;
    if (!a.reads(taken)) return;
    left->types = taken->types;  // the same result: the reader holds the handle
    Bounds n = reserve(c, *left);
    if (!a.queue(taken, left, n.rows, n.bytes)) left->clear();
}

// Goes on once the current batch is handed out: waits for its next row while it is still being read, or
// makes the batch read ahead current; false when nothing is read ahead (the caller reads the next batch
// itself). Rows are taken from a batch only once its read is seen to have left it (or with its count):
// a batch is let go only after a look, made after that, at what is left of it.
bool advance(Conn* c) {
    ReadAhead& a = c->rows->ahead;
    RowBatch* b = c->batch;
    ReadAhead::Seen r = a.seen();
    if (r.state == ReadState::lost) refuse_lost(c);
    if (r.state == ReadState::reading && r.batch == b) {
        size_t next = b->next;
        nogil([&] { a.wait_rows(*b, next); });
        r = a.seen();
    }
    if (b->pending()) {
        // The batch after the read's last one is read while the rest of it is handed out.
        if (r.state == ReadState::ended && r.batch == b) {
            a.finish();
            read_on(c);
        }
        return true;
    }
    switch (r.state) {
    case ReadState::reading:
        if (r.batch != b) {
            take_other(c);
            // The rows of the batch being read that are in, with those that come right after them.
            RowBatch* taken = c->batch;
            nogil([&] { a.gather(*taken); });
        }
        return true;
    case ReadState::ended:
        a.finish();
        if (r.batch != b) take_other(c);
        read_on(c);
        return true;
    case ReadState::lost:
        refuse_lost(c);
    default:
        // Nothing in flight: the batch after b is read ahead, and made current.
        read_on(c);
        if (a.state() == ReadState::none) return false;
        take_other(c);
        return true;
    }
}

// The read of the current batch ends with the entry about to be handed out (it ends the batch): handing it
// out may read from DB-Library or run a handler, so the read must have let go of the handle.
void end_with_batch(Conn* c) {
    ReadAhead& a = c->rows->ahead;
    if (a.reads(c->batch)) nogil([&] { a.wait_end(); });
}

STATUS hand_out(Conn* c) {
    RowBatch& b = *c->batch;
    size_t i = b.next;
    if (!plain_entry(b.entries[i])) end_with_batch(c);
    BatchEntry& e = b.entries[i];
    if (e.lost_call) {
        // The kept calls run, and the code comes with the next call, without them.
        std::vector<DeferredCall> calls(b.calls.begin() + e.first_call, b.calls.begin() + e.first_call + e.call_count);
        e.call_count = 0;
        e.lost_call = false;
        for (const DeferredCall& call : calls) run_deferred(call);
        PyErr_SetString(PyExc_MemoryError,
                        "a server message or DB-Library error that came with the next row could not be kept for "
                        "lack of memory while rows were read ahead (the row comes with the next fetch)");
        throw py::error_already_set();
    }
    b.next = i + 1;
    STATUS code = e.code;
    b.current = code == REG_ROW && !e.live ? &e : nullptr;
    c->text_damaged = false;
    if (e.call_count) {
        // Copied: a handler may reset the batch.
        std::vector<DeferredCall> calls(b.calls.begin() + e.first_call, b.calls.begin() + e.first_call + e.call_count);
        for (const DeferredCall& call : calls) run_deferred(call);
    }
    return code;
}

}  // namespace

STATUS next_row_code(Conn* c) {
    for (;;) {
        if (c->batch->pending()) return hand_out(c);
        if (!advance(c)) {
            fill(c);
            read_on(c);
        }
    }
}

STATUS next_row_code_held(Conn* c) {
    for (;;) {
        if (c->batch->pending()) return hand_out(c);
        ReadAhead& a = c->rows->ahead;
        ReadState s = a.state();
        if (s == ReadState::none) break;
        if (s == ReadState::lost) refuse_lost(c);
        if (s == ReadState::reading) {
            nogil([&] { a.wait_end(); });
            continue;
        }
        if (c->batch->pending()) continue;  // rows published before the read was seen to end
        RowBatch* last = a.seen().batch;
        if (last != c->batch) {
            c->batch->clear();
            c->batch = last;
        }
        a.finish();
    }
    c->batch->current = nullptr;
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
    ReadState s = c->rows->ahead.state();
    if (s == ReadState::reading) nogil([&] { c->rows->ahead.wait_end(); });
    else if (s == ReadState::lost) refuse_lost(c);
}

bool reading_ahead(Conn* c) {
    ReadState s = c->rows->ahead.state();
    if (s == ReadState::lost) refuse_lost(c);
    return s == ReadState::reading;
}

void stop_reading(Conn* c, bool closing) {
    ReadAhead& a = c->rows->ahead;
    ReadState s = a.state();
    if (s == ReadState::none) return;
    if (s == ReadState::lost) {
        if (closing) return retire_lost(c);
        refuse_lost(c);
    }
    if (s == ReadState::reading) nogil([&] { a.stop(closing); });
    a.finish();
    forget_batches(c);
}

void discard_batch(Conn* c) {
    settle_reader(c);
    c->rows->ahead.finish();
    forget_batches(c);
}

const BatchCell* decoded_cell(Conn* c, int row_code, int col) {
    const BatchEntry* e = c->batch->current;
    if (!e || row_code != REG_ROW || col < 1 || col > c->batch->ncols) return nullptr;
    const BatchCell* cell = &c->batch->cells[e->first_cell + static_cast<size_t>(col - 1)];
    return cell->form == CellForm::raw ? nullptr : cell;
}

namespace lib {

Column row_column(Conn* c, DBPROCESS* p, int row_code, int col) {
    const BatchEntry* e = c->batch->current;
    if (!e || row_code != REG_ROW) return read_column(p, row_code, col);
    const RowBatch& b = *c->batch;
    if (col < 1 || col > b.ncols) return Column{nullptr, dbcoltype(p, col), 0};
    const BatchCell& cell = b.cells[e->first_cell + static_cast<size_t>(col - 1)];
    BYTE* data = cell.null ? nullptr : const_cast<BYTE*>(b.bytes.data()) + cell.offset;
    return Column{data, b.types[static_cast<size_t>(col - 1)], cell.length};
}

}  // namespace lib
}  // namespace harrowlink
