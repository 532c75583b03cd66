// Functions of Tarnis.Varnol.Transitions shared between its source files.
#pragma once

#include "Transitions/transition_map.h"

namespace tarnis::varnol::transitions {

extern TransitionMapVTable vtable;

// Values the module keeps for itself.
struct Private {
    long maxint = 0;  // exported as "maxint" ("long")
};
// Lives until the process ends, like the module itself.
Private& priv();

struct MapImpl : TransitionMapObject {
    MapImpl() { vtab = &vtable; }
};

void init(MapImpl* self, py::handle map, py::handle special);
Py_ssize_t split(MapImpl* self, long code);
void add(MapImpl* self, py::handle event, py::handle new_state);
void add_set(MapImpl* self, py::handle event, py::handle new_set);
py::object get_special(MapImpl* self, py::handle event);
py::object iteritems(MapImpl* self);
py::object get_epsilon(MapImpl* self);
void check_map(MapImpl* self);
py::object to_str(MapImpl* self);
py::object state_set_str(py::handle set);
py::object dump_set_text(py::handle set);  // state_set_str looked up in the module by name

void dump(py::handle self, py::handle file);
void dump_range(py::handle self, py::handle code0, py::handle code1, py::handle set, py::handle file);
py::object dump_char(py::handle code);
void dump_trans(py::handle self, py::handle key, py::handle set, py::handle file);

}  // namespace tarnis::varnol::transitions
