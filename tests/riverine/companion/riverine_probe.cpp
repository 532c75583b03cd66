// Test companion of Tarnis.Compiler.Riverine: reaches reaching_definitions through ControlFlow's table
// and check_definitions, which has no interpreter-level name, through the module's C symbol.
#include "Riverine/flow_objects.h"
#include "module_strings.h"
#include "tarnis/module.h"

#include <dlfcn.h>

namespace {

namespace py = tarnis::py;
using tarnis::riverine::ControlFlowObject;
using tarnis::riverine::ControlFlowVTable;

PyTypeObject* flow_type = nullptr;
ControlFlowVTable* flow_vtable = nullptr;
int (*check_definitions_fn)(PyObject*, PyObject*) = nullptr;
uint64_t* dense_words = nullptr;

void imports(tarnis::Module&) {
    flow_type = tarnis::import_type("Tarnis.Compiler.Riverine", "ControlFlow", sizeof(ControlFlowObject));
    flow_vtable = tarnis::import_vtable<ControlFlowVTable>(flow_type);
    py::object riverine = tarnis::steal(PyImport_ImportModule("Tarnis.Compiler.Riverine"));
    std::string path = py::str(riverine.attr("__file__"));
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib) check_definitions_fn = reinterpret_cast<int (*)(PyObject*, PyObject*)>(
        dlsym(lib, "tarnis_riverine_check_definitions"));
    if (!check_definitions_fn) tarnis::raise(PyExc_ImportError, "check_definitions not found in %s", path.c_str());
    dense_words = reinterpret_cast<uint64_t*>(dlsym(lib, "tarnis_riverine_dense_words"));
    if (!dense_words) tarnis::raise(PyExc_ImportError, "tarnis_riverine_dense_words not found in %s", path.c_str());
}

void body(tarnis::Module& m) {
    m.def_function("reaching_definitions(flow, /)", [](py::handle flow) -> py::object {
        tarnis::expect_instance(flow, flow_type, false);
        return tarnis::steal(flow_vtable->reaching_definitions(flow.ptr()));
    });
    // As the flow-analysis pass calls it: neither argument may be None, the directives are a dict.
    m.def_function("check_definitions(flow, directives, /)", [](py::handle flow, py::handle directives) {
        tarnis::reject_none(flow);
        tarnis::reject_none(directives);
        tarnis::expect_instance(flow, flow_type, false);
        tarnis::arg_type_test(directives, &PyDict_Type, false, "directives", true);
        if (check_definitions_fn(flow.ptr(), directives.ptr()) < 0) throw py::error_already_set();
    });
    // The size up to which the definition checks solve over word-parallel vectors (0: always over sorted bit
    // numbers); gives the size before.
    m.def_function("set_dense_words(words, /)", [](py::handle words) -> py::object {
        uint64_t before = *dense_words;
        *dense_words = PyLong_AsUnsignedLongLong(words.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        return tarnis::steal(PyLong_FromUnsignedLongLong(before));
    });
    // A slot of the table called with its optional-argument record, as the pass calls it.
    m.def_function("mark_assignment_slot(flow, lhs, rhs, entry, *args)", [](tarnis::Call& c) -> py::object {
        tarnis::expect_instance(c[0], flow_type, false);
        py::tuple extra = py::reinterpret_borrow<py::tuple>(c[4]);
        tarnis::riverine::OptionalAssignment opt{static_cast<int>(extra.size()), nullptr, nullptr};
        if (extra.size() > 0) opt.rhs_scope = extra[0].ptr();
        if (extra.size() > 1) opt.assignment_type = extra[1].ptr();
        return tarnis::steal(
            flow_vtable->mark_assignment(c[0].ptr(), c[1].ptr(), c[2].ptr(), c[3].ptr(), 0, &opt));
    });
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .imports = imports,
    .body = body,
};

}  // namespace

TARNIS_MODULE(_riverine_probe, def)
