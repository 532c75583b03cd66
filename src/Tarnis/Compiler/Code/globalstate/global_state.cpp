// GlobalState: its fields, its output-part layouts and the bookkeeping that every part of code generation reads.
#include "globalstate.h"

#include "../writer.h"
#include "tarnis/overrides.h"

#include <algorithm>
#include <cstring>

namespace code {
namespace globalstate {

namespace {

// The parts of a generated C file, in output order.
const char* const code_layout[] = {
    "h_code", "filename_table", "utility_code_proto_before_types", "numeric_typedefs",
    "complex_type_declarations", "type_declarations", "utility_code_proto", "module_declarations", "typeinfo",
    "before_global_var", "global_var", "string_decls", "decls", "late_includes", "module_state",
    "module_state_contents", "module_state_end", "constant_name_defines", "module_state_clear",
    "module_state_clear_contents", "module_state_clear_end", "module_state_traverse",
    "module_state_traverse_contents", "module_state_traverse_end", "module_code", "module_exttypes",
    "initfunc_declarations", "init_module", "pystring_table", "cached_builtins", "cached_constants",
    "init_constants", "init_codeobjects", "init_globals", "init_after_shared_utility", "cleanup_globals",
    "cleanup_module", "main_method", "utility_code_pragmas", "utility_code_def", "utility_code_pragmas_end", "end",
};

// The parts of a generated header, in output order.
const char* const h_code_layout[] = {"h_code", "utility_code_proto_before_types", "type_declarations",
                                     "utility_code_proto", "end"};

template <size_t N>
py::list name_list(const char* const (&names)[N]) {
    py::list list;
    for (const char* name : names) list.append(tarnis::steal(PyUnicode_InternFromString(name)));
    return list;
}

void init(Call& c) {
    handle self = c[0];
    auto set = [&](handle name, handle value) { tarnis::set_attr(self, name, value); };
    set(S(strs::filename_table), py::dict());
    set(S(strs::filename_list), py::list());
    set(S(strs::input_file_contents), py::dict());
    set(S(strs::utility_codes), py::set());
    set(S(strs::declared_cnames), py::dict());
    set(S(strs::in_utility_code_generation), py::bool_(false));
    set(S(strs::code_config), c[3]);
    set(S(strs::common_utility_include_dir), c[4]);
    set(S(strs::parts), py::dict());
    set(S(strs::module_node), c[2]);
    set(S(strs::const_cnames_used), py::dict());
    set(S(strs::string_const_index), py::dict());
    set(S(strs::dedup_const_index), py::dict());
    set(S(strs::pyunicode_ptr_const_index), py::dict());
    set(S(strs::codeobject_constants), py::list());
    set(S(strs::num_const_index), py::dict());
    set(S(strs::arg_default_constants), py::list());
    set(S(strs::const_array_counters), py::dict());
    set(S(strs::cached_cmethods), py::dict());
    set(S(strs::initialised_constants), py::set());
    set(S(strs::shared_utility_functions), py::list());
    tarnis::call_method(c[1], S(strs::set_global_state), self);
    set(S(strs::rootwriter), c[1]);
}

void initialize_main_h_code(handle self) {
    object rootwriter = tarnis::attr(self, S(strs::rootwriter));
    object parts = tarnis::attr(self, S(strs::parts));
    object layout = tarnis::attr(self, S(strs::h_code_layout));
    for (handle name : layout) {
        object point = tarnis::call_method(rootwriter, S(strs::insertion_point));
        tarnis::check(PyObject_SetItem(parts.ptr(), name.ptr(), point.ptr()));
    }
}

object should_declare(handle self, handle cname, handle entry) {
    object declared = tarnis::attr(self, S(strs::declared_cnames));
    if (object earlier = item_or_null(declared, cname)) {
        if (debug()) {
            bool same_type = tarnis::equal(text_of(tarnis::attr(entry, S(strs::type))),
                                           text_of(tarnis::attr(earlier, S(strs::type))));
            if (!same_type || !tarnis::equal(tarnis::attr(entry, S(strs::init)), tarnis::attr(earlier, S(strs::init))))
                tarnis::raise_assertion();
        }
        return py::bool_(false);
    }
    tarnis::check(PyDict_SetItem(declared.ptr(), cname.ptr(), entry.ptr()));
    return py::bool_(true);
}

object get_cached_constants_writer(handle self, handle target) {
    object done = tarnis::attr(self, S(strs::initialised_constants));
    if (tarnis::contains(done, target)) return py::none();
    tarnis::check(PySet_Add(done.ptr(), target.ptr()));
    return part(self, S(strs::cached_constants));
}

}  // namespace

object part(handle self, handle name) {
    return tarnis::steal(PyObject_GetItem(tarnis::attr(self, S(strs::parts)).ptr(), name.ptr()));
}

object item_or_null(handle dict, handle key) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (found) return tarnis::borrow(found);
    if (PyErr_Occurred()) tarnis::throw_error();
    return object();
}

object module_attr_looked_up(handle module, handle name) { return tarnis::attr(module, name); }

void putln(handle writer, handle text) {
    if (PyObject_TypeCheck(writer.ptr(), priv().writer_type))
        slot::putln(reinterpret_cast<WriterObject*>(writer.ptr()), text);
    else
        tarnis::call_method(writer, S(strs::putln), text);
}

// The pieces written one after the other, when all of them are ASCII str objects and more than one is not empty;
// a null object otherwise.
object joined_ascii(std::initializer_list<handle> pieces) {
    Py_ssize_t length = 0;
    int non_empty = 0;
    for (handle piece : pieces) {
        PyObject* p = piece.ptr();
        if (!PyUnicode_Check(p) || !PyUnicode_IS_ASCII(p)) return object();
        Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        length += n;
        non_empty += n != 0;
    }
    if (non_empty < 2) return object();
    return ascii_pieces(pieces, length);
}

object joined(std::initializer_list<handle> pieces) {
    if (object out = joined_ascii(pieces)) return out;
    handle only;  // the one non-empty piece, while there is just one
    int non_empty = 0;
    for (handle piece : pieces) {
        if (!PyUnicode_Check(piece.ptr())) return join(pieces);  // which refuses the piece
        if (!PyUnicode_GET_LENGTH(piece.ptr())) continue;
        only = piece;
        ++non_empty;
    }
    if (non_empty == 1 && PyUnicode_CheckExact(only.ptr())) return tarnis::borrow(only.ptr());
    return join(pieces);
}

void add_layout_methods(tarnis::ClassBuilder& cb) {
    cb.attr("directives", py::dict());
    cb.attr("code_layout", name_list(code_layout));
    cb.attr("h_code_layout", name_list(h_code_layout));
    cb.method("__init__(self, writer, module_node, code_config, common_utility_include_dir=None)", init);
    cb.method("__getitem__(self, key)", [](handle self, handle key) { return part(self, key); });
    cb.method("initialize_main_h_code(self)", [](handle self) { initialize_main_h_code(self); });
    cb.method("should_declare(self, cname, entry)", should_declare);
    cb.method("get_cached_constants_writer(self, target=None)", get_cached_constants_writer);
}

}  // namespace globalstate

void create_global_state_class(Module& m) {
    tarnis::ClassBuilder cb(m, "GlobalState");
    globalstate::add_layout_methods(cb);
    globalstate::add_utility_use_methods(cb);
    globalstate::add_module_state_methods(cb);
    globalstate::add_source_file_methods(cb);
    globalstate::add_const_name_methods(cb);
    globalstate::add_pool_methods(cb);
    globalstate::add_string_pool_methods(cb);
    globalstate::add_string_table_methods(cb);
    globalstate::add_cached_builtin_methods(cb);
    globalstate::add_codeobject_table_methods(cb);
    globalstate::add_number_table_methods(cb);
    globalstate::add_init_function_methods(cb);
    object cls = cb.create();
    globalstate::bind_own_methods(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

}  // namespace code
