// The connection's reader thread, and what keeps readers sound across fork.
#include "reader.h"

#include "tarnis/function.h"

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <vector>

namespace harrowlink {

void read_batch(DBPROCESS* p, RowBatch& b, size_t max_rows, size_t max_bytes);

// Every reader of the process. Before a fork all reads end (a read is short
// and needs no interpreter lock), so a child inherits whole batches; the
// child's readers have no thread and are never used again.
struct ReaderRegistry {
    std::mutex lock;
    std::vector<Reader*> readers;
    unsigned long generation = 0;

    static ReaderRegistry& get() {
        static ReaderRegistry* r = [] {
            auto* made = new ReaderRegistry;  // lives until the process ends
            pthread_atfork(before_fork, after_fork_parent, after_fork_child);
            return made;
        }();
        return *r;
    }
    static void before_fork() {
        ReaderRegistry& r = get();
        r.lock.lock();
        for (Reader* reader : r.readers) {
            std::unique_lock<std::mutex> hold(reader->m_);
            reader->cv_.wait(hold, [&] { return !reader->job_; });
        }
    }
    static void after_fork_parent() { get().lock.unlock(); }
    // The same wait made by the interpreter before it forks, with the interpreter lock released: a read may
    // need another of the process's threads (a server in the same process) to make progress.
    static void wait_all() {
        ReaderRegistry& r = get();
        std::lock_guard<std::mutex> all(r.lock);
        for (Reader* reader : r.readers) {
            std::unique_lock<std::mutex> hold(reader->m_);
            reader->cv_.wait(hold, [&] { return !reader->job_; });
        }
    }
    static void after_fork_child() {
        ReaderRegistry& r = get();
        ++r.generation;
        r.readers.clear();
        r.lock.unlock();
    }
};

Reader* Reader::make() noexcept {
    try {
        return new Reader;
    } catch (...) {
        return nullptr;
    }
}

Reader::Reader() {
    ReaderRegistry& r = ReaderRegistry::get();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        generation_ = r.generation;
        r.readers.push_back(this);
    }
    // Signals go to the interpreter's threads, never to this one: a blocked
    // call there must be interrupted by them.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        std::lock_guard<std::mutex> hold(r.lock);
        r.readers.erase(std::find(r.readers.begin(), r.readers.end(), this));
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

Reader::~Reader() {
    {
        std::lock_guard<std::mutex> hold(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ReaderRegistry& r = ReaderRegistry::get();
    std::lock_guard<std::mutex> hold(r.lock);
    r.readers.erase(std::find(r.readers.begin(), r.readers.end(), this));
}

bool Reader::ours() const { return generation_ == ReaderRegistry::get().generation; }

void Reader::start(DBPROCESS* p, RowBatch* b, size_t max_rows, size_t max_bytes) {
    {
        std::lock_guard<std::mutex> hold(m_);
        p_ = p;
        b_ = b;
        rows_ = max_rows;
        bytes_ = max_bytes;
        job_ = true;
    }
    cv_.notify_all();
}

void Reader::wait() {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [&] { return !job_; });
}

bool Reader::done() {
    std::lock_guard<std::mutex> hold(m_);
    return !job_;
}

void Reader::run() {
    std::unique_lock<std::mutex> hold(m_);
    for (;;) {
        cv_.wait(hold, [&] { return job_ || stop_; });
        if (stop_) return;
        hold.unlock();
        read_batch(p_, *b_, rows_, bytes_);
        hold.lock();
        job_ = false;
        cv_.notify_all();
    }
}

void wait_for_reads_to_end() {
    Py_BEGIN_ALLOW_THREADS
    ReaderRegistry::wait_all();
    Py_END_ALLOW_THREADS
}

void wait_for_reads_before_fork(tarnis::Module& m) {
    namespace py = tarnis::py;
    py::object waiting = m.function("_wait_for_reads()", "", [](tarnis::Call&) -> py::object {
        wait_for_reads_to_end();
        return py::none();
    });
    py::object os = tarnis::steal(PyImport_ImportModule("os"));
    py::dict kwargs;
    kwargs["before"] = waiting;
    os.attr("register_at_fork")(**kwargs);
}

}  // namespace harrowlink
