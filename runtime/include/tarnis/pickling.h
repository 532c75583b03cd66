// Pickling of extension objects as a tuple of fields guarded by a layout checksum.
#pragma once

#include "tarnis/handles.h"

#include <cstdint>

namespace tarnis {

// Raises pickle.PickleError "Incompatible checksums (...)" unless checksum is
// one of the three accepted values.  names is the member-names text.
void check_layout_checksum(py::handle checksum, const uint32_t (&accepted)[3], const char* names);

// Wires a type's __reduce_tarnis__/__setstate_tarnis__ to __reduce__/__setstate__.
void setup_reduce(PyTypeObject* type);

}  // namespace tarnis
