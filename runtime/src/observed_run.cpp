// run_is_observed: the interpreter's monitoring tables, read from its own layout (interpreter_layout.h).
#define Py_BUILD_CORE 1
#include "tarnis/observed_run.h"

#include "interpreter_layout.h"

namespace tarnis {

bool run_is_observed(PyCodeObject* code) {
    PyThreadState* tstate = PyThreadState_Get();
    if (tstate->c_tracefunc || tstate->c_profilefunc) return true;
#ifdef Py_GIL_DISABLED
    (void)code;
    return true;
#else
    if (!layout::matches_running_interpreter()) return true;
    return layout::straight_run_monitored(tstate->interp, code);
#endif
}

}  // namespace tarnis
