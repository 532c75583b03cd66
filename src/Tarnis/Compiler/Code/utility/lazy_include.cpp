// LazyUtilityCode (utility code made by a callback once the root writer exists) and IncludeCode
// (include lines and verbatim C text with their placements).
#include "utility.h"

#include "tarnis/classes.h"

namespace code {

namespace {

// The real utility does not exist until this runs: the stored callback builds it from
// globalstate's rootwriter, and use_utility_code then receives it in place of this object. Nothing
// is kept on self, so a second put_code calls the callback again.
object lazy_put_code(Call& c) {
    handle self = c[0], globalstate = c[1], used_by = c[2];
    object utility = tarnis::call(tarnis::attr(self, S(strs::callback)), tarnis::attr(globalstate, S(strs::rootwriter)));
    object use = tarnis::attr(globalstate, S(strs::use_utility_code));
    py::dict keywords;
    // used_by goes by keyword even when it is None, so use_utility_code must accept that name.
    keywords[S(strs::used_by)] = used_by;
    object positional = py::make_tuple(utility);
    tarnis::steal(PyObject_Call(use.ptr(), positional.ptr(), keywords.ptr()));
    return py::none();
}

bool is_text(handle v, handle text) { return tarnis::equal(v, text); }

// Every entry, of IncludeCode or of a class derived from it, takes its order number from
// IncludeCode's one counter, so no two entries share a number and no merge replaces
// another entry's verbatim text.
object include_init(handle class_cell, Call& c) {
    handle self = c[0], include = c[1], verbatim = c[2];
    object include_code = tarnis::steal(PyCell_Get(class_cell.ptr()));
    // The counter starts at 1, which leaves key 0 of pieces free for the include line. The first
    // entry takes order 1 and moves the counter to 2.
    object order = tarnis::attr(include_code, S(strs::counter));
    tarnis::set_attr(include_code, S(strs::counter), tarnis::steal(PyNumber_Add(order.ptr(), py::int_(1).ptr())));
    tarnis::set_attr(self, S(strs::order), order);
    py::dict pieces;
    tarnis::set_attr(self, S(strs::pieces), pieces);
    bool late = tarnis::truth(c[3]);
    // An empty or None include adds no piece 0, and this test also keeps the first and last
    // character look-ups off an empty string.
    if (tarnis::truth(include)) {
        object first = tarnis::steal(PySequence_GetItem(include.ptr(), 0));
        object last = tarnis::steal(PySequence_GetItem(include.ptr(), -1));
        if (is_text(first, S(strs::angle_open)) && is_text(last, S(strs::angle_close))) {
            pieces[py::int_(0)] = tarnis::call_method(S(strs::include_format), S(strs::format), include);
            // An include in angle brackets is never late, whatever the caller passed.
            late = false;
        } else {
            pieces[py::int_(0)] = tarnis::call_method(S(strs::include_quoted_format), S(strs::format), include);
        }
    }
    if (tarnis::truth(verbatim)) tarnis::check(PyObject_SetItem(pieces.ptr(), order.ptr(), verbatim.ptr()));
    // initial wins over late. With the defaults, a quoted include gets LATE (2) and an
    // angle-bracket one EARLY (1); with initial=True both get INITIAL (0).
    handle placement = tarnis::truth(c[4]) ? S(strs::INITIAL) : late ? S(strs::LATE) : S(strs::EARLY);
    tarnis::set_attr(self, S(strs::location), tarnis::attr(self, placement));
    return py::none();
}

// The first entry under a key is stored itself, not a copy, so later merges change that same
// object. The entry merged into it stays as it was and is not stored.
object include_dict_update(Call& c) {
    handle self = c[0], d = c[1], key = c[2];
    if (!tarnis::contains(d, key)) {
        tarnis::check(PyObject_SetItem(d.ptr(), key.ptr(), self.ptr()));
        return py::none();
    }
    object other = tarnis::steal(PyObject_GetItem(d.ptr(), key.ptr()));
    object mine = tarnis::attr(self, S(strs::location));
    object theirs = tarnis::attr(other, S(strs::location));
    // The smaller number is the earlier placement and wins: EARLY (1) merged with LATE (2) gives 1
    // in either order.
    tarnis::set_attr(other, S(strs::location), tarnis::compare(mine, theirs, Py_LT) ? mine : theirs);
    // Key 0 is overwritten by the newcomer's include line, while verbatim pieces add up: orders 3
    // and 5 merge to keys 0, 3 and 5. The stored entry keeps its own order, and so its sortkey.
    tarnis::call_method(tarnis::attr(other, S(strs::pieces)), S(strs::update), tarnis::attr(self, S(strs::pieces)));
    return py::none();
}

object include_mainpiece(Call& c) {
    return tarnis::call_method(tarnis::attr(c[0], S(strs::pieces)), S(strs::get), py::int_(0));
}

object include_write(Call& c) {
    object pieces = tarnis::attr(c[0], S(strs::pieces));
    // Sorting the keys puts the include line (0) first and then verbatim text by order of
    // creation, whatever order the merges ran in.
    object keys = tarnis::steal(PySequence_List(pieces.ptr()));
    tarnis::check(PyList_Sort(keys.ptr()));
    for (handle key : keys) {
        object piece = tarnis::steal(PyObject_GetItem(pieces.ptr(), key.ptr()));
        tarnis::call_method(c[1], S(strs::putln), piece);
    }
    return py::none();
}

}  // namespace

// Body step 14.
void create_include_code_class(Module& m) {
    tarnis::ClassBuilder cb(m, "IncludeCode", py::tuple(),
                            "\n    An include file and/or verbatim C code to be included in the\n"
                            "    generated sources.\n    ");
    // dict_update compares these placements with less-than, so their numeric order must follow the
    // order of placement.
    cb.attr("INITIAL", py::int_(0)).attr("EARLY", py::int_(1)).attr("LATE", py::int_(2)).attr("counter", py::int_(1));
    handle cell = cb.class_cell();
    cb.method("__init__(self, include=None, verbatim=None, late=True, initial=False)",
              [cell](Call& c) { return include_init(cell, c); });
    cb.method("dict_update(self, d, key)", include_dict_update,
              "Insert into dict, merge with the entry already under key.");
    cb.method("sortkey(self)", [](Call& c) { return tarnis::attr(c[0], S(strs::order)); });
    cb.method("mainpiece(self)", include_mainpiece,
              "Return the main piece of C code, the include line, or None when there is none.");
    cb.method("write(self, code)", include_write);
    cb.create();
}

// Body step 24.
void create_lazy_utility_code_class(Module& m) {
    // The base type is read here, so it must be set before this step runs.
    tarnis::ClassBuilder cb(m, "LazyUtilityCode",
                            py::make_tuple(handle(reinterpret_cast<PyObject*>(priv().utility_code_base_type))),
                            "\n    Utility code that calls a callback with the root code writer when\n"
                            "    available. Useful when you only have 'env' but not 'code'.\n    ");
    // With requires set to None on the class, code that walks requirements, such as prepend in
    // loading.cpp, finds none here.
    cb.attr("__name__", S(strs::lazy_name)).attr("requires", py::none());
    cb.method("__init__(self, callback)", [](Call& c) {
        tarnis::set_attr(c[0], S(strs::callback), c[1]);
        return py::none();
    });
    cb.method("put_code(self, globalstate, used_by=None)", lazy_put_code);
    cb.create();
}

}  // namespace code
