// Template functions (TemplateDef) and the objects a parent template sees as "self".
#include "quillet.h"

namespace quillet {

namespace {

// list(seq): always a new list.
py::list new_list(handle seq) { return py::reinterpret_steal<py::list>(tarnis::steal(PySequence_List(seq.ptr())).release()); }

// Stores the arguments in the order of the __init__ signature in bind_template_def. The namespace
// is kept by reference and not copied, so later changes to it are seen by calls. A bound_self of
// None marks an unbound function.
void init_def(Call& c) {
    handle self = c[0];
    tarnis::set_attr(self, S(strs::_template), c[1]);
    tarnis::set_attr(self, S(strs::_func_name), c[2]);
    tarnis::set_attr(self, S(strs::_func_signature), c[3]);
    tarnis::set_attr(self, S(strs::_body), c[4]);
    tarnis::set_attr(self, S(strs::_ns), c[5]);
    tarnis::set_attr(self, S(strs::_pos), c[6]);
    tarnis::set_attr(self, S(strs::_bound_self), c[7]);
}

object def_repr(handle self) {
    object template_name = tarnis::attr(tarnis::attr(self, S(strs::_template)), S(strs::name));
    return percent("<quillet function %s(%s) at %s:%s>",
                   tuple_of({tarnis::attr(self, S(strs::_func_name)), tarnis::attr(self, S(strs::_func_signature)),
                             template_name, tarnis::attr(self, S(strs::_pos))}));
}

object parse_arguments(handle self, handle args, handle kw);

// Runs the body in a copy of the definition's namespace with the arguments laid over it, and
// returns the collected pieces as one string.
object def_call(handle self, handle args, handle kw) {
    Private& p = priv();
    // The lookup by name gives a subclass's _parse_signature its turn; parse_arguments is the
    // version that runs otherwise.
    object values = by_name(p.own_parse_signature, self, S(strs::_parse_signature), parse_arguments, args, kw);
    object own_ns = tarnis::cached_attr(p.def_ns_read, self, S(strs::_ns));
    // An exact dict's copy and update, without the method look-ups.
    object ns = PyDict_CheckExact(own_ns.ptr()) ? tarnis::steal(PyDict_Copy(own_ns.ptr()))
                                                : tarnis::call_method(own_ns, S(strs::copy));
    // Arguments hide namespace entries of the same name. They go into the copy, so a call leaves
    // the definition's namespace without them.
    if (PyDict_CheckExact(ns.ptr()) && PyDict_CheckExact(values.ptr())) tarnis::check(PyDict_Update(ns.ptr(), values.ptr()));
    else tarnis::call_method(ns, S(strs::update), values);
    object bound_self = tarnis::cached_attr(p.def_bound_self_read, self, S(strs::_bound_self));
    // Written last, so the bound object also replaces an argument named self.
    if (!bound_self.is_none()) tarnis::check(PyObject_SetItem(ns.ptr(), S(strs::self).ptr(), bound_self.ptr()));
    py::list out;
    // Definitions made inside the body are gathered here and dropped when the call ends.
    py::dict subdefs;
    call_interpret_codes(tarnis::cached_attr(p.def_template_read, self, S(strs::_template)),
                         tarnis::cached_attr(p.def_body_read, self, S(strs::_body)), ns, out, subdefs);
    return tarnis::steal(PyUnicode_Join(mod().empty_str.ptr(), out.ptr()));
}

// Part of the descriptor protocol: access through a class passes None and gives the function
// itself. Access through an object builds a new function of the same class with that object as
// bound_self, so one definition can be bound to several objects without being changed.
object def_get(handle self, handle obj, handle) {
    if (obj.is_none()) return py::reinterpret_borrow<object>(self);
    return call_kw(tarnis::attr(self, S(strs::__class__)),
                   {tarnis::attr(self, S(strs::_template)), tarnis::attr(self, S(strs::_func_name)),
                    tarnis::attr(self, S(strs::_func_signature)), tarnis::attr(self, S(strs::_body)),
                    tarnis::attr(self, S(strs::_ns)), tarnis::attr(self, S(strs::_pos))},
                   {{S(strs::bound_self), obj}});
}

// Calls f(key, value) for each pair of mapping.items(): an exact dict's pairs from a snapshot of
// its items, any other mapping's as its items() iteration yields them.
template <class F>
void each_item(handle mapping, F&& f) {
    if (PyDict_CheckExact(mapping.ptr())) {
        // The list is separate from the dict, so a callback that runs template code may change the
        // mapping without upsetting the loop.
        object items = tarnis::steal(PyDict_Items(mapping.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            handle pair = PyList_GET_ITEM(items.ptr(), i);
            // The callback gets owned references, which keep key and value alive while it runs.
            f(tarnis::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), tarnis::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
        }
        return;
    }
    for (handle pair : tarnis::call_method(mapping, S(strs::items))) f(item(pair, 0), item(pair, 1));
}

void put(handle mapping, handle key, handle value) {
    tarnis::check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}

// Maps a call to names in a fixed order: keywords, positional values, defaults, the check for
// missing names, and the double-star dictionary. Later steps depend on what earlier ones have put
// into values.
object parse_arguments(handle self, handle args, handle kw) {
    Private& p = priv();
    PyObject* parts[4];
    // The four parts come in the order that parse_signature returns them.
    object owner = tarnis::unpack_sequence(tarnis::cached_attr(p.def_signature_read, self, S(strs::_func_signature)), 4, parts);
    handle sig_args = parts[0], var_args = parts[1], var_kw = parts[2], defaults = parts[3];
    py::dict values, extra_kw;
    each_item(kw, [&](object name, object value) {
        bool named = tarnis::contains(sig_args, name);
        // The finished message is passed through "%U", so a percent sign in an argument name is
        // not read as a format.
        if (!tarnis::truth(var_kw) && !named) tarnis::raise(PyExc_TypeError, "%U", percent("Unexpected argument %s", name).ptr());
        // Keywords that match no parameter are set aside for the double-star name instead of
        // mixing with the real parameters.
        put(named ? values : extra_kw, name, value);
    });
    // Positional values fill the parameter names not given by keyword, in order; the lists are
    // walked by index (`next_value`, `next_name`) instead of being emptied from the front.
    py::list positional = new_list(args);
    py::list free_names = new_list(sig_args);
    Py_ssize_t next_value = 0, next_name = 0;
    // For parameters a, b, c and the call f(1, 2, b=5), values starts as {b: 5}. The 1 goes to a,
    // b is skipped because it is already there, and the 2 goes to c.
    while (next_value < PyList_GET_SIZE(positional.ptr())) {
        while (next_name < PyList_GET_SIZE(free_names.ptr()) && tarnis::contains(values, item(free_names, next_name)))
            ++next_name;
        if (next_name < PyList_GET_SIZE(free_names.ptr())) {
            object name = item(free_names, next_name++);
            put(values, name, item(positional, next_value++));
        } else if (tarnis::truth(var_args)) {
            // All values left over go into one tuple, so the loop can end at once.
            put(values, var_args, tarnis::steal(PySequence_Tuple(slice(positional, next_value).ptr())));
            break;
        } else {
            // No parameter is left to take the surplus values, so the error lists their reprs.
            py::list reprs;
            for (handle v : slice(positional, next_value)) reprs.append(tarnis::steal(PyObject_Repr(v.ptr())));
            object joined = tarnis::steal(PyUnicode_Join(S(strs::comma_blank).ptr(), reprs.ptr()));
            tarnis::raise(PyExc_TypeError, "%U", percent("Extra position arguments: %s", joined).ptr());
        }
    }
    object template_ = tarnis::cached_attr(p.def_defaults_template_read, self, S(strs::_template));
    // A default is evaluated anew for a call that leaves its name out, so a list written as a
    // default is not shared between calls. It is evaluated in the definition's namespace and not
    // in values, which means it cannot refer to the call's other arguments.
    each_item(defaults, [&](object name, object text) {
        if (tarnis::contains(values, name)) return;
        object ns = tarnis::cached_attr(p.def_defaults_ns_read, self, S(strs::_ns));
        put(values, name, call_eval(template_, text, ns, tarnis::cached_attr(p.def_pos_read, self, S(strs::_pos))));
    });
    // Names before next_name were filled or found in values above, so the check starts there. It
    // must follow the defaults, which may have supplied the remaining ones.
    for (Py_ssize_t i = next_name; i < PyList_GET_SIZE(free_names.ptr()); ++i) {
        object name = item(free_names, i);
        if (!tarnis::contains(values, name)) tarnis::raise(PyExc_TypeError, "%U", percent("Missing argument: %s", name).ptr());
    }
    // The double-star name is set even when no extra keywords came, and then holds an empty dict.
    if (tarnis::truth(var_kw)) put(values, var_kw, extra_kw);
    return values;
}

void bind_template_def(Module& m) {
    tarnis::ClassBuilder cb(m, "TemplateDef");
    cb.method("__init__(self, template, func_name, func_signature, body, ns, pos, bound_self=None)", init_def);
    cb.method("__repr__(self, /)", def_repr);
    // Turning the function into text calls it without arguments, so one with required parameters
    // raises TypeError here.
    cb.method("__str__(self, /)", [](handle self) { return tarnis::call(self); });
    cb.method("__call__(self, *args, **kw)", def_call);
    cb.method("__get__(self, obj, type=None)", def_get);
    cb.method("_parse_signature(self, args, kw)", parse_arguments);
    object cls = cb.create();
    tarnis::bind_own(priv().own_parse_signature, reinterpret_cast<PyTypeObject*>(cls.ptr()), "_parse_signature");
}

void bind_template_object(Module& m) {
    tarnis::ClassBuilder cb(m, "TemplateObject");
    cb.method("__init__(self, name)", [](handle self, handle name) {
        // Python's private-name mangling does not happen in C++, so the mangled attribute name is
        // written out in full.
        tarnis::set_attr(self, S(strs::_TemplateObject__name), name);
        // The getter offers a forgiving lookup: a missing definition raises AttributeError on the
        // object itself but gives Empty through get. The object and its getter refer to each
        // other, so freeing them is left to the cycle collector.
        tarnis::set_attr(self, S(strs::get), global(S(strs::TemplateObjectGetter))(self));
    });
    cb.method("__repr__(self, /)", [](handle self) {
        object class_name = tarnis::attr(tarnis::attr(self, S(strs::__class__)), S(strs::__name__));
        return percent("<%s %s>", tuple_of({class_name, tarnis::attr(self, S(strs::_TemplateObject__name))}));
    });
    cb.create();
}

void bind_template_object_getter(Module& m) {
    tarnis::ClassBuilder cb(m, "TemplateObjectGetter");
    cb.method("__init__(self, template_obj)", [](handle self, handle template_obj) {
        tarnis::set_attr(self, S(strs::_TemplateObjectGetter__template_obj), template_obj);
    });
    // Python calls this after normal lookup has failed, so the stored template object is found
    // directly and does not pass through here.
    cb.method("__getattr__(self, attr)", [](handle self, handle attr) {
        object target = tarnis::attr(self, S(strs::_TemplateObjectGetter__template_obj));
        object value = tarnis::optional_attr(target, attr);
        // A null value means that the attribute is absent; an attribute that exists but is None or
        // false is returned as it is.
        return value ? value : global(S(strs::Empty));
    });
    cb.method("__repr__(self, /)", [](handle self) {
        object class_name = tarnis::attr(tarnis::attr(self, S(strs::__class__)), S(strs::__name__));
        return percent("<%s around %r>",
                       tuple_of({class_name, tarnis::attr(self, S(strs::_TemplateObjectGetter__template_obj))}));
    });
    cb.create();
}

}  // namespace

void bind_template_functions(Module& m) {
    // The order of the three calls is free, because TemplateObject looks up its getter by name
    // when an instance is made.
    bind_template_def(m);
    bind_template_object(m);
    bind_template_object_getter(m);
}

}  // namespace quillet
