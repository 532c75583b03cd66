// Declarations shared by the source files of Tarnis.Varnol.Scanners.
#pragma once

#include "Scanners/machine_table.h"
#include "Scanners/scanner_object.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace tarnis::varnol::scanners {

extern ScannerVTable vtable;
struct ScannerImpl : ScannerObject {
    ScannerImpl() { vtab = &vtable; }
};

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    PyTypeObject* scanner_type = nullptr;
    PyTypeObject* action_type = nullptr;
    // Method's perform, which read runs as a method call of its own (see perform in scanner_run.cpp).
    PyObject* (*method_perform)(PyObject*, PyObject*, PyObject*) = nullptr;
    // The overridable methods, for the override look-up.
    const FunctionSpec* read_spec = nullptr;
    const FunctionSpec* position_spec = nullptr;
    // The special input events, bound by the module body.
    PyObject* BOL = nullptr;
    PyObject* EOL = nullptr;
    PyObject* EOF_ = nullptr;
    PyObject* not_found = nullptr;  // sentinel for a missing state entry
    // Compiled state dicts (machine_table.h), by the dict walks start at.
    // The runtime's count of changes to watched dicts; null: no tables (the special events are
    // not plain strings, or no dict watcher is free).
    const uint64_t* dict_changes = nullptr;
    std::unordered_map<PyObject*, std::unique_ptr<MachineTable>> tables_by_initial;
    PyObject* last_initial = nullptr;  // the last table looked up, for the next token's walk
    MachineTable* last_table = nullptr;
    PyObject* latin1_chars[256] = {};  // the one-character strings of the Latin-1 range, made on first use
    // The line number object of the last position made: the tokens of a line share it.
    int64_t line_number = 0;
    PyObject* line_object = nullptr;
};
// Lives until the process ends, like the module itself; inline, as the scanning
// loop reads it for every input event.
inline Private& priv() {
    static Private* p = new Private;
    return *p;
}

// Positions are caller-writable, so arithmetic on them refuses to overflow 64 bits.
[[noreturn]] inline void position_overflow() {
    tarnis::raise(PyExc_OverflowError, "scanner position out of range of a 64-bit integer");
}
inline int64_t position_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) position_overflow();
    return r;
}
inline int64_t position_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) position_overflow();
    return r;
}

// The one-character string of a code point; those of the Latin-1 range are made once.
inline py::object char_object(Py_UCS4 ch) {
    if (ch < 256) {
        PyObject*& c = priv().latin1_chars[ch];
        if (!c) c = tarnis::steal(PyUnicode_FromOrdinal(static_cast<int>(ch))).release().ptr();
        return tarnis::borrow(c);
    }
    return tarnis::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
}

void create_scanner_type(tarnis::Module& m);

void init(ScannerObject* self, py::handle lexicon, py::handle stream, py::handle name, py::handle initial_pos);
void begin(ScannerObject* self, py::handle state_name);
void produce(ScannerObject* self, py::handle value, py::handle text);  // text null or None: the current text
void unread(ScannerObject* self, py::handle value, py::handle text, py::handle position);
py::object position(ScannerObject* self, bool skip_dispatch);
py::object run_machine_inlined(ScannerObject* self);
py::object scan_a_token(ScannerObject* self);
py::object read(ScannerObject* self, bool skip_dispatch);

}  // namespace tarnis::varnol::scanners
