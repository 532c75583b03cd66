// What the child of a fork keeps of a connection whose operation in progress belongs to another thread.
//
// The child has only the thread that forked. Another thread inside an operation on a connection (waiting
// in dbsqlok or dbresults, or for the connection's reader) is gone there, and with it its mark on the
// connection (Busy) and the rest of the operation: the handle is left in the middle of it. The child
// treats the connection as it treats one whose read was in flight at the fork: the first use closes it
// there with a clear error, and close works.
#include "link.h"

namespace harrowlink {

namespace {

void before_fork() { st().connections_lock.lock(); }

void after_fork_parent() { st().connections_lock.unlock(); }

void after_fork_child() {
    unsigned long me = this_thread();
    for (Conn* c : st().connections) {
        if (c->busy_depth == 0 || c->busy_owner == me) continue;
        // The callbacks counted ran inside that thread's operation.
        c->busy_depth = 0;
        c->callback_depth = 0;
        if (c->dbproc) c->rows->ahead.lose_in_child();
    }
    st().connections_lock.unlock();
}

}  // namespace

void watch_forks() {
    // Once a process: a second set of handlers would take the list's lock twice.
    static const bool watched = [] {
        // Registered after the reads' handlers: the child's handlers run in that order, so the reads are in
        // order (their locks released) when the connections are looked at. The list's lock is taken before
        // the reads' locks, and nothing takes it while holding one of those.
        watch_forks_of_reads();
        return pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
    }();
    (void)watched;
}

}  // namespace harrowlink
