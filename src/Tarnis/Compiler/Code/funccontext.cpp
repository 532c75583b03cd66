// funccontext_property: writer attributes that read and write the same-named attribute of the writer's funcstate.
#include "records.h"
#include "writer.h"

namespace code {

namespace {

// Both pointers are null until bind_funccontext_property has run, so no property can be made
// before that.
const tarnis::FunctionSpec* get_spec = nullptr;  // made at load, shared by every property made
const tarnis::FunctionSpec* set_spec = nullptr;

object funccontext_property(handle func) {
    Module& m = tarnis::this_module();
    // One scope is the closure of both functions. The getter uses attribute_of and the setter uses
    // name, and both come from the __name__ of func, which is never called here.
    object scope = tarnis::new_object<FunccontextScope>(priv().funccontext_scope_type);
    auto* s = scope_of<FunccontextScope>(scope);
    s->name = tarnis::attr(func, S(strs::__name__));
    s->attribute_of = tarnis::call(tarnis::attr(priv().operator_, S(strs::attrgetter)), s->name);
    object get = tarnis::make_function(get_spec, m.name, m.dict, scope);
    object set = tarnis::make_function(set_spec, m.name, m.dict, scope);
    return tarnis::call(m.builtin("property"), get, set);
}

}  // namespace

void bind_funccontext_property(Module& m) {
    m.def_function("funccontext_property(func)", funccontext_property);
    // The funcstate is looked up at each access, so the property follows the writer when a
    // function scope is entered or left. Reading error_label on a writer gives the error_label of
    // its current funcstate.
    get_spec = m.make_spec("get(self)", "funccontext_property.<locals>.", [](Call& c) {
        auto* s = scope_of<FunccontextScope>(c.closure());
        return tarnis::call(s->attribute_of, tarnis::attr(c[0], S(strs::funcstate)));
    }, nullptr);
    set_spec = m.make_spec("set(self, value)", "funccontext_property.<locals>.", [](Call& c) {
        auto* s = scope_of<FunccontextScope>(c.closure());
        // Stores into the funcstate and leaves the writer without a value of its own, so nothing
        // can get out of step.
        tarnis::set_attr(tarnis::attr(c[0], S(strs::funcstate)), s->name, c[1]);
    }, nullptr);
}

// Must run after bind_funccontext_property, because it calls the module's global
// funccontext_property and needs the two specs made there.
void bind_funccontext_properties(Module& m) {
    static const char* const names[] = {"label_counter", "return_label", "error_label", "labels_used",
                                        "continue_label", "break_label", "return_from_error_cleanup_label",
                                        "yield_labels"};
    for (const char* name : names) {
        std::string signature = std::string(name) + "(self)";
        // The stub has an empty body because only its name matters: funccontext_property reads
        // that name to know which attribute to forward.
        const tarnis::FunctionSpec* spec = m.make_spec(signature.c_str(), "CCodeWriter.", [](Call&) {}, nullptr);
        object stub = tarnis::make_function(spec, m.name, m.dict);
        set_type_attr(priv().writer_type, name, stub);
        // Reads the stub back from the type's own dict rather than by attribute lookup, so what is
        // wrapped is the stored object itself. The property then replaces the stub under the same
        // name.
        object stored = tarnis::steal(PyObject_GetItem(tarnis::steal(PyType_GetDict(priv().writer_type)).ptr(),
                                                       py::str(name).ptr()));
        set_type_attr(priv().writer_type, name, tarnis::call(m.global(S(strs::funccontext_property)), stored));
    }
}

}  // namespace code
