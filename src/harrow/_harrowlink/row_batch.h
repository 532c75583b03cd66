// Rows read ahead from DB-Library without the interpreter lock, handed out one by one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifndef MSDBLIB
#define MSDBLIB 1
#endif
#include <sybdb.h>

#include "page_storage.h"

namespace harrowlink {

// A call of the message or error handler that arrived while rows were read
// ahead; it runs when the row code it came with is handed out.
struct DeferredCall {
    bool is_error;
    int a, b, c, d;  // message: number, state, severity, line; error: severity, dberr, oserr
    std::string s1, s2, s3;
    bool has1, has2, has3;
    DBPROCESS* handle;  // the handle DB-Library named (null for an error of no connection)
};

// How a copied value was decoded while the lock was released: the form
// says which interpreter value get_row makes from it with the lock held.
// `raw`: not decoded; convert_db_value reads the bytes.
enum class CellForm : uint8_t { raw, boolean, integer, real, ascii, utf8, decimal, date, time, datetime, datetimeoffset };

struct CellDate {
    int32_t year, us, tzone;
    uint8_t month, day, hour, minute, second;
};

struct BatchCell {
    uint32_t offset;  // into RowBatch::bytes
    DBINT length;
    bool null;
    CellForm form;
    union {
        int64_t i;
        double d;
        CellDate date;
        struct {
            uint32_t offset, length;  // into RowBatch::text
        } text;
    } v;
};

struct BatchEntry {
    STATUS code;
    uint32_t first_cell;
    uint32_t first_call, call_count;
    // The row is still DB-Library's current row and is read from there (a
    // compute row, or one too large to copy).
    bool live;
    // A handler call that came with the code could not be kept for lack of
    // memory: handing the code out raises MemoryError first.
    bool lost_call;
};

// The bytes of a batch's copied values: reserved before a read, and appended
// to without a look at the room left (the copy looks at it once for a row).
class ByteStore {
public:
    ByteStore() = default;
    ByteStore(const ByteStore&) = delete;
    ByteStore& operator=(const ByteStore&) = delete;
    ~ByteStore() { give_back_block(data_, capacity_); }
    void reserve(size_t n) {
        if (n <= capacity_) return;
        BYTE* fresh = static_cast<BYTE*>(take_block(n));
        if (size_) std::memcpy(fresh, data_, size_);
        give_back_block(data_, capacity_);
        data_ = fresh;
        capacity_ = n;
    }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    const BYTE* data() const { return data_; }
    void clear() { size_ = 0; }
    void cut(size_t n) { size_ = n; }  // back to an earlier size
    void append(const BYTE* from, size_t n) {
        if (n) std::memcpy(data_ + size_, from, n);
        size_ += n;
    }

private:
    BYTE* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// What dbnextrow returned ahead of the interpreter: row codes in order, the
// values of regular rows, and the handler calls made meanwhile. A batch ends
// at the first code that is not a regular row, at a handler call, at a row
// read in place, or at its size bounds.
//
// While a thread reads into it, its storage is reserved (nothing moves) and
// the thread publishes each entry once it is whole: the interpreter's side
// reads entries below `published` only, and the reading thread writes none
// of them again.
struct alignas(64) RowBatch {
    ByteStore bytes;
    PagedVector<BatchCell> cells;
    PagedVector<BatchEntry> entries;
    std::vector<DeferredCall> calls;
    std::vector<int> types;  // column types of the batch's regular rows
    PagedVector<char> text;  // decimal texts of the decoded cells
    // The connection's character set is UTF-8: text is decoded as such.
    bool utf8 = false;
    bool text_as_bytes = false;  // no character set: text is returned as bytes
    // Entries that are whole (stored with release after each entry).
    std::atomic<size_t> published{0};
    // Entries before this one are plain rows (see plain_row), read ahead
    // and needing nothing but their values.
    std::atomic<size_t> plain_end{0};
    int ncols = 0;
    // The interpreter's side, on a cache line of its own: it changes with every row handed out, while the
    // reading thread writes the fields above.
    alignas(64) size_t next = 0;
    // published and plain_end as the interpreter's side saw them last: it looks at the reader's counts
    // only when it has handed these out, not once a row.
    size_t seen_published = 0, seen_plain = 0;
    // The row handed out last, which get_row reads; null: DB-Library's current row.
    const BatchEntry* current = nullptr;

    bool pending() {
        if (next < seen_published) return true;
        seen_plain = plain_end.load(std::memory_order_acquire);
        seen_published = published.load(std::memory_order_acquire);
        return next < seen_published;
    }
    // Only while no thread reads into it.
    void clear() {
        bytes.clear();
        cells.clear();
        entries.clear();
        calls.clear();
        text.clear();
        next = seen_published = seen_plain = 0;
        published.store(0, std::memory_order_relaxed);
        plain_end.store(0, std::memory_order_relaxed);
        current = nullptr;
    }
};

// A row with more bytes than this is not copied: the batch ends with it, and
// it is read where DB-Library holds it.
constexpr size_t kCopyLimit = 64 * 1024;

class ReadAhead;

// How one batch is read (batch_reading.cpp).
struct BatchRead {
    size_t max_rows, max_bytes;
    // The reader thread's read (published row by row, ended by a stop), or
    // null on the interpreter's thread.
    ReadAhead* read;
    // The interpreter's thread: the batch ends before a read that may wait
    // for the server (the socket fd, and the connection's reply_complete);
    // null: reads may wait.
    int fd;
    bool* reply_complete;
};
void read_batch(DBPROCESS* p, RowBatch& b, const BatchRead& r);

}  // namespace harrowlink
