// AbstractUtilityCode and UtilityCodeBase: the do-nothing operations, format_code (slot 0), the printable form,
// and deep copy by sharing.
#include "utility.h"

namespace code {

namespace {

const tarnis::FunctionSpec* spec_format_code = nullptr;

object format_code(handle code_string, handle replace_empty_lines) {
    if (!tarnis::truth(code_string)) return py::reinterpret_borrow<object>(code_string);
    object stripped = tarnis::call_method(code_string, S(strs::strip));
    object joined = tarnis::call(replace_empty_lines, S(strs::newline), stripped);
    return tarnis::steal(PyNumber_Add(joined.ptr(), S(strs::two_newlines).ptr()));
}

PyObject* format_code_slot(PyObject* self, PyObject* code_string, PyObject* replace_empty_lines) {
    return tarnis::boundary([&]() -> PyObject* {
        object found = tarnis::find_override(self, priv().utility_code_base_type, S(strs::format_code), spec_format_code);
        if (found) return tarnis::call(found, code_string, replace_empty_lines).release().ptr();
        return format_code(code_string, replace_empty_lines).release().ptr();
    });
}

PyObject* utility_code_repr(PyObject* self) {
    return tarnis::boundary([&]() -> PyObject* {
        return tarnis::traced("Tarnis.Compiler.Code.UtilityCodeBase.__repr__", [&] {
            object name = text_of(tarnis::attr(self, S(strs::name)));
            object cls = tarnis::attr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self))), S(strs::__name__));
            return join({S(strs::angle_open), cls, S(strs::open_paren), name, S(strs::paren_angle_close)});
        }).release().ptr();
    });
}

object nothing() { return py::none(); }

template <class T>
void add_nothing_methods(Module& m, PyTypeObject* type) {
    add_method<T>(m, type, "get_tree(self, **kwargs)", [](T*, Call&) { return nothing(); });
    add_method<T>(m, type, "get_shared_library_scope(self, **kwargs)", [](T*, Call&) { return nothing(); });
}

}  // namespace

UtilityCodeBaseVTable utility_code_base_vtable{&format_code_slot};

object& replace_empty_lines_default() {
    static object* sub = new object;
    return *sub;
}

object format_code_through_table(handle self, handle code_string) {
    return tarnis::steal(format_code_slot(self.ptr(), code_string.ptr(), replace_empty_lines_default().ptr()));
}

object item_or_null(handle mapping, handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return py::reinterpret_borrow<object>(found);
        if (PyErr_Occurred()) tarnis::throw_error();
        return {};
    }
    PyObject* found = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (found) return tarnis::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) tarnis::throw_error();
    PyErr_Clear();
    return {};
}

void create_base_types(Module& m) {
    Private& p = priv();
    {
        tarnis::TypeBuilder<AbstractUtilityCodeObject> t(m, "AbstractUtilityCode");
        t.subclassable().untracked();
        p.abstract_utility_code_type = t.create();
    }
    tarnis::TypeBuilder<UtilityCodeBaseObject> t(m, "UtilityCodeBase", utility_format_doc());
    t.subclassable().untracked().base(p.abstract_utility_code_type);
    t.slot(Py_tp_repr, reinterpret_cast<void*>(&utility_code_repr));
    t.vtable(&utility_code_base_vtable);
    p.utility_code_base_type = t.create();
}

void bind_abstract_members(Module& m) {
    using A = AbstractUtilityCodeObject;
    PyTypeObject* type = priv().abstract_utility_code_type;
    set_type_attr(type, "requires", py::none());
    add_method<A>(m, type, "put_code(self, globalstate: \"'GlobalState'\", used_by=None)", [](A*, Call&) {});
    add_nothing_methods<A>(m, type);
    add_method<A>(m, type, "warn_for_subinterpreters(self, pos)", [](A*, Call&) {});
}

void bind_base_members(Module& m) {
    using B = UtilityCodeBaseObject;
    PyTypeObject* type = priv().utility_code_base_type;
    set_type_attr(type, "is_tarnis_utility", py::bool_(false));
    bind_file_parser(m);
    bind_loading(m);
    // format_code's default is the substitution of the pattern compiled once here.
    object empty_lines = tarnis::call_method(priv().re, S(strs::compile), S(strs::empty_lines_pattern));
    replace_empty_lines_default() = tarnis::attr(empty_lines, S(strs::sub));
    m.set(S(strs::_replace_empty_lines), replace_empty_lines_default());
    spec_format_code = add_method<B>(m, type, "format_code(self, code_string, replace_empty_lines=_replace_empty_lines)",
                                     [](B*, Call& c) { return format_code(c[1], c[2]); });
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_replace_empty_lines).ptr()));
    object format_code_function = tarnis::steal(
        PyObject_GetItem(tarnis::steal(PyType_GetDict(type)).ptr(), S(strs::format_code).ptr()));
    tarnis::set_attr(format_code_function, S(strs::__doc__), S(strs::format_code_doc));
    add_nothing_methods<B>(m, type);
    add_method<B>(m, type, "__deepcopy__(self, memodict=None)",
                  [](B* self, Call&) { return py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(self)); });
}

}  // namespace code

namespace code {

const char* utility_format_doc() {
    return "\n    Support for loading utility code from a file.\n\n"
           "    Code sections in the file can be specified as follows:\n\n"
           "        ##### MyUtility.proto #####\n\n"
           "        [proto declarations]\n\n"
           "        ##### MyUtility.init #####\n\n"
           "        [code run at module initialization]\n\n"
           "        ##### MyUtility #####\n"
           "        #@requires: MyOtherUtility\n"
           "        #@substitute: naming\n\n"
           "        [definitions]\n\n"
           "        ##### MyUtility #####\n"
           "        #@substitute: quillet\n\n"
           "        [requires quillet substitution, without any template context]\n\n"
           "    The last form is for utilities that need no template context from outside: no context\n"
           "    can be given there, and the tag is needed only when the utility is required from code\n"
           "    without template substitution.\n\n"
           "    For utility code written in the compiler's own language (TarnisUtilityCode) that does\n"
           "    not use the @cname decorator, the keyword argument 'name' must be given for the name\n"
           "    mangling of its entries.\n\n"
           "    One can use between 5 and 30 comment characters on either side of a title.\n    ";
}

}  // namespace code
