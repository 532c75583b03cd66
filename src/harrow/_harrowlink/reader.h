// A connection's read ahead: one batch of rows read by a thread of the process's pool while the interpreter
// hands out rows, published to it row by row, and stopped at once when the connection's results are dropped.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "row_batch.h"

namespace harrowlink {

// While a read is in flight (from start until the interpreter has seen it end) the reading thread owns the
// connection's DB-Library handle: nothing else calls DB-Library on it, but for the calls that touch nothing
// the read uses (handle_beside_read, link.h). The reading thread never touches
// interpreter objects and never takes the interpreter lock. Every member function but the reader's own
// (publish, stopping) is called by the interpreter's side, which holds the connection busy.
class ReadAhead {
public:
    // lost: the process forked while the read was in flight; the child has no thread that ends it, and the
    // handle is in the middle of a read.
    enum class State : uint8_t { none, reading, ended, lost };

    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Reads into b (storage reserved) on a thread of the pool; false (nothing started) when no thread can be had.
    bool start(DBPROCESS* p, RowBatch* b, size_t max_rows, size_t max_bytes) noexcept;
    State state() {
        std::lock_guard<std::mutex> hold(m_);
        return state_;
    }
    // The state, and the batch read into (or the last one, once the read has ended), seen at once.
    struct Seen {
        State state;
        RowBatch* batch;
    };
    Seen seen() {
        std::lock_guard<std::mutex> hold(m_);
        return {state_, b_};
    }
    // Whether the read is in flight with b the batch it reads into.
    bool reads(const RowBatch* b) {
        Seen now = seen();
        return now.state == State::reading && now.batch == b;
    }
    // Has the read go on into next (storage reserved, emptied) once the batch `after` has ended at its
    // bounds, so that the reader does not wait for the interpreter between batches; false when the read is
    // no longer in `after`.
    bool queue(const RowBatch* after, RowBatch* next, size_t max_rows, size_t max_bytes);
    // Waits, with the interpreter lock released, for entries of b from index next on: for one, however
    // long it takes, then gathers more (gather).
    void wait_rows(const RowBatch& b, size_t next);
    // Waits, with the interpreter lock released, while the read is in b and rows keep coming: until b is
    // full, the read has waited for the server a little while, or a few milliseconds have passed, so that
    // a row that is in waits little for the ones after it.
    void gather(const RowBatch& b);
    // Waits, with the interpreter lock released, until the read has ended with the batch it is in.
    void wait_end();
    // Ends the read at once and waits for it, with the interpreter lock released: between two rows, or
    // inside DB-Library's wait for the server (see interrupt.cpp). closing: the connection is being closed,
    // and DB-Library closes its socket; else it sends an attention and reads until the server answers it.
    void stop(bool closing);
    // Forgets a read that has ended (or was lost in a fork); the next may start.
    void finish();
    // In the child of a fork, for a connection whose operation in progress belongs to a thread that the child
    // does not have: its handle is left in the middle of that operation, as by a read lost in the fork. No
    // lock is taken (the child has no other thread, and a lock held by one that is gone is never released).
    void lose_in_child() { state_ = State::lost; }

    // ---- the reading thread -------------------------------------------------------------------------
    // Makes b's first n entries visible to the interpreter; plain: they are all plain rows.
    void publish(RowBatch& b, size_t n, bool plain) {
        if (plain) b.plain_end.store(n, std::memory_order_release);
        b.published.store(n, std::memory_order_release);
        // No barrier between the store and the look at wanted_ (one a row would cost more than the rest of
        // the publish): a waiter that sets wanted_ just as a row is published may miss it, and then waits
        // for it a moment only (wait_rows).
        if (n >= wanted_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> hold(m_);
            // Once: the rows after it take no lock until a waiter wants more.
            if (n >= wanted_.load(std::memory_order_relaxed)) {
                wanted_.store(SIZE_MAX, std::memory_order_relaxed);
                cv_.notify_all();
            }
        }
    }
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }
    // DB-Library's interrupt check (dbsetinterrupt) on the reading thread: true once for a stop that
    // arrived while DB-Library waits for the server.
    bool take_interrupt(DBPROCESS* p) {
        if (p != p_ || !stop_.load(std::memory_order_acquire) || stop_seen_.load(std::memory_order_relaxed)) return false;
        stop_seen_.store(true, std::memory_order_release);
        return true;
    }
    // What DB-Library's timeout error that the interrupt caused is answered with: INT_CANCEL (close the
    // socket) or INT_TIMEOUT (send an attention and read on); 0 for any other timeout.
    int interrupted_timeout_answer(DBPROCESS* p) const {
        if (p != p_ || !stop_seen_.load(std::memory_order_acquire)) return 0;
        return closing_.load(std::memory_order_relaxed) ? INT_CANCEL : INT_TIMEOUT;
    }
    // Runs the read on the calling thread of the pool, then (once the thread is ready for another read)
    // says it has ended.
    void run() noexcept;
    void end() noexcept;

private:
    friend struct ReadRegistry;

    std::mutex m_;
    std::condition_variable cv_;
    State state_ = State::none;
    bool running_ = false;  // a thread of the pool has taken the read; wake_fd_ is that thread's wake-up
    int wake_fd_ = -1;
    // The count of entries a waiter waits for (none: the largest count).
    std::atomic<size_t> wanted_{SIZE_MAX};
    std::atomic<bool> stop_{false}, stop_seen_{false}, closing_{false};
    DBPROCESS* p_ = nullptr;
    // The batch read into and its bounds; the reader changes them (under m_) when it goes on into queued_.
    RowBatch* b_ = nullptr;
    size_t rows_ = 0, bytes_ = 0;
    RowBatch* queued_ = nullptr;
    size_t queued_rows_ = 0, queued_bytes_ = 0;
};

// The read ahead the calling thread runs, or null.
ReadAhead* current_read() noexcept;

// Installs the interrupt check on a new handle (interrupt.cpp).
void watch_interrupts(DBPROCESS* p);
// Points DB-Library's waits for the server at ours, which a reader thread's wake-up descriptor ends; made
// once at load (where it cannot be made, a stop inside the wait takes up to DB-Library's second).
void prepare_wake_up();
// A reader thread's wake-up descriptor: made for it (-1 when the system has none to give), adopted by the
// thread as its own, and written by a stop of the thread's read.
int make_wake_fd() noexcept;
void adopt_wake_fd(int fd) noexcept;
int own_wake_fd() noexcept;
void wake(int fd) noexcept;
// Has the shared library that holds in_library call `to` where it called the C function `name`; false
// when no call of it could be redirected (call_redirect.cpp).
bool redirect_library_call(const void* in_library, const char* name, void* to) noexcept;

// Sets up the reads' handling of fork; made once at load, before the module's other fork handlers, so that
// a child's reads are in order when those run.
void watch_forks_of_reads();

// Runs a read on a thread of the process's pool (reader_pool.cpp): false when no thread can be had.
bool run_on_pool(ReadAhead* read) noexcept;
// The pool's own handling of fork: a child has no thread of it.
void pool_before_fork() noexcept;
void pool_after_fork(bool child) noexcept;

}  // namespace harrowlink
