// The one-character keys that FastMachine.add_transitions writes, one object per code point.
#pragma once

#include "tarnis/ops.h"

namespace tarnis::varnol::machines {

// A new reference to the string of code point c (0 <= c <= 0x10FFFF).  Below 256 the
// interpreter shares these strings itself; above, every state dict that has an entry for c
// gets the same object, instead of one object per entry, until no FastMachine is left.
PyObject* char_key(Py_UCS4 c);

// Called as FastMachines come and go; the last one to go releases the keys.
void fast_machine_born();
void fast_machine_gone();

}  // namespace tarnis::varnol::machines
