// FastMachine's text form: states, their transitions merged into character ranges, and range formatting.
#include "Machines/machines_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::machines {

using py::handle;
using py::object;

namespace {

// The code of a one-character string, as the interpreter converts to Py_UCS4.
long ucs4_of(handle ch) {
    // Characters may come as strings or as integers: 'a' and 97 both give 97. A string of another
    // length raises ValueError, an integer outside 0 to 0x10FFFF raises OverflowError.
    if (PyUnicode_Check(ch.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(ch.ptr());
        if (n != 1)
            tarnis::raise(PyExc_ValueError,
                          "only single character unicode strings can be converted to Py_UCS4, got length %zd", n);
        return static_cast<long>(PyUnicode_READ_CHAR(ch.ptr(), 0));
    }
    long v = to_c_long32(ch, "Py_UCS4");
    if (v < 0) tarnis::raise(PyExc_OverflowError, "cannot convert negative value to Py_UCS4");
    if (v > 0x10FFFF) tarnis::raise(PyExc_OverflowError, "value too large to convert to Py_UCS4");
    return v;
}

// Sorts the caller's list in place, then joins runs of consecutive codes into inclusive (first,
// last) pairs: ['a', 'c', 'b', 'x'] gives (('a', 'c'), ('x', 'x')). An empty list gives an empty
// tuple. The result is a tuple because dump_transitions uses it as a dict key.
object chars_to_ranges(handle char_list) {
    tarnis::arg_type_test(char_list, &PyList_Type, false, "char_list", true);
    tarnis::check(PyList_Sort(char_list.ptr()));
    py::list result;
    Py_ssize_t i = 0;
    while (i < PyList_GET_SIZE(char_list.ptr())) {
        long first = ucs4_of(list_item(char_list, i));
        long last = first;
        ++i;
        // Only a code exactly one higher extends the run, so a repeated character starts a new
        // range of its own.
        while (i < PyList_GET_SIZE(char_list.ptr()) && ucs4_of(list_item(char_list, i)) == last + 1) {
            ++last;
            ++i;
        }
        result.append(py::make_tuple(tarnis::steal(PyUnicode_FromOrdinal(static_cast<int>(first))),
                                     tarnis::steal(PyUnicode_FromOrdinal(static_cast<int>(last)))));
    }
    return tarnis::steal(PyList_AsTuple(result.ptr()));
}

// The ends are shown by their repr, quotes included: ('a', 'c') becomes 'a'..'c', and ('x', 'x')
// just 'x'.
object range_to_string(handle range_tuple) {
    tarnis::arg_type_test(range_tuple, &PyTuple_Type, false, "range_tuple", true);
    PyObject* items[2];
    object keep = tarnis::unpack_sequence(range_tuple, 2, items);
    object first = tarnis::steal(PyObject_Repr(items[0]));
    if (tarnis::equal(items[0], items[1])) return first;
    object last = tarnis::steal(PyObject_Repr(items[1]));
    return tarnis::steal(PyUnicode_FromFormat("%U..%U", first.ptr(), last.ptr()));
}

// range_to_string is looked up on self, so an override there takes effect. map is lazy; the
// conversions run while PyUnicode_Join consumes it, and an error in one of them surfaces from the
// join.
object ranges_to_string(handle self, handle range_list) {
    object texts = tarnis::this_module().builtin("map")(self.attr(S(strs::range_to_string)), range_list);
    return tarnis::steal(PyUnicode_Join(S(strs::comma).ptr(), texts.ptr()));
}

long number_of(handle state) { return to_c_long32(state[S(strs::number)]); }

void write_line(handle file, handle text, handle target) {
    file.attr(S(strs::write))(
        tarnis::steal(PyUnicode_FromFormat("      %U --> State %ld\n", text.ptr(), number_of(target))));
}

// Calls f(key, target) for every entry of a state dict (or of any object's items()).
template <class F>
void state_entries(handle state, F&& f) {
    if (state.is_none()) none_has_no("items");
    // Only exact dicts take the direct path; a dict subclass goes through its own items(), which
    // it may have redefined.
    if (PyDict_CheckExact(state.ptr())) {
        dict_for_each(state, f);
        return;
    }
    for (handle pair : state.attr(S(strs::items))()) {
        PyObject* kv[2];
        object keep = tarnis::unpack_sequence(pair, 2, kv);
        f(handle(kv[0]), handle(kv[1]));
    }
}

// Inverts the state's dict, from character -> target to target -> characters, so that neighbouring
// characters print as one range. For {'a': s2, 'b': s2, 'c': s3} the groups are [a, b] and [c],
// which print as 'a'..'b' --> State 2 and 'c' --> State 3, if those are the states' numbers.
void dump_transitions(FastMachineImpl* self, handle machine, handle state, handle file) {
    py::dict chars_by_target;  // id(target) -> list of characters
    py::dict special;          // key of length 0..4 -> target
    py::handle id = tarnis::this_module().builtin("id");
    state_entries(state, [&](handle key, handle target) {
        Py_ssize_t n = PyObject_Length(key.ptr());
        if (n < 0) tarnis::throw_error();
        if (n == 1) {
            // Targets are state dicts and cannot be hashed, so they are grouped by id.
            object ident = id(target);
            PyObject* chars = PyDict_GetItemWithError(chars_by_target.ptr(), ident.ptr());
            if (!chars && PyErr_Occurred()) tarnis::throw_error();
            object list = chars ? tarnis::borrow(chars) : object(py::list());
            if (!chars) chars_by_target[ident] = list;
            tarnis::check(PyList_Append(list.ptr(), key.ptr()));
        } else if (n <= 4) {
            // Of the keys collected here, only the four named in the last loop are printed. Keys
            // longer than four characters are dropped.
            special[key] = target;
        }
    });
    py::dict by_ranges;  // tuple of ranges -> target state
    object states = self->states;
    if (states.is_none()) none_not_iterable();
    // Walking the machine's own list turns the ids back into state objects. A target that is not
    // in this list gets no line.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {
        object target = list_item(states, i);
        PyObject* chars = PyDict_GetItemWithError(chars_by_target.ptr(), id(target).ptr());
        if (!chars && PyErr_Occurred()) tarnis::throw_error();
        if (chars && PyList_GET_SIZE(chars) > 0)
            by_ranges[machine.attr(S(strs::chars_to_ranges))(tarnis::borrow(chars))] = target;
    }
    object keys = tarnis::steal(PySequence_List(by_ranges.ptr()));
    // Sorting by ranges puts the lines in character order, whatever the order of the target
    // states. The keys of two targets differ, because a character has only one target in a state.
    tarnis::check(PyList_Sort(keys.ptr()));
    for (handle ranges : keys)
        write_line(file, machine.attr(S(strs::ranges_to_string))(ranges), by_ranges[ranges]);
    for (handle key : {S(strs::bol), S(strs::eol), S(strs::eof), S(strs::else_)}) {
        PyObject* target = PyDict_GetItemWithError(special.ptr(), key.ptr());
        if (!target && PyErr_Occurred()) tarnis::throw_error();
        // Unset entries still hold the None copied from the template and are passed over here.
        if (target && tarnis::truth(target)) write_line(file, key, target);
    }
}

// Prints the number, then the transitions, then the action if there is one. The transitions are
// printed through the machine's attribute, not by a direct call, so an override is honoured.
void dump_state(handle machine, handle state, handle file) {
    object write = file.attr(S(strs::write));
    write(percent("   State %d:\n", state[S(strs::number)]));
    machine.attr(S(strs::dump_transitions))(state, file);
    object action = state[S(strs::action)];
    if (!action.is_none()) write(percent("      %s\n", action));
}

void dump(FastMachineImpl* self, handle machine, handle file) {
    object write = file.attr(S(strs::write));
    write(py::str("Varnol.FastMachine:\n"));
    write(py::str("   Initial states:\n"));
    object initial = self->initial_states;
    if (initial.is_none()) none_has_no("items");
    object items = tarnis::steal(PySequence_List(initial.attr(S(strs::items))().ptr()));
    // The pairs compare by name first. Names are dict keys and therefore distinct, so the sort
    // does not get as far as comparing the state dicts, which have no order and would raise.
    tarnis::check(PyList_Sort(items.ptr()));
    for (handle pair : items) {
        PyObject* kv[2];
        object keep = tarnis::unpack_sequence(pair, 2, kv);
        object name = tarnis::steal(PyObject_Repr(kv[0]));
        object number = py::str(handle(kv[1])[S(strs::number)]);
        write(tarnis::steal(PyUnicode_FromFormat("      %U: %U\n", name.ptr(), number.ptr())));
    }
    object states = self->states;
    if (states.is_none()) none_not_iterable();
    // The bound is read on each pass because dump_state and the file's write can run Python code
    // that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i)
        machine.attr(S(strs::dump_state))(list_item(states, i), file);
}

}  // namespace

// Methods that call other methods also receive c[0], the Python object itself, because they look
// their helpers up as attributes on it. The typed self pointer serves for direct field access.
void add_fast_machine_dumps(tarnis::TypeBuilder<FastMachineImpl>& t) {
    t.method("chars_to_ranges(self, char_list: list, /) -> tuple",
             [](FastMachineImpl*, tarnis::Call& c) { return chars_to_ranges(c[1]); });
    t.method("range_to_string(self, range_tuple: tuple, /)",
             [](FastMachineImpl*, tarnis::Call& c) { return range_to_string(c[1]); });
    t.method("ranges_to_string(self, range_list, /) -> str",
             [](FastMachineImpl*, tarnis::Call& c) { return ranges_to_string(c[0], c[1]); });
    t.method("dump(self, file, /)", [](FastMachineImpl* self, tarnis::Call& c) { dump(self, c[0], c[1]); });
    t.method("dump_state(self, state, file)", [](FastMachineImpl*, tarnis::Call& c) { dump_state(c[0], c[1], c[2]); });
    t.method("dump_transitions(self, state, file)",
             [](FastMachineImpl* self, tarnis::Call& c) { dump_transitions(self, c[0], c[1], c[2]); });
}

}  // namespace tarnis::varnol::machines
