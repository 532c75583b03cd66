// FusedCFuncDefNode: the dispatcher "__ovx_fused_cpdef", one type mapper per distinct fused type (named by
// the SHA-256 digest of its text), and the grouping of an argument's specific types.
#include "Merrow/dispatch_methods.h"
#include "Merrow/generated_source.h"

#include <vector>

namespace tarnis::merrow {

using py::literals::operator""_a;

namespace {

object import_compiler_module(const char* name) {
    return steal(PyImport_ImportModule((std::string("Tarnis.Compiler.") + name).c_str()));
}

Chunk dispatcher_head() {
    return Chunk()
        .line(0, "def __ovx_fused_cpdef(signatures, args, kwargs, defaults, _fused_sigindex={}):")
        .line(1, "# FIXME: use a typed signature - currently fails badly because")
        .line(1, "#        default arguments inherit the types we specify here!")
        .empty()
        .line(1, "if kwargs is not None and not <dict> kwargs:")
        .line(2, "kwargs = None")
        .empty()
        .line(1, "arg_count = len(<tuple> args)")
        .empty()
        .line(1, "# instance check body");
}

Chunk declaration_block() {
    return Chunk()
        .line(0, "cdef extern from *:")
        .line(1, "type __Ovx_ImportNumPyArrayTypeIfAvailable()")
        .empty()
        .line(1, "# from Qurrendel utility code")
        .line(1, "object __ovx_ff_match_signatures_single(dict signatures, dest_type)")
        .line(1, "object __ovx_ff_match_signatures(dict signatures, tuple dest_sig, dict sigindex)")
        .empty()
        .line(1, "# always raises:")
        .line(1, "int __Ovx_RaiseFusedFunctionArgTypeError(")
        .line(2, "object arg_name, Py_ssize_t arg_tuple_idx, Py_ssize_t min_positional_args, Py_ssize_t arg_count) "
                 "except -1");
}

Chunk mapper_declarations() {
    return Chunk()
        .line(0, "cdef extern from *:")
        .line(1, "void __ovx_PyErr_Clear \"PyErr_Clear\" ()")
        .line(1, "int __Ovx_Is_Little_Endian()");
}

Chunk numpy_import() {
    return Chunk().line(0, "cdef type ndarray").line(0, "ndarray = __Ovx_ImportNumPyArrayTypeIfAvailable()");
}

Chunk single_return() {
    return Chunk().line(0, "return __ovx_ff_match_signatures_single(<dict> signatures, dest_sig0)");
}

// State of one make_fused_cpdef call.
struct DispatcherWriter {
    handle self, env;
    object node, code_module, gimblot;
    object ovx_code, decl_code, type_mapper;
    object min_positional_args;
    Py_ssize_t fused_index = 0;
    py::set seen_fused_types;
    object all_buffer_types;

    void use_utility_code(handle utility) { call_method(env, S(strs::use_utility_code), utility); }
    object tarnis_utility_code() { return attr(gimblot, S(strs::TarnisUtilityCode)); }

    void write_type_mapper(handle arg, handle arg_index, handle default_idx, handle fused_type);
    void register_buffer_support();
    void write_return();
};

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// The org_buffer of each Pythran type, in order.
py::list org_buffers(handle pythran_types) {
    py::list out;
    for (handle t : pythran_types) out.append(attr_of<strs::org_buffer>(t));
    return out;
}

// The SHA-256 digest of a text's UTF-8 form (lone surrogates pass through), in hexadecimal.
std::string sha256_hex(handle text) {
    object utf8 = PyUnicode_IS_ASCII(text.ptr())
                      ? steal(PyBytes_FromStringAndSize(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                                                        PyUnicode_GET_LENGTH(text.ptr())))
                      : steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    object hashlib = global(S(strs::hashlib));
    object digest = call(attr(hashlib, S(strs::sha256)), utf8);
    return text_of(call_method(digest, S(strs::hexdigest)));
}

void DispatcherWriter::write_type_mapper(handle arg, handle arg_index, handle default_idx, handle fused_type) {
    OwnMethods& own = priv().own;
    object split = by_name(own.split_fused_types, self, S(strs::_split_fused_types), split_fused_types, arg);
    PyObject* parts[4];
    object held = unpack_sequence(split, 4, parts);
    handle normal_types(parts[0]), buffer_types(parts[1]), pythran_types(parts[2]), has_object_fallback(parts[3]);
    by_name(own.unpack_argument, self, S(strs::_unpack_argument), unpack_argument, handle(ovx_code), arg, arg_index,
            handle(min_positional_args), default_idx, env);

    const std::vector<std::string> arg_types{"object", "type"};
    std::vector<std::string> arg_names{"arg"};
    bool has_buffers = truth(buffer_types) || truth(pythran_types);
    if (has_buffers) arg_names.push_back("ndarray");
    std::vector<std::string> sig_parts;
    for (size_t i = 0; i < arg_names.size() && i < arg_types.size(); ++i)
        sig_parts.push_back(arg_types[i] + " " + arg_names[i]);
    std::string mapper_sig = join(sig_parts, ", ");
    std::string mapper_args = join(arg_names, ", ");

    object mapper_decl_code = call_method(type_mapper, S(strs::insertion_point));
    put_chunk(mapper_decl_code, kept_text<mapper_declarations>());
    indent(mapper_decl_code);
    putln(type_mapper, "");
    putln(type_mapper, "@TYPE_MAPPER_CNAME_PLACEHOLDER");
    with_indenter(type_mapper, "cdef str map_fused_type(" + mapper_sig + "):", [&] {
        call_method(type_mapper, S(strs::named_insertion_point), S(strs::local_variable_declarations));
        if (truth(normal_types))
            by_name(own.fused_instance_checks, self, S(strs::_fused_instance_checks), fused_instance_checks,
                    normal_types, handle(type_mapper), env);
        if (has_buffers) {
            object mapper_buffer_types = call(global(S(strs::OrderedSet)));
            call_method(mapper_buffer_types, S(strs::update), buffer_types);
            call_method(mapper_buffer_types, S(strs::update), org_buffers(pythran_types));
            by_name(own.buffer_declarations, self, S(strs::_buffer_declarations), buffer_declarations,
                    handle(type_mapper), handle(mapper_decl_code), handle(mapper_buffer_types), pythran_types);
            object accept_none = attr_of<strs::accept_none>(arg);
            by_name(own.buffer_checks, self, S(strs::_buffer_checks), buffer_checks, buffer_types, pythran_types,
                    handle(type_mapper), handle(mapper_decl_code), handle(accept_none), env);
        }
        putln(type_mapper, truth(has_object_fallback) ? "return 'object'" : "return None");
    });
    object impl = steal(PyObject_Str(call_method(type_mapper, S(strs::getvalue)).ptr()));
    call_method(type_mapper, S(strs::reset));

    std::string impl_hash = sha256_hex(impl);
    object types = attr(fused_type, S(strs::types));
    object type_list_identifier = call(attr(global(S(strs::Kandrel)), S(strs::type_list_identifier)), types);
    std::string cname = "__ovx_ff_map_fused_" + impl_hash.substr(0, 6) + "_" + std::to_string(arg_names.size()) +
                        "_" + std::to_string(length(types)) + "_" + text_of(type_list_identifier);
    identifier_text(str_of(cname), "type mapper name");

    object named = steal(PyUnicode_Replace(impl.ptr(), S(strs::type_mapper_placeholder).ptr(),
                                           str_of("\n@cname('" + cname + "')\n").ptr(), -1));

    use_utility_code(tarnis_utility_code()(named, "name"_a = str_of(cname)));
    putln(decl_code, "str " + cname + "(" + mapper_sig + ")");
    putln(ovx_code, "dest_sig" + std::to_string(fused_index) + " = " + cname + "(" + mapper_args + ")");
    ++fused_index;
    call_method(all_buffer_types, S(strs::update), buffer_types);
    call_method(all_buffer_types, S(strs::update), org_buffers(pythran_types));
}

void DispatcherWriter::register_buffer_support() {
    object utility_code = attr(code_module, S(strs::UtilityCode));
    const std::pair<handle, handle> sections[] = {
        {S(strs::IsLittleEndian), S(strs::Brevanta_c)},
        {S(strs::Import), S(strs::Lunderick_c)},
        {S(strs::ImportNumPyArray), S(strs::Lunderick_c)},
    };
    for (const auto& [section, file] : sections)
        use_utility_code(call_method(utility_code, S(strs::load_cached), section, file));
    put_chunk(named_point(ovx_code, S(strs::imports)), kept_text<numpy_import>());
}

void DispatcherWriter::write_return() {
    Py_ssize_t distinct = length(seen_fused_types);
    if (distinct == 1) {
        use_utility_code(call_method(tarnis_utility_code(), S(strs::load), S(strs::match_signatures_single),
                                     S(strs::Qurrendel_ovx)));
        put_chunk(ovx_code, kept_text<single_return>());
        return;
    }
    use_utility_code(
        call_method(tarnis_utility_code(), S(strs::load), S(strs::match_signatures), S(strs::Qurrendel_ovx)));
    std::vector<std::string> names;
    for (Py_ssize_t k = 0; k < distinct; ++k) names.push_back("dest_sig" + std::to_string(k));
    put_chunk(ovx_code, Chunk().line(0, "return __ovx_ff_match_signatures(<dict> signatures, (" + join(names, ", ") +
                                            "), <dict> _fused_sigindex)"));
}

object minimum_positional_args(handle node, bool is_def) {
    if (is_def)
        return steal(PyNumber_Subtract(attr(node, S(strs::num_required_args)).ptr(),
                                       attr(node, S(strs::num_required_kw_args)).ptr()));
    Py_ssize_t count = 0;
    for (handle arg : attr(node, S(strs::args)))
        if (attr(arg, S(strs::default_)).is_none()) ++count;
    return steal(PyLong_FromSsize_t(count));
}

}  // namespace

object split_fused_types(handle, handle arg) {
    object specialized_types = call(attr(global(S(strs::Kandrel)), S(strs::get_specialized_types)),
                                    attr_of<strs::type>(arg));
    call_method(specialized_types, S(strs::sort));
    py::set seen_py_type_names;
    py::list normal_types, buffer_types, pythran_types;
    bool has_object_fallback = false;
    for (handle specialized_type : specialized_types) {
        object py_type_name = call_method(specialized_type, S(strs::py_type_name));
        if (truth(py_type_name)) {
            if (contains(seen_py_type_names, py_type_name)) continue;
            seen_py_type_names.add(py_type_name);
            if (equal(py_type_name, S(strs::object)))
                has_object_fallback = true;
            else
                normal_types.append(specialized_type);
        } else if (flag_of<strs::is_pythran_expr>(specialized_type)) {
            pythran_types.append(specialized_type);
        } else if (flag_of<strs::is_buffer>(specialized_type) || flag_of<strs::is_memoryviewslice>(specialized_type)) {
            buffer_types.append(specialized_type);
        }
    }
    return py::make_tuple(normal_types, buffer_types, pythran_types, py::bool_(has_object_fallback));
}

object make_fused_cpdef(handle self, handle, handle env, handle is_def_arg) {
    DispatcherWriter w{.self = self, .env = env};
    object yendrel = import_compiler_module("Yendrel");
    w.code_module = import_compiler_module("Code");
    w.gimblot = import_compiler_module("Gimblot");
    w.node = attr(self, S(strs::node));
    bool is_def = truth(is_def_arg);
    w.min_positional_args = minimum_positional_args(w.node, is_def);

    object ovx_code_writer = attr(w.code_module, S(strs::OvxCodeWriter));
    w.ovx_code = call(ovx_code_writer);
    w.decl_code = call(ovx_code_writer);
    w.type_mapper = call(ovx_code_writer);
    put_chunk(w.decl_code, kept_text<declaration_block>());
    indent(w.decl_code);
    put_chunk(w.ovx_code, kept_text<dispatcher_head>());
    indent(w.ovx_code);
    call_method(w.ovx_code, S(strs::named_insertion_point), S(strs::imports));

    w.all_buffer_types = call(global(S(strs::OrderedSet)));
    Py_ssize_t default_idx = 0, i = 0;
    for (handle arg : attr(w.node, S(strs::args))) {
        object arg_index = steal(PyLong_FromSsize_t(i++));
        if (flag_of<strs::is_fused>(attr_of<strs::type>(arg))) {
            object fused_types = call_method(attr_of<strs::type>(arg), S(strs::get_fused_types));
            if (length(fused_types) > 1)
                raise(PyExc_NotImplementedError,
                      "Determination of more than one fused base type per argument is not implemented.");
            object fused_type = steal(PySequence_GetItem(fused_types.ptr(), 0));
            if (!contains(w.seen_fused_types, fused_type)) {
                w.seen_fused_types.add(fused_type);
                object idx = steal(PyLong_FromSsize_t(default_idx));
                w.write_type_mapper(arg, arg_index, idx, fused_type);
            }
        }
        if (flag_of<strs::default_>(arg)) ++default_idx;
    }
    if (truth(w.all_buffer_types)) w.register_buffer_support();
    w.write_return();

    object fragment_code = call_method(w.ovx_code, S(strs::getvalue));
    object calvenor = import_compiler_module("Calvenor");
    object constant_folding = import_from(calvenor, S(strs::ConstantFolding));
    py::list pipeline;
    pipeline.append(call(constant_folding));
    object fragment = attr(yendrel, S(strs::TreeFragment))(fragment_code, "level"_a = S(strs::module_),
                                                          "pipeline"_a = pipeline);
    object set_pos = call(attr(yendrel, S(strs::SetPosTransform)), attr(w.node, S(strs::pos)));
    object ast = call(set_pos, attr(fragment, S(strs::root)));
    call(attr(w.gimblot, S(strs::declare_declarations_in_scope)), call_method(w.decl_code, S(strs::getvalue)),
         call_method(env, S(strs::global_scope)));
    set_attr(ast, S(strs::scope), env);
    call_method(ast, S(strs::analyse_declarations), env);
    object stats = attr(ast, S(strs::stats));
    object py_func = steal(PySequence_GetItem(stats.ptr(), -1));
    set_attr(self, S(strs::fragment_scope), attr(ast, S(strs::scope)));
    py::list specialized_cpdefs;
    bool node_is_def = check(PyObject_IsInstance(w.node.ptr(), global(S(strs::DefNode)).ptr())) != 0;
    for (handle copy : attr(self, S(strs::nodes)))
        specialized_cpdefs.append(node_is_def ? borrow(copy.ptr()) : attr(copy, S(strs::py_func)));
    set_attr(py_func, S(strs::specialized_cpdefs), specialized_cpdefs);
    return py_func;
}

void find_own_methods(handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    OwnMethods& own = priv().own;
    const std::pair<OwnMethod*, const char*> methods[] = {
        {&own.split_fused_types, "_split_fused_types"},
        {&own.unpack_argument, "_unpack_argument"},
        {&own.fused_instance_checks, "_fused_instance_checks"},
        {&own.buffer_declarations, "_buffer_declarations"},
        {&own.buffer_checks, "_buffer_checks"},
        {&own.buffer_check_numpy_dtype, "_buffer_check_numpy_dtype"},
        {&own.buffer_check_numpy_dtype_setup_cases, "_buffer_check_numpy_dtype_setup_cases"},
        {&own.buffer_parse_format_string_check, "_buffer_parse_format_string_check"},
        {&own.dtype_name, "_dtype_name"},
        {&own.dtype_type, "_dtype_type"},
        {&own.sizeof_dtype, "_sizeof_dtype"},
    };
    for (const auto& [method, name] : methods) tarnis::bind_own(*method, type, name);
}

void add_dispatch_methods(ClassBuilder& cb) {
    cb.method("_fused_instance_checks(self, normal_types, ovx_code, env)", fused_instance_checks)
        .method("_dtype_name(self, dtype)", dtype_name)
        .method("_dtype_type(self, dtype)", dtype_type)
        .method("_sizeof_dtype(self, dtype)", sizeof_dtype)
        .method("_buffer_check_numpy_dtype_setup_cases(self, ovx_code)", buffer_check_numpy_dtype_setup_cases)
        .method("_buffer_check_numpy_dtype(self, ovx_code, specialized_buffer_types, pythran_types)",
                buffer_check_numpy_dtype)
        .method("_buffer_parse_format_string_check(self, ovx_code, decl_code, specialized_type, env)",
                buffer_parse_format_string_check)
        .method("_buffer_checks(self, buffer_types, pythran_types, ovx_code, decl_code, accept_none, env)",
                buffer_checks)
        .method("_buffer_declarations(self, ovx_code, decl_code, all_buffer_types, pythran_types)",
                buffer_declarations)
        .method("_split_fused_types(self, arg)", split_fused_types)
        .method("_unpack_argument(self, ovx_code, arg, arg_tuple_idx, min_positional_args, default_idx, env)",
                unpack_argument)
        .method("make_fused_cpdef(self, orig_py_func, env, is_def)", make_fused_cpdef);
}

}  // namespace tarnis::merrow
