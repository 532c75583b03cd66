// A connection's read ahead: starting it on the pool, waiting for its rows, stopping it, and fork.
#include "reader.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace harrowlink {

namespace {
thread_local ReadAhead* running_here = nullptr;
}  // namespace

ReadAhead* current_read() noexcept { return running_here; }

// The reads of the process that have started and are not yet finished. A fork takes only short locks: the
// registry's, each read's (which its thread holds only to change the read's state, never inside
// DB-Library) and the pool's; it never waits for a read. In the child, a read that was in flight is lost:
// no thread goes on with it, and its handle is in the middle of a read.
struct ReadRegistry {
    std::mutex lock;
    std::vector<ReadAhead*> reads;

    static ReadRegistry& get() {
        static ReadRegistry* r = [] {
            auto* made = new ReadRegistry;  // lives until the process ends
            pthread_atfork(before_fork, after_fork_parent, after_fork_child);
            return made;
        }();
        return *r;
    }
    static void before_fork() {
        ReadRegistry& r = get();
        r.lock.lock();
        for (ReadAhead* read : r.reads) read->m_.lock();
        pool_before_fork();
    }
    static void after_fork_parent() {
        ReadRegistry& r = get();
        pool_after_fork(false);
        for (ReadAhead* read : r.reads) read->m_.unlock();
        r.lock.unlock();
    }
    static void after_fork_child() {
        ReadRegistry& r = get();
        pool_after_fork(true);
        for (ReadAhead* read : r.reads) {
            if (read->state_ == ReadAhead::State::reading) read->state_ = ReadAhead::State::lost;
            read->running_ = false;
            read->queued_ = nullptr;
            read->wanted_.store(SIZE_MAX, std::memory_order_relaxed);
            read->m_.unlock();
        }
        r.lock.unlock();
    }
    void add(ReadAhead* read) {
        std::lock_guard<std::mutex> hold(lock);
        reads.push_back(read);
    }
    void remove(ReadAhead* read) {
        std::lock_guard<std::mutex> hold(lock);
        auto it = std::find(reads.begin(), reads.end(), read);
        if (it != reads.end()) reads.erase(it);
    }
};

void watch_forks_of_reads() { ReadRegistry::get(); }

bool ReadAhead::start(DBPROCESS* p, RowBatch* b, size_t max_rows, size_t max_bytes) noexcept {
    ReadRegistry& registry = ReadRegistry::get();
    try {
        registry.add(this);
    } catch (...) {
        return false;  // no memory: the caller reads the batch itself
    }
    {
        std::lock_guard<std::mutex> hold(m_);
        p_ = p;
        b_ = b;
        rows_ = max_rows;
        bytes_ = max_bytes;
        queued_ = nullptr;
        stop_.store(false, std::memory_order_relaxed);
        stop_seen_.store(false, std::memory_order_relaxed);
        closing_.store(false, std::memory_order_relaxed);
        state_ = State::reading;
    }
    if (run_on_pool(this)) return true;
    {
        std::lock_guard<std::mutex> hold(m_);
        state_ = State::none;
    }
    registry.remove(this);
    return false;
}

bool ReadAhead::queue(const RowBatch* after, RowBatch* next, size_t max_rows, size_t max_bytes) {
    std::lock_guard<std::mutex> hold(m_);
    if (state_ != State::reading || b_ != after || stop_.load(std::memory_order_relaxed)) return false;
    queued_ = next;
    queued_rows_ = max_rows;
    queued_bytes_ = max_bytes;
    return true;
}

namespace {
// The batch's read ended at its bounds (its last row is plain): the rows after it belong to the same result.
bool ended_at_bounds(const RowBatch& b) {
    size_t n = b.published.load(std::memory_order_relaxed);
    return n > 0 && b.plain_end.load(std::memory_order_relaxed) == n;
}
}  // namespace

void ReadAhead::run() noexcept {
    RowBatch* b;
    size_t rows, bytes;
    {
        std::lock_guard<std::mutex> hold(m_);
        wake_fd_ = own_wake_fd();
        running_ = true;
        b = b_;
        rows = rows_;
        bytes = bytes_;
    }
    running_here = this;
    for (;;) {
        try {
            read_batch(p_, *b, BatchRead{rows, bytes, this, -1, nullptr});
        } catch (...) {
            break;  // nothing read ahead throws but a failed allocation, which ends the read where it is
        }
        std::lock_guard<std::mutex> hold(m_);
        if (!queued_ || stop_.load(std::memory_order_relaxed) || !ended_at_bounds(*b)) break;
        b_ = b = queued_;
        rows_ = rows = queued_rows_;
        bytes_ = bytes = queued_bytes_;
        queued_ = nullptr;
        // A waiter for the batch left behind has all of it.
        wanted_.store(SIZE_MAX, std::memory_order_relaxed);
        cv_.notify_all();
    }
    running_here = nullptr;
}

void ReadAhead::end() noexcept {
    std::lock_guard<std::mutex> hold(m_);
    state_ = State::ended;
    running_ = false;
    cv_.notify_all();
    // The connection may be gone once the lock is released: nothing of it is touched after.
}

void ReadAhead::wait_rows(const RowBatch& b, size_t next) {
    {
        std::unique_lock<std::mutex> hold(m_);
        // The next row, however long it takes. The reader sees wanted_ for each row it publishes after the
        // store below has reached it: only a row published as it is made can be missed, and that row is in
        // once a moment has passed.
        constexpr auto kMissed = std::chrono::milliseconds(1);
        wanted_.store(next + 1, std::memory_order_seq_cst);
        bool timed = true;
        auto missed_by = std::chrono::steady_clock::now() + kMissed;
        while (state_ == State::reading && b_ == &b && b.published.load(std::memory_order_acquire) <= next) {
            if (!timed) {
                cv_.wait(hold);
            } else if (cv_.wait_until(hold, missed_by) == std::cv_status::timeout) {
                timed = false;
            }
        }
        wanted_.store(SIZE_MAX, std::memory_order_relaxed);
    }
    gather(b);
}

void ReadAhead::gather(const RowBatch& b) {
    // Rows that come one right after another are handed out together, as a batch read to its end would
    // be: the interpreter's thread takes its lock once for them, and reads what the reader wrote once it
    // is no longer writing there. A row waits for the others no longer than kGather, nor for a pause of
    // the server longer than kStall.
    constexpr auto kStall = std::chrono::milliseconds(2);
    constexpr auto kGather = std::chrono::milliseconds(5);
    std::unique_lock<std::mutex> hold(m_);
    auto in_b = [&] { return state_ == State::reading && b_ == &b; };
    if (!in_b()) return;
    auto until = std::chrono::steady_clock::now() + kGather;
    wanted_.store(rows_, std::memory_order_seq_cst);
    size_t seen = b.published.load(std::memory_order_acquire);
    while (in_b() && seen < rows_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        cv_.wait_until(hold, std::min(until, now + kStall));
        size_t n = b.published.load(std::memory_order_acquire);
        if (n == seen) break;  // none came for a while: the read waits for the server
        seen = n;
    }
    wanted_.store(SIZE_MAX, std::memory_order_relaxed);
}

void ReadAhead::wait_end() {
    std::unique_lock<std::mutex> hold(m_);
    queued_ = nullptr;  // the read ends with the batch it is in
    cv_.wait(hold, [&] { return state_ != State::reading; });
}

void ReadAhead::stop(bool closing) {
    std::unique_lock<std::mutex> hold(m_);
    if (state_ != State::reading) return;
    closing_.store(closing, std::memory_order_relaxed);
    stop_.store(true, std::memory_order_release);
    bool woken = false;
    while (state_ == State::reading) {
        // The descriptor stays readable until the reader's wait takes it, so one write wakes it whenever it
        // comes to wait. The thread is the read's while the read is in flight (its end takes this lock),
        // so its descriptor is open.
        if (running_ && !woken) {
            wake(wake_fd_);
            woken = true;
        }
        cv_.wait_for(hold, std::chrono::milliseconds(2));
    }
}

void ReadAhead::finish() {
    {
        std::lock_guard<std::mutex> hold(m_);
        if (state_ == State::reading) return;
        state_ = State::none;
    }
    ReadRegistry::get().remove(this);
}

}  // namespace harrowlink
