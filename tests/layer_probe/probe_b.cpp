// _probe_b: imports _probe_a's type, its C method table and its exported variables.
#include "module_strings.h"
#include "probe_objects.h"

namespace {

namespace py = tarnis::py;
using py::handle;
using py::object;

// Reaches another module's type, function table and variables through raw pointers. imports()
// fills the four pointers, and the functions registered in body() follow them without a null
// check, so imports() has to succeed first.
PyTypeObject* counter_type = nullptr;
CounterVTable* counter_vtable = nullptr;
PyObject** exported_value = nullptr;
long* exported_long = nullptr;

void imports(tarnis::Module&) {
    counter_type = tarnis::import_type("_probe_a", "Counter", sizeof(CounterObject));
    counter_vtable = tarnis::import_vtable<CounterVTable>(counter_type);
    exported_value = tarnis::import_variable<PyObject*>("_probe_a", "exported_value", "PyObject *");
    exported_long = tarnis::import_variable<long>("_probe_a", "exported_long", "long");
}

void body(tarnis::Module& m) {
    m.def_function("read_exports()", []() {
        // Follows both pointers on each call, so a later change to either variable is seen.
        return py::make_tuple(py::handle(*exported_value), py::int_(*exported_long));
    });
    m.def_function("bump_through_table(counter, step)", [](handle counter, handle step) {
        auto* self = tarnis::self_as<CounterObject>(counter, counter_type);
        // Passing 0 makes the other module's bump look for an override in Python before it adds
        // the step itself.
        return counter_vtable->bump(self, step, 0);
    });
    m.def_function("import_missing(name, signature)", [](handle name, handle sig) {
        tarnis::import_pointer("_probe_a", name.cast<std::string>().c_str(), sig.cast<std::string>().c_str(), "variable");
    });
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .imports = imports,
    .body = body,
};

}  // namespace

TARNIS_MODULE(_probe_b, def)
