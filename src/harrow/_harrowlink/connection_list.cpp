// The module's list of open connections, which DB-Library's handlers search by handle.
//
// The list does not own its connections: a connection dropped without close()
// is deallocated, closed and taken off the list (see conn_finalize).
#include "link.h"

#include <algorithm>

namespace harrowlink {

void list_connection(Conn* c) {
    std::lock_guard<std::mutex> lock(st().connections_lock);
    st().connections.push_back(c);
}

void unlist_connection(Conn* c) {
    std::lock_guard<std::mutex> lock(st().connections_lock);
    auto& v = st().connections;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
}

Conn* find_connection(DBPROCESS* dbproc) {
    std::lock_guard<std::mutex> lock(st().connections_lock);
    for (Conn* c : st().connections)
        if (c->dbproc == dbproc) return c;
    return nullptr;
}

}  // namespace harrowlink
