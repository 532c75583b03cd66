// Reading one batch of row codes and values from DB-Library without the interpreter lock, on the
// interpreter's thread (a result's first batch) or a reader thread, and keeping the handler calls made
// meanwhile.
#include "dblib.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace harrowlink {

namespace {

struct Filling {
    DBPROCESS* dbproc;
    RowBatch* batch;
    // Handler calls of the current dbnextrow that could not be kept.
    int lost;
};
thread_local Filling* filling = nullptr;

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
            b.bytes.cut(bytes_before);
            b.cells.resize(cells_before);
            b.text.resize(text_before);
            return false;
        }
        BatchCell& cell = b.cells.emplace_back();
        cell.offset = static_cast<uint32_t>(b.bytes.size());
        cell.length = length;
        cell.null = data == nullptr;
        decode_cell(p, b.types[static_cast<size_t>(col - 1)], data, length, b.utf8, b.text_as_bytes, cell, b.text);
        b.bytes.append(data, n);
        used += n;
    }
    return true;
}

// The header of a TDS reply packet that is the last of its message (TDS type 4, status end of message).
bool ends_reply(const unsigned char* h) { return h[0] == 0x04 && (h[1] & 0x01) && ((h[2] << 8) | h[3]) >= 8; }

// Whether the next dbnextrow may wait for the server: nothing is waiting in the socket, and the last packet
// of the reply has not been seen. DB-Library reads the socket a whole packet at a time, so between two of
// its calls the socket starts at a packet's header; a packet that ends the reply is in DB-Library's buffer
// once it has left the socket.
bool next_read_may_wait(int fd, bool& reply_complete) {
    if (reply_complete || fd < 0) return false;
    unsigned char h[8];
    ssize_t n = recv(fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == static_cast<ssize_t>(sizeof h) && ends_reply(h)) reply_complete = true;
    return false;  // data, the end of the stream or an error: DB-Library does not wait for it
}

// The part without the interpreter lock; a function of its own so that a
// profile (bench_fetch's callgrind split) can count it apart.
[[gnu::noinline]] void read_ahead(DBPROCESS* p, RowBatch& b, Filling& f, const BatchRead r) {
    for (size_t n = b.entries.size();;) {
        if (r.read) {
            if (r.read->stopping()) return;
        } else if (r.reply_complete && n > 0 && next_read_may_wait(r.fd, *r.reply_complete)) {
            return;  // a first batch ends rather than wait for the server while it holds rows to hand out
        }
        size_t calls_before = b.calls.size();
        f.lost = 0;
        STATUS code = dbnextrow(p);
        BatchEntry e{code, static_cast<uint32_t>(b.cells.size()), static_cast<uint32_t>(calls_before),
                     static_cast<uint32_t>(b.calls.size() - calls_before), false, f.lost > 0};
        bool last = e.call_count > 0 || e.lost_call;
        if (code == REG_ROW) {
            if (!copy_row(p, b)) e.live = last = true;
        } else {
            // The end of the rows, a failure, or a compute row (read in place).
            e.live = code != NO_MORE_ROWS && code != FAIL;
            last = true;
        }
        b.entries.push_back(e);
        ++n;
        if (r.read) {
            r.read->publish(b, n, !last);
        } else {
            if (!last) b.plain_end.store(n, std::memory_order_relaxed);
            b.published.store(n, std::memory_order_relaxed);
        }
        if (last || n >= r.max_rows || b.bytes.size() >= r.max_bytes) return;
    }
}

}  // namespace

void read_batch(DBPROCESS* p, RowBatch& b, const BatchRead& r) {
    Filling f{p, &b, 0};
    FillingScope scope(&f);
    read_ahead(p, b, f, r);
}

bool defer_call(DBPROCESS* dbproc, DeferredCall& call, const char* s1, const char* s2, const char* s3) noexcept {
    Filling* f = filling;
    if (!f) return false;
    // Any call made during the read belongs to it (DB-Library may name no handle): none is made here.
    try {
        TestHooks& hooks = test_hooks();
        if (hooks.lose_deferred_calls.load(std::memory_order_relaxed) > 0 &&
            hooks.lose_deferred_calls.fetch_sub(1, std::memory_order_relaxed) > 0)
            throw std::bad_alloc();
        call.handle = dbproc;
        if (s1) call.s1 = s1;
        if (s2) call.s2 = s2;
        if (s3) call.s3 = s3;
        f->batch->calls.push_back(std::move(call));
    } catch (...) {
        ++f->lost;
    }
    return true;
}

TestHooks& test_hooks() {
    static TestHooks* hooks = new TestHooks;  // lives until the process ends
    return *hooks;
}

void look_at_reply(Conn* c) {
    c->reply_complete = false;
    int fd = lib::iordesc(c->dbproc);
    if (fd < 0) return;
    // As dbsqlok would wait; with a query timeout, briefly (the timeout is dbsqlok's to apply, and a reply
    // that starts later is only not known to be whole).
    int wait_ms = c->query_timeout > 0 ? 100 : -1;
    nogil([&] {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) <= 0) return;
        unsigned char h[8];
        if (recv(fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof h))
            c->reply_complete = ends_reply(h);
    });
}

}  // namespace harrowlink
