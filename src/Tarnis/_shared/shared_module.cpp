// Tarnis._shared: home of the compiled-function type that every compiler module uses.
#include "module_strings.h"
#include "tarnis/module.h"

namespace {

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .runtime = tarnis::RuntimeSource::owner,
};

}  // namespace

TARNIS_MODULE(_shared, def)
