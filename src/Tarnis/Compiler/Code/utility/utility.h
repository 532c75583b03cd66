// The utility-code objects: their layouts, C method tables and the steps shared by the files of this folder.
#pragma once

#include "../writer.h"

namespace code {

struct AbstractUtilityCodeObject : tarnis::ObjectBase {};
struct UtilityCodeBaseObject : AbstractUtilityCodeObject {};

// Each slot returns a new reference, or null with the error set.
struct UtilityCodeBaseVTable {
    PyObject* (*format_code)(PyObject* self, PyObject* code_string, PyObject* replace_empty_lines);
};
struct UtilityCodeVTable {
    UtilityCodeBaseVTable base;
    PyObject* (*none_or_sub)(PyObject* self, PyObject* s, PyObject* context);
};

struct UtilityCodeObject : UtilityCodeBaseObject {
    object name, proto, export_, impl, init, cleanup, proto_block, init_block;
    object module_state_decls, module_state_traverse, module_state_clear, requires_;
    object specialization_cache, specialized_copies, file, parts_tuple, shared_utility_functions;
};

inline UtilityCodeObject* as_utility(handle h) { return reinterpret_cast<UtilityCodeObject*>(h.ptr()); }
inline bool is_utility_code(handle h) { return PyObject_TypeCheck(h.ptr(), priv().utility_code_type); }

extern UtilityCodeBaseVTable utility_code_base_vtable;
extern UtilityCodeVTable utility_code_vtable;

// format_code and none_or_sub through the table: an interpreter-level override is called instead.
object format_code_through_table(handle self, handle code_string);
object none_or_sub_through_table(handle self, handle s, handle context);

// The default replace_empty_lines of format_code (the sub method of "\n\n+").
object& replace_empty_lines_default();

// str(text) without copying a str.
inline object text_form(handle v) { return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<object>(v) : text_of(v); }
// A str of UTF-8 bytes.
inline object str_of(const char* text) { return tarnis::steal(PyUnicode_FromString(text)); }
// mapping[key], or a null object when the lookup raises KeyError.
object item_or_null(handle mapping, handle key);

// "/* <title><tag> */" with the comment delimiters inside broken apart.
object comment_header(handle title, handle used_by);

// The set-up steps of this folder, in body order.
void create_base_types(Module& m);          // AbstractUtilityCode, UtilityCodeBase (types step)
void create_utility_code_type(Module& m);   // UtilityCode (types step)
void create_utility_record_types(Module& m);
void bind_utility_dir(Module& m);           // body step 15
void bind_abstract_members(Module& m);      // body step 16
void bind_base_members(Module& m);          // body step 17
void bind_file_parser(Module& m);           //   parser members of step 17
void bind_loading(Module& m);               //   loading members of step 17
void create_shared_function_decl(Module& m);  // body step 18
void bind_utility_code_members(Module& m);  // body step 19
void bind_writing(Module& m);               //   writing members of step 19
void bind_macro_chain(Module& m);           // body steps 20-21

// parse_export_functions, shared with the constructor.
object parse_export_functions(handle self, handle export_proto);

}  // namespace code

namespace code {

// A classmethod of `callable` whose binding to a class makes no new object while the last one it
// made is held by nobody else (a classmethod subclass; a plain classmethod where none can be made).
object reused_binding_class_method(handle callable);

// A class method of UtilityCodeBase, stored and then wrapped as the interpreter's classmethod.
template <class F>
const tarnis::FunctionSpec* add_class_method(Module& m, const char* signature, F impl, const char* doc = nullptr) {
    const tarnis::FunctionSpec* spec = m.make_spec(signature, "UtilityCodeBase.", std::move(impl), doc);
    set_type_attr(priv().utility_code_base_type, spec->sig.name.c_str(), tarnis::make_function(spec, m.name, m.dict));
    object stored = tarnis::steal(
        PyObject_GetItem(tarnis::steal(PyType_GetDict(priv().utility_code_base_type)).ptr(), py::str(spec->sig.name).ptr()));
    set_type_attr(priv().utility_code_base_type, spec->sig.name.c_str(), tarnis::steal(PyClassMethod_New(stored.ptr())));
    return spec;
}

// The UtilityCodeBase docstring: the utility-file format.
const char* utility_format_doc();
void bind_shared_declarations_writer(Module& m);

}  // namespace code
