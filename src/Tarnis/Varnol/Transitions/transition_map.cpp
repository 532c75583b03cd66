// TransitionMap: the flat range list with its binary-search split, special events, items and text form.
#include "Transitions/transitions_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::transitions {

using py::handle;
using py::object;

// Keeps a map from character codes to state sets as one flat list of alternating bounds and sets,
// with a dict beside it for special events. An update for a tuple event splits the list at both
// ends of the range and then changes the sets in between in place; an update for another event
// changes a dict entry that is created on demand. The reading functions walk the same two
// containers to produce pairs, an integrity check or text.
Private& priv() {
    static Private* p = new Private;
    return *p;
}

namespace {

object new_empty_set() { return tarnis::steal(PySet_New(nullptr)); }

object list_of(handle map) {
    if (map.is_none()) none_has_no_len();
    return tarnis::borrow(map.ptr());
}

// code0/code1 of a range event, converted for split.
void unpack_range(handle event, long& code0_out, object& code1_obj, object& keep) {
    PyObject* items[2];
    keep = tarnis::unpack_sequence(event, 2, items);
    code0_out = to_c_long32(items[0]);
    code1_obj = tarnis::borrow(items[1]);
}

// Applies add_one to the set of each range from code0 up to, but not including, code1. In a new
// map the event (97, 98) makes the splits return 2 and 4, so only the set at index 3 is changed.
// Equal or reversed codes may still add bounds, but no set is touched.
template <class AddOne>
void add_on_range(MapImpl* self, handle event, AddOne&& add_one) {
    long code0;
    object code1, keep;
    unpack_range(event, code0, code1, keep);
    Py_ssize_t i = split(self, code0);
    // The upper end must be split second. Its insertion lands above i and leaves i valid, whereas
    // splitting at code0 afterwards could shift the entry j refers to.
    Py_ssize_t j = split(self, to_c_long32(code1));
    object map = self->map;  // split has checked it is a list
    while (i < j) {
        add_one(list_item(map, i + 1));
        i += 2;
    }
}

}  // namespace

void init(MapImpl* self, handle map, handle special) {
    object m = tarnis::truth(map) ? tarnis::borrow(map.ptr()) : object();
    // An empty list counts as not given, just like None, and is replaced by a single range that
    // covers all codes with no states.
    if (!m) {
        m = tarnis::steal(PyList_New(0));
        tarnis::check(PyList_Append(m.ptr(), py::int_(-priv().maxint).ptr()));
        tarnis::check(PyList_Append(m.ptr(), new_empty_set().ptr()));
        tarnis::check(PyList_Append(m.ptr(), py::int_(priv().maxint).ptr()));
    }
    object s = tarnis::truth(special) ? tarnis::borrow(special.ptr()) : object(py::dict());
    tarnis::expect_exact(m, &PyList_Type, false);
    self->map = m;
    tarnis::expect_exact(s, &PyDict_Type, false);
    self->special = s;
}

// Returns the index of the bound equal to code, inserting that bound if it is not there. An
// insertion cuts a range in two without changing which states any code leads to.
Py_ssize_t split(MapImpl* self, long code) {
    return tarnis::traced("Tarnis.Varnol.Transitions.TransitionMap.split", [&]() -> Py_ssize_t {
        object map = list_of(self->map);
        Py_ssize_t hi = PyList_GET_SIZE(map.ptr()) - 1;
        // The search below tests only the lower bound for equality, so the top bound needs its own
        // exit; otherwise a second maxint would be inserted.
        if (code == priv().maxint) return hi;
        object code_obj = py::int_(code);
        Py_ssize_t lo = 0;
        // Throughout the loop lo and hi are even and code lies at or above the bound at lo and
        // below the one at hi. It ends when the two bounds are neighbours.
        while (hi - lo >= 4) {
            // Clearing the lowest bit makes mid land on a bound, not a set: lo 0 and hi 6 give 3,
            // rounded down to 2. With a gap of at least 4, mid stays strictly between the two, so
            // the loop always advances.
            Py_ssize_t mid = ((lo + hi) / 2) & ~static_cast<Py_ssize_t>(1);
            object item = list_item(map, mid);
            if (tarnis::compare(code_obj, item, Py_LT)) hi = mid;
            else lo = mid;
        }
        object at_lo = list_item(map, lo);
        if (tarnis::equal(at_lo, code_obj)) return lo;
        object divided = list_item(map, hi - 1);
        // The upper half needs a set of its own. If both halves shared one set, adding a state to
        // one range would change the other too.
        object copy = tarnis::call_method(divided, S(strs::copy));
        object insert = tarnis::steal(PyList_New(2));
        PyList_SET_ITEM(insert.ptr(), 0, code_obj.release().ptr());
        PyList_SET_ITEM(insert.ptr(), 1, copy.release().ptr());
        // The comparisons and the copy can run Python code that alters the list, so the position
        // is tested again before the insertion.
        if (hi < 0 || hi > PyList_GET_SIZE(map.ptr())) tarnis::raise(PyExc_IndexError, "list index out of range");
        tarnis::check(PyList_SetSlice(map.ptr(), hi, hi, insert.ptr()));
        return hi;
    });
}

// The returned set is the one stored in the dict, so callers change the map by changing it. A
// missing event, or one mapped to None, first gets a new empty set.
object get_special(MapImpl* self, handle event) {
    return tarnis::traced("Tarnis.Varnol.Transitions.TransitionMap.get_special", [&] {
        object special = self->special;
        if (special.is_none()) none_has_no("get");
        PyObject* found = PyDict_GetItemWithError(special.ptr(), event.ptr());
        if (!found && PyErr_Occurred()) tarnis::throw_error();
        object set;
        if (!found || found == Py_None) {
            set = new_empty_set();
            tarnis::check(PyDict_SetItem(special.ptr(), event.ptr(), set.ptr()));
        } else {
            set = tarnis::borrow(found);
        }
        tarnis::expect_exact(set, &PySet_Type, false);
        return set;
    });
}

void add(MapImpl* self, handle event, handle new_state) {
    // Only an exact tuple is taken as a range; an instance of a tuple subclass is treated as a
    // special event.
    if (PyTuple_CheckExact(event.ptr())) {
        add_on_range(self, event, [&](handle set) {
            tarnis::call_method(set, S(strs::add), new_state);
        });
    } else {
        object set = get_special(self, event);
        tarnis::check(PySet_Add(set.ptr(), new_state.ptr()));
    }
}

void add_set(MapImpl* self, handle event, handle new_set) {
    auto update = [&](handle set) {
        tarnis::call_method(set, S(strs::update), new_set);
    };
    if (PyTuple_CheckExact(event.ptr())) add_on_range(self, event, update);
    else update(get_special(self, event));
}

object iteritems(MapImpl* self) {
    object map = self->map;
    if (map.is_none()) none_not_subscriptable();
    py::list result;
    // When the first range has states, empty ranges are listed as well; otherwise they are left
    // out.
    bool all = tarnis::truth(list_item(map, 1));
    for (Py_ssize_t i = 0; i + 2 < PyList_GET_SIZE(map.ptr()); i += 2) {
        object set = list_item(map, i + 1);
        if (all || tarnis::truth(set))
            result.append(py::make_tuple(py::make_tuple(list_item(map, i), list_item(map, i + 2)), set));
    }
    object special = self->special;
    if (special.is_none()) none_has_no("items");
    dict_for_each(special, [&](handle event, handle set) {
        if (tarnis::truth(set)) result.append(py::make_tuple(event, set));
    });
    // The pairs are collected before the iterator is made, so adding or splitting ranges during a
    // caller's loop does not disturb it. The sets in the pairs are still the map's own.
    return tarnis::steal(PyObject_GetIter(result.ptr()));
}

// Unlike get_special, this lookup leaves the dict unchanged when there is no entry.
object get_epsilon(MapImpl* self) {
    object special = self->special;
    if (special.is_none()) none_has_no("get");
    PyObject* found = PyDict_GetItemWithError(special.ptr(), tarnis::this_module().empty_str.ptr());
    if (!found && PyErr_Occurred()) tarnis::throw_error();
    return found ? tarnis::borrow(found) : object(py::none());
}

void check_map(MapImpl* self) {
    object map = self->map;
    if (map.is_none()) none_not_subscriptable();
    Py_ssize_t n = PyList_GET_SIZE(map.ptr());
    // Compares the last two bounds only. A list with fewer than three items raises IndexError
    // here.
    object third_last = list_item(map, n - 3), last = list_item(map, n - 1);
    if (tarnis::compare(third_last, last, Py_LT)) return;
    tarnis::this_module().builtin("print")(to_str(self));
    tarnis::this_module().check_assert(false);
}

object state_set_str(handle set) {
    py::list parts;
    object it = tarnis::steal(PyObject_GetIter(set.ptr()));
    while (PyObject* state = PyIter_Next(it.ptr())) {
        object s = tarnis::steal(state);
        parts.append(percent("S%d", s.attr(S(strs::number))));
    }
    // PyIter_Next returns null both at the end and on an error, so the two are told apart after
    // the loop.
    if (PyErr_Occurred()) tarnis::throw_error();
    object joined = tarnis::steal(PyUnicode_Join(S(strs::comma).ptr(), parts.ptr()));
    return percent("[%s]", joined);
}

object dump_set_text(handle set) { return tarnis::this_module().global(S(strs::state_set_str))(set); }

object to_str(MapImpl* self) {
    object map = list_of(self->map);
    py::list parts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(map.ptr()); ++i) {
        object item = list_item(map, i);
        if (i % 2 == 1) {
            parts.append(dump_set_text(item));
        } else if (item.equal(py::int_(-priv().maxint))) {
            parts.append(S(strs::neg_inf));
        } else if (item.equal(py::int_(priv().maxint))) {
            parts.append(S(strs::inf));
        } else {
            parts.append(py::str(item));
        }
    }
    object special = self->special;
    if (special.is_none()) none_has_no("items");
    py::dict texts;
    dict_for_each(special, [&](handle event, handle set) { texts[event] = dump_set_text(set); });
    object joined = tarnis::steal(PyUnicode_Join(S(strs::comma).ptr(), parts.ptr()));
    return tarnis::steal(PyUnicode_FromFormat("[%U]+%S", joined.ptr(), texts.ptr()));
}

}  // namespace tarnis::varnol::transitions
