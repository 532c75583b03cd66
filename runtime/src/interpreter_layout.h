// The interpreter's own layout of instance attributes and of its monitoring tables, for the runtime files
// built with its internal headers (instance_attrs.cpp, fresh_instance.cpp, observed_run.cpp).  Only their struct layouts and static inline
// functions are usable: the interpreter exports none of their other functions.
#pragma once

#ifndef Py_BUILD_CORE
#error "interpreter_layout.h is for the files built with Py_BUILD_CORE"
#endif

#include "internal/pycore_dict.h"
#include "internal/pycore_instruments.h"
#include "internal/pycore_interp_structs.h"
#include "internal/pycore_object.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tarnis::layout {

// Whether the running interpreter is the one these headers describe.
inline bool matches_running_interpreter() {
    return (Py_Version >> 16) == ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION);
}

// The keys that the instances of a heap type share, null when there are none.
inline PyDictKeysObject* shared_keys(PyTypeObject* type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
}

// The position of `name` among shared keys, -1 when absent.  A shared key is never removed or
// moved, so a position once found holds for as long as the keys live.
inline Py_ssize_t shared_key_index(PyDictKeysObject* keys, PyObject* name) {
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (key == name) return i;
        if (key && PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
            PyUnicode_Compare(key, name) == 0)
            return i;
    }
    return -1;
}

// The monitoring events that a run straight through a code object raises: no call, jump or exception, so no
// other event.  Each can also be set for one code object alone.
inline constexpr int straight_run_events[] = {PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_LINE,
                                              PY_MONITORING_EVENT_INSTRUCTION, PY_MONITORING_EVENT_PY_RETURN};

// The sys.monitoring tools, one bit each, that users register (ids 0 to 5; 6 and 7 carry the trace and profile
// functions, which are per thread and are asked of the thread itself).
inline constexpr uint8_t user_tools = 0x3f;

// The first eight bytes of a table of tools per event (one byte of tool bits for each event, in event order),
// read as one word, and the bits in it of user tools for the events of a straight run.
using EventWord = std::array<uint8_t, 8>;
inline constexpr uint64_t straight_run_tools = [] {
    EventWord bytes{};
    for (int event : straight_run_events) bytes.at(event) = user_tools;
    return std::bit_cast<uint64_t>(bytes);
}();
static_assert(sizeof(_Py_LocalMonitors) >= sizeof(EventWord) && sizeof(_Py_GlobalMonitors) >= sizeof(EventWord));

inline bool straight_run_in(const uint8_t* tools_per_event) {
    uint64_t word;
    std::memcpy(&word, tools_per_event, sizeof word);
    return word & straight_run_tools;
}

// Whether a user tool has one of the events of a straight run set, for all code (the interpreter's table) or
// for `code` alone (its local table, made when a tool first sets events on it).
inline bool straight_run_monitored(PyInterpreterState* interp, PyCodeObject* code) {
    if (straight_run_in(interp->monitors.tools)) return true;
    const _PyCoMonitoringData* own = code->_co_monitoring;
    return own && straight_run_in(own->local_monitors.tools);
}

}  // namespace tarnis::layout
