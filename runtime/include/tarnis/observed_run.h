// Whether running a code object would be seen by a trace or profile function or a monitoring tool, for a fast
// path that stands for that run and must leave it to the interpreter whenever anyone would watch it.
#pragma once

#include <Python.h>

namespace tarnis {

// True when this thread has a trace or profile function, or any sys.monitoring tool (ids 0 to 5) has one of
// the events of a run straight through `code` set, for all code or for `code` itself: PY_START, LINE,
// INSTRUCTION, PY_RETURN.  It suits code that makes no call, no jump and raises nothing, so that its run raises
// no other event.  Where the interpreter's own layout is not the one this was built for it is always true.
bool run_is_observed(PyCodeObject* code);

}  // namespace tarnis
