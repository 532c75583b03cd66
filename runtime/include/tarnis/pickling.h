// Pickling of extension objects as a tuple of fields guarded by a layout checksum.
#pragma once

#include "tarnis/handles.h"

#include <cstdint>

namespace tarnis {

// A pickled layout checksum as a signed 32-bit number: an int directly, another
// object through its integer conversion ("an integer is required" without one);
// OverflowError outside the 32-bit range.
int32_t checksum_of(py::handle checksum);

// Raises pickle.PickleError "Incompatible checksums (...)" unless checksum
// (converted by checksum_of) is one of the three accepted values.  names is the
// member-names text.
void check_layout_checksum(py::handle checksum, const uint32_t (&accepted)[3], const char* names);

// Wires a type's __reduce_tarnis__/__setstate_tarnis__ to __reduce__/__setstate__.
void setup_reduce(PyTypeObject* type);

}  // namespace tarnis
