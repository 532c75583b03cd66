// A connection's reader: a thread that reads the next batch of rows while the interpreter hands out the current one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "row_batch.h"
#include "tarnis/module.h"

namespace harrowlink {

// While a read is in flight (from start until wait returns) the reader owns
// the connection's DB-Library handle: nothing else calls DB-Library on it.
// The reader never touches interpreter objects.
class Reader {
public:
    // Null when no thread can be made; the caller then reads itself.
    static Reader* make() noexcept;
    // Ends the thread; no read may be in flight.
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads into b, whose storage is reserved, until the batch ends (read_batch).
    void start(DBPROCESS* p, RowBatch* b, size_t max_rows, size_t max_bytes);
    // Waits until the read started last has ended; called without the interpreter lock.
    void wait();
    // Whether the read started last has ended, without waiting.
    bool done();
    // Made in this process: a reader inherited through fork has no thread.
    bool ours() const;

    // The batch after the connection's current one; the reader's own while a read is in flight.
    RowBatch batch;

private:
    Reader();
    void run();

    std::mutex m_;
    std::condition_variable cv_;
    bool job_ = false, stop_ = false;
    DBPROCESS* p_ = nullptr;
    RowBatch* b_ = nullptr;
    size_t rows_ = 0, bytes_ = 0;
    unsigned long generation_;
    std::thread thread_;

    friend struct ReaderRegistry;
};

// Waits, with the interpreter lock released, until no reader of the process is reading; made an
// interpreter-level before-fork hook at load (the C-level one waits with the lock held).
void wait_for_reads_to_end();
void wait_for_reads_before_fork(tarnis::Module& m);

}  // namespace harrowlink
