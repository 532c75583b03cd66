// Interrupting a reader thread that waits inside DB-Library for the server.
//
// DB-Library waits for the server in poll(2), in one-second steps, and calls the handle's interrupt check
// (dbsetinterrupt) after each step and whenever poll is interrupted by a signal. A stop marks the read
// (ReadAhead::stop) and sends the reader thread a signal of its own (a real-time signal nothing else uses,
// whose handler does nothing), so that poll returns at once; the check then answers INT_CANCEL, which
// DB-Library reports as a timeout, and the error handler's answer to that timeout (interrupted_timeout_answer)
// says what DB-Library does next: INT_TIMEOUT sends an attention and reads on until the server has answered
// it (the result is cancelled and the handle is idle), INT_CANCEL closes the socket.
#include "reader.h"

#include <csignal>

namespace harrowlink {

namespace {

std::atomic<int> chosen_signal{0};

void wake_up(int) {}

int check_interrupt(void* dbproc) {
    ReadAhead* read = current_read();
    return read && read->take_interrupt(static_cast<DBPROCESS*>(dbproc)) ? TRUE : FALSE;
}

int handle_interrupt(void*) { return INT_CANCEL; }

}  // namespace

void prepare_wake_signal() {
    if (chosen_signal.load()) return;
    // The highest real-time signal that nothing has taken.
    for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction mine{};
        mine.sa_handler = wake_up;
        sigemptyset(&mine.sa_mask);
        mine.sa_flags = 0;  // no SA_RESTART: the wait is to end
        if (sigaction(sig, &mine, nullptr) != 0) continue;
        chosen_signal.store(sig);
        return;
    }
}

int wake_signal() noexcept { return chosen_signal.load(std::memory_order_relaxed); }

void watch_interrupts(DBPROCESS* p) { dbsetinterrupt(p, check_interrupt, handle_interrupt); }

}  // namespace harrowlink
