// A FastMachine's state dictionaries compiled into a flat table, for the scanning loop.
//
// The table holds the dicts' own transitions (by character class, with columns for the
// special events) and is used only while no dict it was built from has changed or gone away
// (the runtime's records of whole dicts, tarnis/guard.h), so walking it gives exactly what
// walking the dicts gives.
#pragma once

#include "tarnis/whole_dicts.h"
#include "tarnis/ops.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tarnis::varnol::scanners {

// Input events as integers: a code point, or one of these.
enum : int32_t { ev_bol = -1, ev_eol = -2, ev_eof = -3, ev_empty = -4, ev_unknown = -5 };

struct MachineTable {
    PyObject* initial = nullptr;         // the dict walks start at
    bool usable = false;                 // false: some dict cannot be compiled; walk the dicts
    std::vector<PyObject*> dicts;        // state i's dict (borrowed: used only while none has changed)
    std::vector<PyObject*> actions;      // state i's "action" entry (borrowed from its dict)
    std::vector<int32_t> next;           // state i, column c -> next state, or -1 for blocked
    std::vector<PyObject*> watched;      // every dict the table depends on
    // The runtime's record of each watched dict and its count of changes when the table was built.
    struct Seen {
        WatchedEntry* record;
        PyObject* dict;
        uint64_t changes;
    };
    std::vector<Seen> seen;
    uint64_t checked_at = 0;  // the count of changes to watched dicts when `seen` was last compared
    int32_t columns = 0;
    // Characters that every state treats alike share a class (a column).  Class 0 holds the
    // characters no state has an entry for.
    uint16_t latin1[256] = {};  // class of a code point below 256
    struct Run {
        int32_t start;  // the class of the code points from start up to the next run's start
        uint16_t cls;
    };
    std::vector<Run> wide;  // from 256 on, by start; the first run starts at 256

    int32_t column(int32_t ev) const {
        if (ev >= 0) {
            if (ev < 256) return latin1[ev];
            auto it = std::upper_bound(wide.begin(), wide.end(), ev,
                                       [](int32_t v, const Run& r) { return v < r.start; });
            return (it - 1)->cls;
        }
        return columns + ev;  // the special events take the last four columns
    }
};

// The table for walks starting at initial (an exact dict), compiled on first use and again after
// any of its dicts changed; null when the special events are not plain strings or the dicts
// cannot be watched.  It stays true only until interpreter code runs: walk it at once.
MachineTable* machine_table(PyObject* initial);

// The integer event for an event object, ev_unknown for one the table has no column for.
int32_t event_code(PyObject* event);
// The event object for an integer event.
py::object event_object(int32_t ev);

void prepare_machine_tables();  // at module load

}  // namespace tarnis::varnol::scanners
