// Declarations shared by the source files of Tarnis.Varnol.Scanners.
#pragma once

#include "Scanners/scanner_object.h"

namespace tarnis::varnol::scanners {

extern ScannerVTable vtable;
struct ScannerImpl : ScannerObject {
    ScannerImpl() { vtab = &vtable; }
};

extern PyTypeObject* scanner_type;
extern PyTypeObject* action_type;
extern const FunctionSpec* read_spec;
extern const FunctionSpec* position_spec;

// Module-private values bound by the module body.
extern PyObject* BOL;
extern PyObject* EOL;
extern PyObject* EOF_;
extern PyObject* not_found;  // sentinel for a missing state entry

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
