// The probe's extension object and C method table, shared with the importing probe.
#pragma once

#include "tarnis/types.h"

struct CounterObject;

struct CounterVTable {
    tarnis::py::object (*bump)(CounterObject* self, tarnis::py::handle step, int skip_dispatch);
};

struct CounterObject : tarnis::ObjectBase {
    CounterVTable* vtab;
    tarnis::py::object value;
    tarnis::py::object items;
};
