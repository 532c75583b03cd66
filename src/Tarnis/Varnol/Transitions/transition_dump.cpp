// TransitionMap's debugging dumps: one line per range or special event, written to any object with write.
#include "Transitions/transitions_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::transitions {

using py::handle;
using py::object;

// Writes a transition map as text to an object with a write method. The walk covers the range list
// first and the special events second; each range's bounds become a readable key, and key and set
// then become one output line. The steps reach one another by attribute lookup on self, not by
// direct C++ calls.
void dump(handle self, handle file) {
    auto* map_obj = reinterpret_cast<MapImpl*>(self.ptr());
    object map = map_obj->map;
    if (map.is_none()) none_has_no_len();
    // Bounds sit at even indexes and sets at odd ones, so [a, S, b, T, c] yields (a, b, S) and
    // then (b, c, T).
    for (Py_ssize_t i = 0; i + 2 < PyList_GET_SIZE(map.ptr()); i += 2)
        self.attr(S(strs::dump_range))(list_item(map, i), list_item(map, i + 2), list_item(map, i + 1), file);
    object special = map_obj->special;
    if (special.is_none()) none_has_no("items");
    dict_for_each(special, [&](handle event, handle set) {
        if (!tarnis::truth(set)) return;
        bool named = tarnis::truth(event);
        self.attr(S(strs::dump_trans))(named ? event : S(strs::empty), set, file);
    });
}

void dump_range(handle self, handle code0, handle code1, handle set, handle file) {
    if (!tarnis::truth(set)) return;
    object lower = py::int_(-priv().maxint), upper = py::int_(priv().maxint);
    auto eq = [](handle a, handle b) { return tarnis::equal(a, b); };
    auto dump_char_of = [&](handle code) { return self.attr(S(strs::dump_char))(code); };
    object one = py::int_(1);
    object key;
    bool low = eq(code0, lower), high = eq(code1, upper);
    if (low && high) {
        key = tarnis::borrow(S(strs::any).ptr());
    } else if (low) {
        key = percent("< %s", dump_char_of(code1));
    } else if (high) {
        // code0 belongs to the range, so the text names the code just below it: a range starting
        // at 98 prints as > 'a'.
        key = percent("> %s", dump_char_of(tarnis::steal(PyNumber_Subtract(code0.ptr(), one.ptr()))));
    } else {
        // The upper bound is exclusive. Bounds 97 and 100 print as 'a'..'c', while 97 and 98 hold
        // one code and print as 'a'.
        object code1_less = tarnis::steal(PyNumber_Subtract(code1.ptr(), one.ptr()));
        if (eq(code0, code1_less)) {
            key = dump_char_of(code0);
        } else {
            object a = py::str(dump_char_of(code0)), b = py::str(dump_char_of(code1_less));
            key = tarnis::steal(PyUnicode_FromFormat("%U..%U", a.ptr(), b.ptr()));
        }
    }
    self.attr(S(strs::dump_trans))(key, set, file);
}

object dump_char(handle code) {
    object zero = py::int_(0), top = py::int_(255);
    // Only codes 0 to 255 are shown as a quoted character: 65 gives 'A', but 256 gives chr(256).
    if (tarnis::compare(zero, code, Py_LE) &&
        tarnis::compare(code, top, Py_LE)) {
        long c = PyLong_AsLong(code.ptr());
        if (c == -1 && PyErr_Occurred()) tarnis::throw_error();
        object ch = tarnis::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        return tarnis::steal(PyObject_Repr(ch.ptr()));
    }
    return percent("chr(%d)", code);
}

void dump_trans(handle self, handle key, handle set, handle file) {
    object set_text = py::str(self.attr(S(strs::dump_set))(set));
    object key_text = py::str(key);
    object line = tarnis::steal(PyUnicode_FromFormat("      %U --> %U\n", key_text.ptr(), set_text.ptr()));
    file.attr(S(strs::write))(line);
}

}  // namespace tarnis::varnol::transitions
