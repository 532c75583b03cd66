// Pieces of Tarnis.Compiler.Glossal shared between its source files.
#pragma once

#include "own_functions.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"

namespace tarnis::glossal {

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    // The function built by _build_specials_replacer; None until the module body has built it.
    PyObject* specials_replacer = nullptr;
    // The builtin ord as found at load: string_contains_lone_surrogates scans a str
    // directly while the builtin has not been replaced.
    PyObject* ord_at_load = nullptr;
    PyTypeObject* unicode_builder_type = nullptr;
    PyTypeObject* bytes_builder_type = nullptr;
    OwnFunctions own;  // left for other modules once the body has run (share_own_functions)
};
// Lives until the process ends, like the module itself.
Private& priv();

// Literal builder types, created before the module body runs.
void create_builder_types(Module& m);

// Module body steps, in binding order.
void define_encoded_string(Module& m);
void define_lone_surrogates(Module& m);
void define_bytes_literal(Module& m);
void define_factories(Module& m);
void define_escape_map(Module& m);
void build_specials_replacer(Module& m);
void define_escaping(Module& m);
void share_own_functions(Module& m);

// Functions other pieces of the module call directly.
py::object bytes_literal(py::handle s, py::handle encoding);
py::object split_string_literal(py::handle s, int limit);

}  // namespace tarnis::glossal
