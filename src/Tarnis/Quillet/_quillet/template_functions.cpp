// Template functions (TemplateDef) and the objects a parent template sees as "self".
#include "quillet.h"

namespace quillet {

namespace {

// list(seq): always a new list.
py::list new_list(handle seq) { return py::reinterpret_steal<py::list>(tarnis::steal(PySequence_List(seq.ptr())).release()); }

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

object def_call(handle self, handle args, handle kw) {
    object values = by_name(priv().own_parse_signature, self, S(strs::_parse_signature), parse_arguments, args, kw);
    object own_ns = tarnis::attr(self, S(strs::_ns));
    // An exact dict's copy and update, without the method look-ups.
    object ns = PyDict_CheckExact(own_ns.ptr()) ? tarnis::steal(PyDict_Copy(own_ns.ptr()))
                                                : tarnis::call_method(own_ns, S(strs::copy));
    if (PyDict_CheckExact(ns.ptr()) && PyDict_CheckExact(values.ptr())) tarnis::check(PyDict_Update(ns.ptr(), values.ptr()));
    else tarnis::call_method(ns, S(strs::update), values);
    object bound_self = tarnis::attr(self, S(strs::_bound_self));
    if (!bound_self.is_none()) tarnis::check(PyObject_SetItem(ns.ptr(), S(strs::self).ptr(), bound_self.ptr()));
    py::list out;
    py::dict subdefs;
    call_interpret_codes(tarnis::attr(self, S(strs::_template)), tarnis::attr(self, S(strs::_body)), ns, out, subdefs);
    return tarnis::steal(PyUnicode_Join(mod().empty_str.ptr(), out.ptr()));
}

object def_get(handle self, handle obj, handle) {
    if (obj.is_none()) return py::reinterpret_borrow<object>(self);
    return call_kw(tarnis::attr(self, S(strs::__class__)),
                   {tarnis::attr(self, S(strs::_template)), tarnis::attr(self, S(strs::_func_name)),
                    tarnis::attr(self, S(strs::_func_signature)), tarnis::attr(self, S(strs::_body)),
                    tarnis::attr(self, S(strs::_ns)), tarnis::attr(self, S(strs::_pos))},
                   {{S(strs::bound_self), obj}});
}

object pop_front(py::list& list) {
    object first = item(list, 0);
    tarnis::check(PySequence_DelItem(list.ptr(), 0));
    return first;
}

object parse_arguments(handle self, handle args, handle kw) {
    PyObject* parts[4];
    object owner = tarnis::unpack_sequence(tarnis::attr(self, S(strs::_func_signature)), 4, parts);
    handle sig_args = parts[0], var_args = parts[1], var_kw = parts[2], defaults = parts[3];
    py::dict values, extra_kw;
    for (handle pair : tarnis::call_method(kw, S(strs::items))) {
        object name = item(pair, 0), value = item(pair, 1);
        bool named = tarnis::contains(sig_args, name);
        if (!tarnis::truth(var_kw) && !named) tarnis::raise(PyExc_TypeError, "%U", percent("Unexpected argument %s", name).ptr());
        tarnis::check(PyObject_SetItem(named ? values.ptr() : extra_kw.ptr(), name.ptr(), value.ptr()));
    }
    py::list positional = new_list(args);
    py::list free_names = new_list(sig_args);
    while (PyList_GET_SIZE(positional.ptr()) > 0) {
        while (PyList_GET_SIZE(free_names.ptr()) > 0 && tarnis::contains(values, item(free_names, 0))) pop_front(free_names);
        if (PyList_GET_SIZE(free_names.ptr()) > 0) {
            object name = pop_front(free_names);
            values[name] = pop_front(positional);
        } else if (tarnis::truth(var_args)) {
            values[var_args] = tarnis::steal(PyList_AsTuple(positional.ptr()));
            break;
        } else {
            py::list reprs;
            for (handle v : positional) reprs.append(tarnis::steal(PyObject_Repr(v.ptr())));
            object joined = tarnis::steal(PyUnicode_Join(S(strs::comma_blank).ptr(), reprs.ptr()));
            tarnis::raise(PyExc_TypeError, "%U", percent("Extra position arguments: %s", joined).ptr());
        }
    }
    object template_ = tarnis::attr(self, S(strs::_template));
    for (handle pair : tarnis::call_method(defaults, S(strs::items))) {
        object name = item(pair, 0), text = item(pair, 1);
        if (tarnis::contains(values, name)) continue;
        values[name] = tarnis::call_method(template_, S(strs::_eval), text, tarnis::attr(self, S(strs::_ns)),
                                           tarnis::attr(self, S(strs::_pos)));
    }
    for (handle name : free_names)
        if (!tarnis::contains(values, name))
            tarnis::raise(PyExc_TypeError, "%U", percent("Missing argument: %s", name).ptr());
    if (tarnis::truth(var_kw)) values[var_kw] = extra_kw;
    return values;
}

void bind_template_def(Module& m) {
    tarnis::ClassBuilder cb(m, "TemplateDef");
    cb.method("__init__(self, template, func_name, func_signature, body, ns, pos, bound_self=None)", init_def);
    cb.method("__repr__(self, /)", def_repr);
    cb.method("__str__(self, /)", [](handle self) { return tarnis::call(self); });
    cb.method("__call__(self, *args, **kw)", def_call);
    cb.method("__get__(self, obj, type=None)", def_get);
    cb.method("_parse_signature(self, args, kw)", parse_arguments);
    object cls = cb.create();
    priv().own_parse_signature.spec = tarnis::own_spec(reinterpret_cast<PyTypeObject*>(cls.ptr()), "_parse_signature");
}

void bind_template_object(Module& m) {
    tarnis::ClassBuilder cb(m, "TemplateObject");
    cb.method("__init__(self, name)", [](handle self, handle name) {
        tarnis::set_attr(self, S(strs::_TemplateObject__name), name);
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
    cb.method("__getattr__(self, attr)", [](handle self, handle attr) {
        object target = tarnis::attr(self, S(strs::_TemplateObjectGetter__template_obj));
        object value = tarnis::optional_attr(target, attr);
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
    bind_template_def(m);
    bind_template_object(m);
    bind_template_object_getter(m);
}

}  // namespace quillet
