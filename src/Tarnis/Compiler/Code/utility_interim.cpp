// The utility-code types in their final place, with an interim loader that reads no file, and sub_quillet.
#include "writer.h"

namespace code {

namespace {

struct AbstractUtilityCodeObject : tarnis::ObjectBase {};
struct UtilityCodeBaseObject : AbstractUtilityCodeObject {};

// The C method table of UtilityCodeBase; the tables of its subclasses begin with the same slot.
struct UtilityCodeBaseVTable {
    // A new reference, or null with the error set.
    PyObject* (*format_code)(PyObject* self, PyObject* code_string, PyObject* replace_empty_lines);
};

const tarnis::FunctionSpec* spec_format_code = nullptr;

object str_of(const char* text) { return tarnis::steal(PyUnicode_FromString(text)); }

object format_code(handle code_string, handle replace_empty_lines) {
    if (!tarnis::truth(code_string)) return py::reinterpret_borrow<object>(code_string);
    object stripped = tarnis::steal(PyObject_CallMethod(code_string.ptr(), "strip", nullptr));
    object joined = tarnis::call(replace_empty_lines, S(strs::newline), stripped);
    return tarnis::steal(PyNumber_Add(joined.ptr(), str_of("\n\n").ptr()));
}

// Slot 0: an interpreter-level override of format_code receives the call too.
PyObject* format_code_slot(PyObject* self, PyObject* code_string, PyObject* replace_empty_lines) {
    return tarnis::boundary([&]() -> PyObject* {
        object name = tarnis::steal(PyUnicode_InternFromString("format_code"));
        object found = tarnis::find_override(self, priv().utility_code_base_type, name, spec_format_code);
        if (found) return tarnis::call(found, code_string, replace_empty_lines).release().ptr();
        return format_code(code_string, replace_empty_lines).release().ptr();
    });
}

UtilityCodeBaseVTable utility_code_base_vtable{&format_code_slot};

PyObject* utility_code_repr(PyObject* self) {
    return tarnis::boundary([&]() -> PyObject* {
        object name = text_of(tarnis::steal(PyObject_GetAttrString(self, "name")));
        object cls = tarnis::attr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self))), S(strs::__name__));
        return join({str_of("<"), cls, S(strs::open_paren), name, str_of(")>")}).release().ptr();
    });
}

// get_tree and get_shared_library_scope: keyword arguments only, none of them used.
object nothing_for_keywords(Call&) { return py::none(); }
struct UtilityCodeObject : UtilityCodeBaseObject {
    object proto, impl, init, cleanup, requires_, name, file;
};

void init(UtilityCodeObject* self, Call& c) {
    self->proto = py::reinterpret_borrow<object>(c[1]);
    self->impl = py::reinterpret_borrow<object>(c[2]);
    self->init = py::reinterpret_borrow<object>(c[3]);
    self->cleanup = py::reinterpret_borrow<object>(c[4]);
    self->requires_ = py::reinterpret_borrow<object>(c[5]);
    self->name = py::reinterpret_borrow<object>(c[6]);
    self->file = py::reinterpret_borrow<object>(c[7]);
}

// A placeholder for the named section of the named file: an instance of cls that carries both names.
object load(handle cls, handle util_code_name, handle from_file) {
    object utility = tarnis::call(cls);
    tarnis::set_attr(utility, S(strs::name), util_code_name);
    tarnis::set_attr(utility, S(strs::file), from_file);
    return utility;
}

object load_cached(handle cls, handle utility_code_name, handle from_file) {
    object key = py::make_tuple(utility_code_name, from_file, cls);
    object& cache = priv().utility_load_cache;
    PyObject* found = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<object>(found);
    if (PyErr_Occurred()) tarnis::throw_error();
    object utility = tarnis::call_method(cls, S(strs::load), utility_code_name, from_file);
    tarnis::check(PyDict_SetItem(cache.ptr(), key.ptr(), utility.ptr()));
    return utility;
}

object sub_quillet(Call& c) {
    handle s = c[0], context = c[1], file = c[2], cache = c[4];
    object name = py::reinterpret_borrow<object>(c[3]);
    if (!tarnis::truth(s)) return py::none();
    if (tarnis::truth(file)) name = join({text_of(file), S(strs::colon), text_of(name)});
    if (tarnis::truth(name)) tarnis::check(PyObject_SetItem(context.ptr(), S(strs::__name).ptr(), name.ptr()));
    object tmpl;
    PyObject* found = PyObject_GetItem(cache.ptr(), s.ptr());
    if (found) {
        tmpl = tarnis::steal(found);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) tarnis::throw_error();
        PyErr_Clear();
        object quillet = tarnis::steal(PyImport_ImportModule("Tarnis.Quillet"));
        object Template = import_from(quillet, S(strs::Template));
        tmpl = object(Template(s, py::arg("name") = name));
        tarnis::check(PyObject_SetItem(cache.ptr(), s.ptr(), tmpl.ptr()));
    }
    return tarnis::call_method(tmpl, S(strs::substitute), context);
}

}  // namespace

void create_utility_code_types(Module& m) {
    Private& p = priv();
    {
        tarnis::TypeBuilder<AbstractUtilityCodeObject> t(m, "AbstractUtilityCode");
        t.subclassable();
        t.method("put_code(self, globalstate: 'GlobalState', used_by=None)", [](AbstractUtilityCodeObject*, Call&) {});
        t.method("get_tree(self, **kwargs)", [](AbstractUtilityCodeObject*, Call& c) { return nothing_for_keywords(c); });
        t.method("get_shared_library_scope(self, **kwargs)",
                 [](AbstractUtilityCodeObject*, Call& c) { return nothing_for_keywords(c); });
        t.method("warn_for_subinterpreters(self, pos)", [](AbstractUtilityCodeObject*, Call&) {});
        p.abstract_utility_code_type = t.create();
        set_type_attr(p.abstract_utility_code_type, "requires", py::none());
    }
    {
        tarnis::TypeBuilder<UtilityCodeBaseObject> t(m, "UtilityCodeBase");
        t.subclassable().base(p.abstract_utility_code_type);
        t.slot(Py_tp_repr, reinterpret_cast<void*>(&utility_code_repr));
        t.method("__deepcopy__(self, memodict=None)",
                 [](UtilityCodeBaseObject* self, Call&) { return py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(self)); });
        t.method("get_tree(self, **kwargs)", [](UtilityCodeBaseObject*, Call& c) { return nothing_for_keywords(c); });
        t.method("get_shared_library_scope(self, **kwargs)",
                 [](UtilityCodeBaseObject*, Call& c) { return nothing_for_keywords(c); });
        t.vtable(&utility_code_base_vtable);
        p.utility_code_base_type = t.create();
        set_type_attr(p.utility_code_base_type, "is_tarnis_utility", py::bool_(false));
    }
    using U = UtilityCodeObject;
    tarnis::TypeBuilder<U> t(m, "UtilityCode");
    t.subclassable()
        .base(p.utility_code_base_type)
        .gc_fields(&U::proto, &U::impl, &U::init, &U::cleanup, &U::requires_, &U::name, &U::file)
        .field("proto", &U::proto)
        .field("impl", &U::impl)
        .field("init", &U::init)
        .field("cleanup", &U::cleanup)
        .field("requires", &U::requires_)
        .field("name", &U::name)
        .field("file", &U::file)
        .init("__init__(self, proto=None, impl=None, init=None, cleanup=None, requires=None, name=None, file=None)",
              init);
    p.utility_code_type = t.create();
}

void bind_interim_utility_code(Module& m) {
    Private& p = priv();
    // format_code's default is the substitution of the pattern compiled once here.
    object empty_lines = tarnis::steal(PyObject_CallMethod(p.re.ptr(), "compile", "s", "\n\n+"));
    m.set("_replace_empty_lines", tarnis::steal(PyObject_GetAttrString(empty_lines.ptr(), "sub")));
    spec_format_code = add_method<UtilityCodeBaseObject>(
        m, p.utility_code_base_type, "format_code(self, code_string, replace_empty_lines=_replace_empty_lines)",
        [](UtilityCodeBaseObject*, Call& c) { return format_code(c[1], c[2]); });
    tarnis::check(PyDict_DelItemString(m.dict.ptr(), "_replace_empty_lines"));
    p.utility_load_cache = py::dict();
    PyTypeObject* base = p.utility_code_base_type;
    for (auto [signature, impl] : {std::pair{"load(cls, util_code_name, from_file, **kwargs)",
                                             +[](Call& c) { return load(c[0], c[1], c[2]); }},
                                   std::pair{"load_cached(cls, utility_code_name, from_file)",
                                             +[](Call& c) { return load_cached(c[0], c[1], c[2]); }}}) {
        const tarnis::FunctionSpec* spec = m.make_spec(signature, "UtilityCodeBase.", impl, nullptr);
        object f = tarnis::make_function(spec, m.name, m.dict);
        set_type_attr(base, spec->sig.name.c_str(), tarnis::steal(PyClassMethod_New(f.ptr())));
    }
}

void bind_sub_quillet(Module& m) {
    // The template cache is made once; the default is evaluated from this temporary global.
    priv().quillet_cache = py::dict();
    m.set(S(strs::_sub_quillet_cache), priv().quillet_cache);
    m.def_function("sub_quillet(s, context, file=None, name=None, __cache=_sub_quillet_cache)", sub_quillet);
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_sub_quillet_cache).ptr()));
}

}  // namespace code
