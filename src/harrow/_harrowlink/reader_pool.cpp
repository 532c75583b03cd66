// The process's reader threads: made when a read needs one and none is idle, each ending after half a second
// without a read. A connection holds a thread only for the length of one read.
#include "reader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <new>
#include <vector>

namespace harrowlink {

namespace {

// A thread reads with little stack: DB-Library's read and the copy of a row.
constexpr size_t kStackSize = 256 * 1024;
constexpr auto kIdleLife = std::chrono::milliseconds(500);

struct Worker {
    std::condition_variable wake;
    ReadAhead* read = nullptr;
    int wake_fd = -1;  // ends the thread's waits inside DB-Library (interrupt.cpp)
};

struct Pool {
    std::mutex lock;
    std::vector<Worker*> idle;  // the most recently idle last
    std::vector<Worker*> all;   // every thread of the pool
};

// Made at first use, lives until the process ends.
Pool* pool = nullptr;
std::once_flag pool_made;

Pool& the_pool() {
    std::call_once(pool_made, [] { pool = new Pool; });
    return *pool;
}

void forget(Worker* w) noexcept {
    if (w->wake_fd >= 0) close(w->wake_fd);
    delete w;
}

void* work(void* arg) {
    Worker* w = static_cast<Worker*>(arg);
    adopt_wake_fd(w->wake_fd);
    Pool& p = *pool;
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        if (ReadAhead* read = w->read) {
            w->read = nullptr;
            hold.unlock();
            read->run();
            hold.lock();
            // Idle before the read is seen to end, so that the connection's next read finds this thread.
            bool listed = true;
            try {
                p.idle.push_back(w);
            } catch (...) {
                listed = false;  // no memory to list it: the thread ends
            }
            hold.unlock();
            read->end();
            hold.lock();
            if (!listed) break;
            continue;
        }
        if (w->wake.wait_for(hold, kIdleLife) == std::cv_status::timeout && !w->read) {
            for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
                if (*it == w) {
                    p.idle.erase(it);
                    break;
                }
            }
            break;
        }
    }
    p.all.erase(std::find(p.all.begin(), p.all.end(), w));
    hold.unlock();
    forget(w);
    return nullptr;
}

// A new thread that starts with `read`; false when the system has none to give.
bool make_worker(ReadAhead* read) noexcept {
    Worker* w = new (std::nothrow) Worker;
    if (!w) return false;
    w->read = read;
    w->wake_fd = make_wake_fd();
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        try {
            pool->all.push_back(w);
        } catch (...) {
            forget(w);
            return false;
        }
    }
    auto unlist = [&] {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->all.erase(std::find(pool->all.begin(), pool->all.end(), w));
        forget(w);
    };
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        unlist();
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStackSize);
    // The thread takes none of the process's signals: they go to the interpreter's threads, where a
    // blocked call must be interrupted by them.
    sigset_t blocked, saved;
    sigfillset(&blocked);
    pthread_sigmask(SIG_SETMASK, &blocked, &saved);
    pthread_t id;
    int rc = pthread_create(&id, &attr, work, w);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        unlist();
        return false;
    }
    return true;
}

}  // namespace

bool run_on_pool(ReadAhead* read) noexcept {
    Pool& p = the_pool();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (!p.idle.empty()) {
            Worker* w = p.idle.back();
            p.idle.pop_back();
            w->read = read;
            w->wake.notify_one();
            return true;
        }
    }
    return make_worker(read);
}

void pool_before_fork() noexcept { the_pool().lock.lock(); }

void pool_after_fork(bool child) noexcept {
    if (!child) {
        pool->lock.unlock();
        return;
    }
    // The parent's threads are not in the child: their records stay behind (a few bytes each), their
    // descriptors are closed.
    for (Worker* w : pool->all)
        if (w->wake_fd >= 0) close(w->wake_fd);
    pool->all.clear();
    pool->idle.clear();
    pool->lock.unlock();
}

}  // namespace harrowlink
