// GlobalState: the traverse and clear loops of a module-state constant array, and the block that makes one immortal.
#include "globalstate.h"

namespace code::globalstate {

namespace {

const char* const immortalize_lines[] = {
    "#if PY_VERSION_HEX >= 0x030F0000",
    "PyUnstable_SetImmortal(table[i]);",
    "#elif TARNIS_COMPILING_IN_CPYTHON_FREETHREADING",
    "if ((PY_SSIZE_T_MAX <= _Py_IMMORTAL_REFCNT_LOCAL)) break;",
    "#if PY_VERSION_HEX < 0x030E0000",
    "if (_Py_IsOwnedByCurrentThread(table[i]) && Py_REFCNT(table[i]) == 1)",
    "#else",
    "if (PyUnstable_Object_IsUniquelyReferenced(table[i]))",
    "#endif",
    "{",
    "Py_SET_REFCNT(table[i], ((Py_ssize_t)_Py_IMMORTAL_REFCNT_LOCAL + 1));",
    "}",
    "#else",
    "if ((PY_SSIZE_T_MAX < _Py_IMMORTAL_INITIAL_REFCNT)) break;",
    "Py_SET_REFCNT(table[i], _Py_IMMORTAL_INITIAL_REFCNT);",
    "#endif",
    "}",
    "}",
    "#endif",
};

void immortalize_constants(handle array_cname, handle constant_count, handle writer) {
    putln(writer, py::str("#if TARNIS_IMMORTAL_CONSTANTS"));
    putln(writer, S(strs::opening_brace));
    putln(writer, joined({py::str("PyObject **table = "), text_of(array_cname), py::str(";")}));
    putln(writer, joined({py::str("for (Py_ssize_t i=0; i<"), text_of(constant_count), py::str("; ++i) {")}));
    for (const char* line : immortalize_lines) putln(writer, py::str(line));
}

void traverse_and_clear(handle self, handle struct_attr_cname, handle count, handle may_have_refcycles) {
    bool small = tarnis::compare(count, py::int_(32768), Py_LT);
    object counter = py::str(small ? "int" : "Py_ssize_t");
    object visit = py::str(tarnis::truth(may_have_refcycles) ? "Py_VISIT" : "__Ovx_VISIT_CONST");
    object bound = decimal(count);
    object loop = joined({py::str("for ("), counter, py::str(" i=0; i<"), bound, py::str("; ++i) { ")});
    putln(part(self, S(strs::module_state_traverse)),
          joined({loop, visit, py::str("(traverse_module_state->"), struct_attr_cname, py::str("[i]); }")}));
    putln(part(self, S(strs::module_state_clear)),
          joined({loop, py::str("Py_CLEAR(clear_module_state->"), struct_attr_cname, py::str("[i]); }")}));
}

}  // namespace

void add_module_state_methods(tarnis::ClassBuilder& cb) {
    cb.staticmethod("immortalize_constants(array_cname, constant_count, writer)", immortalize_constants);
    cb.method("_generate_module_array_traverse_and_clear(self, struct_attr_cname, count, may_have_refcycles=True)",
              traverse_and_clear);
}

}  // namespace code::globalstate
