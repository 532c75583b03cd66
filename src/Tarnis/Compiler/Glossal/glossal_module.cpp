// Tarnis.Compiler.Glossal: module set-up and the order in which its interface is bound.
#include "glossal.h"
#include "module_strings.h"
#include "tarnis/errors.h"

tarnis::glossal::Private& tarnis::glossal::priv() {
    static Private* p = new Private;
    return *p;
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
