// Instance layout and C method table of Scanner, for this module and the modules deriving from Scanner.
#pragma once

#include "tarnis/types.h"

#include <cstdint>

namespace tarnis::varnol {

// Optional arguments of produce: n counts the optional values given.
struct ProduceOptional {
    int n;
    PyObject* text;
};

// Slots in fixed order.  Each returns a new reference, or null with an exception set.
// skip_dispatch true skips the look-up of an interpreter-level override.
struct ScannerVTable {
    PyObject* (*read)(PyObject* self, int skip_dispatch);
    PyObject* (*unread)(PyObject* self, PyObject* value, PyObject* text, PyObject* position);
    PyObject* (*get_current_token_position)(PyObject* self);
    PyObject* (*scan_a_token)(PyObject* self);
    PyObject* (*position)(PyObject* self, int skip_dispatch);
    PyObject* (*run_machine_inlined)(PyObject* self);
    PyObject* (*begin)(PyObject* self, PyObject* state_name);
    PyObject* (*produce)(PyObject* self, PyObject* value, ProduceOptional* optional);  // optional may be null
};

// A derived extension type sets vtab to its own table (which starts as a copy of
// Scanner's) and must visit and clear the object fields below as Scanner does:
// every one except buffer and text.
struct ScannerObject : tarnis::ObjectBase {
    ScannerVTable* vtab;
    py::object lexicon = py::none();
    py::object stream = py::none();
    py::object name = py::none();
    py::object buffer = py::none();  // exactly str, or None
    int64_t buf_start_pos = 0;
    int64_t next_pos = 0;
    int64_t cur_pos = 0;
    int64_t cur_line = 0;
    int64_t cur_line_start = 0;
    int64_t start_pos = 0;
    py::object current_token_position_tuple = py::none();
    py::object last_token_position_tuple = py::none();  // exactly tuple, or None
    py::object text = py::none();                       // exactly str, or None
    py::object initial_state = py::none();
    py::object state_name = py::none();
    py::object queue = py::none();  // exactly list, or None
    int trace = 0;
    py::object cur_char = py::none();
    int32_t input_state = 0;
    py::object level = py::none();
};

inline constexpr size_t scanner_size = 184;
static_assert(sizeof(ScannerObject) == scanner_size);

}  // namespace tarnis::varnol
