// funccontext_property: writer attributes that read and write the same-named attribute of the writer's funcstate.
#include "records.h"
#include "writer.h"

namespace code {

namespace {

object funccontext_property(handle func) {
    Module& m = tarnis::this_module();
    object scope = tarnis::new_object<FunccontextScope>(priv().funccontext_scope_type);
    auto* s = scope_of<FunccontextScope>(scope);
    s->name = tarnis::attr(func, S(strs::__name__));
    s->attribute_of = tarnis::call(tarnis::attr(priv().operator_, S(strs::attrgetter)), s->name);
    object get = m.function("get(self)", "funccontext_property.<locals>.", [](Call& c) {
        auto* s = scope_of<FunccontextScope>(c.closure());
        return tarnis::call(s->attribute_of, tarnis::attr(c[0], S(strs::funcstate)));
    }, nullptr, scope);
    object set = m.function("set(self, value)", "funccontext_property.<locals>.", [](Call& c) {
        auto* s = scope_of<FunccontextScope>(c.closure());
        tarnis::set_attr(tarnis::attr(c[0], S(strs::funcstate)), s->name, c[1]);
    }, nullptr, scope);
    return tarnis::call(m.builtin("property"), get, set);
}

}  // namespace

void bind_funccontext_property(Module& m) {
    m.def_function("funccontext_property(func)", funccontext_property);
}

void bind_funccontext_properties(Module& m) {
    static const char* const names[] = {"label_counter", "return_label", "error_label", "labels_used",
                                        "continue_label", "break_label", "return_from_error_cleanup_label",
                                        "yield_labels"};
    for (const char* name : names) {
        std::string signature = std::string(name) + "(self)";
        const tarnis::FunctionSpec* spec = m.make_spec(signature.c_str(), "CCodeWriter.", [](Call&) {}, nullptr);
        object stub = tarnis::make_function(spec, m.name, m.dict);
        set_type_attr(priv().writer_type, name, stub);
        object stored = tarnis::steal(PyObject_GetItem(tarnis::steal(PyType_GetDict(priv().writer_type)).ptr(),
                                                       py::str(name).ptr()));
        set_type_attr(priv().writer_type, name, tarnis::call(m.global(S(strs::funccontext_property)), stored));
    }
}

}  // namespace code
