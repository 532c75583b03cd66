// _probe_corrupt: a module whose string table does not decode to its stored size.
#include "tarnis/module.h"

namespace {

// Three literals "abc", but the table claims four bytes.
const unsigned char packed[] = {0x07, 'a', 'b', 'c'};
const uint32_t lengths[] = {4};
tarnis::StringTable table{packed, sizeof packed, 4, lengths, 1};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &table,
};

}  // namespace

TARNIS_MODULE(_probe_corrupt, def)
