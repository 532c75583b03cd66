// Tarnis.Varnol.Scanners: module set-up of the table-driven Scanner.
#include "Actions/action_objects.h"
#include "Scanners/machine_table.h"
#include "Scanners/scanners_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"

namespace tarnis::varnol::scanners {


namespace {

// Sets up the module through hooks gathered in one definition record. One creates the scanner
// type, one fills the private state with what the action module provides, and the body publishes
// names, caches the special symbols and prepares the machine tables. The cached values land in
// priv(), so code that runs later can read them there without a new import or attribute lookup.
void types(tarnis::Module& m) { create_scanner_type(m); }

void imports(tarnis::Module&) {
    ImportedActions actions = import_action_types();
    priv().action_type = actions.Action;
    priv().method_perform = tarnis::import_vtable<ActionVTable>(actions.Method)->perform;
}

void body(tarnis::Module& m) {
    m.set("__doc__", py::str("Varnol - A Lexical Analysis Module for Python\n\nScanning an input stream\n"));
    m.set(S(strs::Vostrane), tarnis::steal(PyImport_Import(S(strs::Tarnis_Varnol_Vostrane).ptr())));
    py::object skellarn = tarnis::steal(PyImport_Import(S(strs::Tarnis_Varnol_Skellarn).ptr()));
    // Kept for the life of the process, like every module-private variable.
    priv().BOL = tarnis::release(skellarn.attr(S(strs::BOL_name)));
    priv().EOL = tarnis::release(skellarn.attr(S(strs::EOL_name)));
    priv().EOF_ = tarnis::release(skellarn.attr(S(strs::EOF_name)));
    // A bare object compares equal only to itself, so this marker cannot be mistaken for a value
    // that came from elsewhere, None included.
    priv().not_found = tarnis::call(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).release().ptr();
    prepare_machine_tables();
}

const char* const builtins[] = {"print", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .types = types,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace tarnis::varnol::scanners

TARNIS_MODULE(Scanners, tarnis::varnol::scanners::def)
