// Interrupting a reader thread that waits inside DB-Library for the server.
//
// DB-Library waits for the server in poll(2), in one-second steps, and calls the handle's interrupt check
// (dbsetinterrupt) after each step and whenever poll is interrupted. Its calls of poll are pointed at
// poll_waking, which on a reader thread also polls that thread's own event descriptor: a stop marks the
// read (ReadAhead::stop) and writes the descriptor, and the wait ends at once as if interrupted. No signal
// is used, so nothing the program does with signals can change a stop, and a stop never reaches the
// program's handlers. The check then answers INT_CANCEL, which DB-Library reports as a timeout, and the
// error handler's answer to that timeout (interrupted_timeout_answer) says what DB-Library does next:
// INT_TIMEOUT sends an attention and reads on until the server has answered it (the result is cancelled
// and the handle is idle), INT_CANCEL closes the socket. Where the redirection cannot be made, a stop
// inside the wait takes effect at the end of DB-Library's step.
#include "reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace harrowlink {

namespace {

thread_local int thread_wake_fd = -1;

void drain(int fd) {
    eventfd_t count;
    eventfd_read(fd, &count);  // non-blocking: nothing left to read is as good
}

// DB-Library's poll: on a reader thread during a read, the thread's wake-up descriptor is polled with the
// ones DB-Library asks for, and a stop ends the wait as an interrupted poll would (EINTR).
int poll_waking(pollfd* fds, nfds_t n, int timeout_ms) {
    constexpr nfds_t kMaxAsked = 7;
    ReadAhead* read = current_read();
    int wake = thread_wake_fd;
    if (!read || wake < 0 || n > kMaxAsked) return poll(fds, n, timeout_ms);
    pollfd all[kMaxAsked + 1];
    std::copy(fds, fds + n, all);
    all[n] = pollfd{wake, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int rc = poll(all, n + 1, timeout_ms);
        for (nfds_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
        if (rc <= 0 || !all[n].revents) return rc;
        drain(wake);
        if (read->stopping()) {
            errno = EINTR;
            return -1;
        }
        if (rc > 1) return rc - 1;
        // A wake-up meant for a read this thread ran before: the wait goes on for the time left.
        if (timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        if (timeout_ms == 0) return 0;
    }
}

int check_interrupt(void* dbproc) {
    ReadAhead* read = current_read();
    return read && read->take_interrupt(static_cast<DBPROCESS*>(dbproc)) ? TRUE : FALSE;
}

int handle_interrupt(void*) { return INT_CANCEL; }

}  // namespace

void prepare_wake_up() {
    static bool redirected = false;
    if (redirected) return;
    redirected = redirect_library_call(reinterpret_cast<const void*>(&dbnextrow), "poll",
                                       reinterpret_cast<void*>(&poll_waking));
}

int make_wake_fd() noexcept { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void adopt_wake_fd(int fd) noexcept { thread_wake_fd = fd; }

int own_wake_fd() noexcept { return thread_wake_fd; }

void wake(int fd) noexcept {
    if (fd >= 0) eventfd_write(fd, 1);
}

void watch_interrupts(DBPROCESS* p) { dbsetinterrupt(p, check_interrupt, handle_interrupt); }

}  // namespace harrowlink
