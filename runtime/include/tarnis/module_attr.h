// module.name for the module attributes that are read on hot paths (switches, name prefixes).
#pragma once

#include "tarnis/handles.h"

namespace tarnis {

// module.name, read from the module's dictionary when the module is a plain module and the module
// type itself has no attribute of that name, so that the generic look-up would find the
// dictionary's value; anything else takes the full look-up, a module's __getattr__ included.
py::object module_attr(py::handle module, py::handle name);

}  // namespace tarnis
