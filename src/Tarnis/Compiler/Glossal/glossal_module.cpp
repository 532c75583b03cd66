// Tarnis.Compiler.Glossal: module set-up and the order in which its interface is bound.
#include "glossal.h"
#include "module_strings.h"
#include "tarnis/errors.h"
#include "tarnis/shared_pointer.h"

tarnis::glossal::Private& tarnis::glossal::priv() {
    static Private* p = new Private;
    return *p;
}

// Taken from the module's namespace as the body has just made it, before any other code can replace them.
void tarnis::glossal::share_own_functions(Module& m) {
    OwnFunctions& own = priv().own;
    py::object encoded_string = m.global("EncodedString");
    own.escape_byte_string = m.global("escape_byte_string").release().ptr();
    own.utf8encode = py::object(encoded_string.attr("utf8encode")).release().ptr();
    own.is_unicode = py::object(encoded_string.attr("is_unicode").attr("fget")).release().ptr();
    share_pointer(m, own_functions_key, own_functions_signature, &own);
}

namespace {

namespace py = tarnis::py;
namespace g = tarnis::glossal;

void types(tarnis::Module& m) { g::create_builder_types(m); }

void body(tarnis::Module& m) {
    m.set(S(strs::re), tarnis::steal(PyImport_Import(S(strs::re).ptr())));
    g::define_encoded_string(m);
    g::define_lone_surrogates(m);
    g::define_bytes_literal(m);
    g::define_factories(m);
    g::define_escape_map(m);
    g::build_specials_replacer(m);
    g::define_escaping(m);
    g::share_own_functions(m);
}

const char* const builtins[] = {"property", "map", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .types = types,
    .body = body,
};

}  // namespace

TARNIS_MODULE(Glossal, def)
