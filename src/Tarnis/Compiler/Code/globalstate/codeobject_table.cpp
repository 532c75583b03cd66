// GlobalState: the function that creates a module's code objects from compact descriptors, the descriptor type
// with bit-field widths fitted to the module, and the module-state array of the code objects.
#include "globalstate.h"

#include <string>

namespace code::globalstate {

namespace {

// Every code-object flag of the interpreter up to 3.14 (CO_HAS_DOCSTRING 0x4000000, CO_METHOD 0x8000000).
constexpr unsigned long long max_flags = 0x0FFFFFFF;

object from_text(const std::string& s) { return tarnis::steal(PyUnicode_FromStringAndSize(s.data(), s.size())); }

int bit_length(unsigned long long v) {
    int n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

// The largest of the values seen, starting at 1; Python integers of any size.
struct Maximum {
    object value = py::int_(1);
    void offer(handle candidate) {
        if (tarnis::compare(candidate, value, Py_GT)) value = tarnis::borrow(candidate.ptr());
    }
    std::string width() const { return std::to_string(ssize_of(tarnis::call_method(value, S(strs::bit_length)))); }
};

object difference(handle a, handle b) { return tarnis::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

void generate_codeobject_constants(handle self) {
    mark_written(self, "code objects");
    object w = part(self, S(strs::init_codeobjects));
    object state_value = text_of(naming(S(strs::modulestatevalue_cname)));
    object init_function = joined({S(strs::create_code_objects_open),
                                 text_of(naming(S(strs::modulestatetype_cname))), S(strs::blank_star),
                                 state_value, S(strs::close_paren)});
    object nodes = tarnis::attr(self, S(strs::codeobject_constants));
    if (!tarnis::truth(nodes)) {
        tarnis::call_method(w, S(strs::start_initcfunc), init_function);
        putln(w, joined({S(strs::unused_var_open), state_value, S(strs::close_paren_semicolon)}));
        putln(w, S(strs::return_zero));
        tarnis::call_method(w, S(strs::exit_cfunc_scope));
        putln(w, S(strs::closing_brace));
        return;
    }

    Maximum func_args, posonly_args, kwonly_args, vars, line;
    for (handle node : nodes) {
        object def_node = tarnis::attr(node, S(strs::def_node));
        if (!tarnis::truth(tarnis::attr(def_node, S(strs::is_generator_expression)))) {
            object kwonly = tarnis::attr(def_node, S(strs::num_kwonly_args));
            func_args.offer(difference(py::int_(tarnis::length(tarnis::attr(def_node, S(strs::args)))), kwonly));
            posonly_args.offer(tarnis::attr(def_node, S(strs::num_posonly_args)));
            kwonly_args.offer(kwonly);
        }
        vars.offer(py::int_(tarnis::length(tarnis::attr(node, S(strs::varnames)))));
        line.offer(tarnis::steal(PySequence_GetItem(tarnis::attr(def_node, S(strs::pos)).ptr(), 1)));
    }

    std::string descriptor = "#ifdef __cplusplus\nnamespace {\n#endif\ntypedef struct {\n";
    auto field = [&](const char* name, const std::string& width) {
        descriptor += std::string("    unsigned int ") + name + " : " + width + ";\n";
    };
    field("argcount", func_args.width());
    field("num_posonly_args", posonly_args.width());
    field("num_kwonly_args", kwonly_args.width());
    field("nlocals", vars.width());
    field("flags", std::to_string(bit_length(max_flags)));
    field("first_line", line.width());
    descriptor += "} __Ovx_PyCode_New_function_description;\n#ifdef __cplusplus\n} /* anonymous namespace */\n#endif\n";
    tarnis::call_method(w, S(strs::put), from_text(descriptor));

    object utility = tarnis::call_method(global(S(strs::UtilityCode)), S(strs::load_cached), S(strs::NewCodeObj),
                                         S(strs::Brevanta_c));
    tarnis::call_method(self, S(strs::use_utility_code), utility);
    tarnis::call_method(w, S(strs::start_initcfunc), init_function);
    putln(w, S(strs::dedup_map_new));
    putln(w, S(strs::dedup_map_check));
    for (handle node : nodes) tarnis::call_method(node, S(strs::generate_codeobj), w, S(strs::bad));
    for (const char* text : {"Py_DECREF(tuple_dedup_map);", "return 0;", "bad:", "Py_DECREF(tuple_dedup_map);",
                             "return -1;"})
        putln(w, from_text(text));
    tarnis::call_method(w, S(strs::exit_cfunc_scope));
    putln(w, S(strs::closing_brace));

    object table = text_of(naming(S(strs::codeobjtab_cname)));
    object count = py::int_(tarnis::length(nodes));
    putln(part(self, S(strs::module_state)),
          joined({S(strs::pyobject_ptr_blank), table, S(strs::opening_bracket), decimal(count),
                S(strs::closing_bracket_semicolon)}));
    tarnis::call_method(self, S(strs::_generate_module_array_traverse_and_clear), table, count, py::bool_(false));
}

}  // namespace

void add_codeobject_table_methods(tarnis::ClassBuilder& cb) {
    cb.method("generate_codeobject_constants(self)", generate_codeobject_constants);
}

}  // namespace code::globalstate
