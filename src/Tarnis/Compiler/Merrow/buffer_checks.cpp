// FusedCFuncDefNode: the dispatcher's buffer and memory-view checks and their declarations.
#include "Merrow/dispatch_methods.h"
#include "Merrow/generated_source.h"

namespace tarnis::merrow {

namespace {

// Writes the dispatcher source that picks a specialisation for a buffer or memory-view argument.
// buffer_declarations supplies the C declarations and locals that the checks use; buffer_checks
// writes the run-time tests, which find the dtype, compare it by kind and then try to convert the
// argument to one buffer type after another. Declarations go to decl_code and the function body to
// ovx_code, with locals placed at a named insertion point of the latter. The text helpers for a
// dtype must agree between both parts, because the checks use the names that the declarations
// introduce.
object replaced(handle s, handle old, handle replacement) {
    return steal(PyUnicode_Replace(s.ptr(), old.ptr(), replacement.ptr(), -1));
}

// The declaration of the slice struct and the converters that return it both take the name from
// here, so they cannot differ.
std::string memviewslice_cname() {
    return identifier_text(attr(global(S(strs::Quelvast)), S(strs::memviewslice_cname)), "memory-view slice name");
}

// ctypedef <what> <name> "<declaration>"<tail>: a dtype declared under its identifier form, bound to its
// C declaration text.
void put_ctypedef(handle decl_code, const std::string& what, handle name, handle dtype, const char* tail) {
    // With what "struct", name point and declaration text "struct point", the line reads: ctypedef
    // struct point "struct point": pass. The generated source uses the identifier, the C code the
    // quoted text.
    std::string identifier = identifier_text(name, "dtype name");
    std::string declaration = literal_text(call_method(dtype, S(strs::empty_declaration_code)), "declaration text");
    putln(decl_code, "ctypedef " + what + " " + identifier + " \"" + declaration + "\"" + tail);
}

void put_local_declarations(handle ovx_code, Chunk& chunk) {
    // The insertion point puts the locals where it was created, not at the writer's current
    // position, so they can be added while other text is being written.
    put_chunk(named_point(ovx_code, S(strs::local_variable_declarations)), chunk);
}
void put_local_declarations(handle ovx_code, handle text) {
    put_chunk(named_point(ovx_code, S(strs::local_variable_declarations)), text);
}

// The dtype-discovery fragment of _buffer_checks; with Pythran types its two assignments are written,
// without them their lines are empty texts.
Chunk dtype_discovery(bool pythran) {
    const char* pythran_start = pythran ? "arg_is_pythran_compatible = False" : "";
    const char* pythran_array = pythran ? "arg_is_pythran_compatible = True" : "";
    // itemsize stays -1 when no dtype is found, which tells the later trials to ask the memoryview
    // instead. A memoryview argument is looked through to its base, so one made from an ndarray
    // still yields a dtype. dtype_signed is true for kind 'i' and false for kind 'u'.
    return Chunk()
        .line(0, pythran_start)
        .line(0, "if ndarray is not None:")
        .line(1, "if isinstance(arg, ndarray):")
        .line(2, "dtype = arg.dtype")
        .line(2, pythran_array)
        .line(1, "elif __ovx_memoryview_check(arg):")
        .line(2, "arg_base = arg.base")
        .line(2, "if isinstance(arg_base, ndarray):")
        .line(3, "dtype = arg_base.dtype")
        .line(2, "else:")
        .line(3, "dtype = None")
        .line(1, "else:")
        .line(2, "dtype = None")
        .empty()
        .line(1, "itemsize = -1")
        .line(1, "if dtype is not None:")
        .line(2, "itemsize = dtype.itemsize")
        .line(2, "kind = ord(dtype.kind)")
        .line(2, "dtype_signed = kind == u'i'");
}

// kept_text takes a function without parameters as its template argument, so each variant needs a
// function of its own.
Chunk pythran_dtype_discovery() { return dtype_discovery(true); }
Chunk plain_dtype_discovery() { return dtype_discovery(false); }

// The "else:" that buffer_checks writes next belongs to this try, so nothing at the same level may
// come between them. Exceptions other than the two named ones leave the dispatcher.
Chunk memoryview_trial() {
    return Chunk()
        .line(0, "try:")
        .line(1, "arg_as_memoryview = memoryview(arg)")
        .line(0, "except (ValueError, TypeError):")
        .line(1, "pass");
}

Chunk memoryview_local() { return Chunk().line(0, "cdef memoryview arg_as_memoryview"); }

Chunk pythran_locals() {
    return Chunk()
        .line(0, "cdef bint arg_is_pythran_compatible")
        .line(0, "cdef Py_ssize_t cur_stride")
        .line(0, "cdef Py_ssize_t i");
}

// Accepts native byte order and C-contiguous data. The loop runs from the last axis: for shape (2,
// 3) and itemsize 8 it expects stride 8, then 8 * 3 = 24. A wrong stride breaks out; otherwise the
// loop's else also refuses arrays of more than one dimension that are Fortran-contiguous, such as
// shape (1, 3). The text reads dtype.byteorder, so it has to stand where dtype is not None.
Chunk pythran_compatibility() {
    return Chunk()
        .line(0, "# Pythran only supports the endianness of the current compiler")
        .line(0, "byteorder = dtype.byteorder")
        .line(0, "if byteorder == \"<\" and not __Ovx_Is_Little_Endian():")
        .line(1, "arg_is_pythran_compatible = False")
        .line(0, "elif byteorder == \">\" and __Ovx_Is_Little_Endian():")
        .line(1, "arg_is_pythran_compatible = False")
        .line(0, "if arg_is_pythran_compatible:")
        .line(1, "cur_stride = itemsize")
        .line(1, "shape = arg.shape")
        .line(1, "strides = arg.strides")
        .line(1, "for i in range(arg.ndim-1, -1, -1):")
        .line(2, "if (<Py_ssize_t>strides[i]) != cur_stride:")
        .line(3, "arg_is_pythran_compatible = False")
        .line(3, "break")
        .line(2, "cur_stride *= <Py_ssize_t> shape[i]")
        .line(1, "else:")
        .line(2, "arg_is_pythran_compatible = not (arg.flags.f_contiguous and (<Py_ssize_t>arg.ndim) > 1)");
}

}  // namespace

object dtype_name(handle, handle dtype) {
    object name = steal(PyObject_Str(dtype.ptr()));
    // Underscores are doubled before blanks become underscores, so "a b" gives a_b and "a_b" gives
    // a__b. In the other order both would give names that no longer show which was which.
    name = replaced(replaced(name, S(strs::underscore), S(strs::double_underscore)), S(strs::blank), S(strs::underscore));
    if (flag_of<strs::is_typedef>(dtype)) {
        object prefix = attr(global(S(strs::Quelvast)), S(strs::fused_dtype_prefix));
        name = steal(PyNumber_Add(prefix.ptr(), name.ptr()));
    }
    return name;
}

object dtype_type(handle self, handle dtype) {
    // A typedef is written under the identifier that buffer_declarations gave it; another dtype is
    // written as its own type text.
    if (flag_of<strs::is_typedef>(dtype))
        return str_of(identifier_text(by_name(priv().own.dtype_name, self, S(strs::_dtype_name), dtype_name, dtype),
                                      "dtype name"));
    return str_of(type_text(dtype, "dtype type text"));
}

object sizeof_dtype(handle self, handle dtype) {
    // Object elements are stored as pointers, so their size is that of a pointer.
    if (flag_of<strs::is_pyobject>(dtype)) return str_of("sizeof(void *)");
    object type = by_name(priv().own.dtype_type, self, S(strs::_dtype_type), dtype_type, dtype);
    return str_of("sizeof(" + type_text(type, "dtype type text") + ")");
}

object buffer_check_numpy_dtype_setup_cases(handle, handle ovx_code) {
    const std::pair<const char*, handle> branches[] = {
        {"if kind in u'iu':", S(strs::dtype_int)},
        {"elif kind == u'f':", S(strs::dtype_float)},
        {"elif kind == u'c':", S(strs::dtype_complex)},
    };
    // The array order matters: the first entry opens the chain with "if" and the others continue
    // it with "elif". The "pass" keeps a branch valid when nothing is inserted at its point later.
    for (const auto& [line, point] : branches) {
        with_indenter(ovx_code, line, [&] {
            putln(ovx_code, "pass");
            call_method(ovx_code, S(strs::named_insertion_point), point);
        });
    }
    return py::none();
}

object buffer_parse_format_string_check(handle self, handle ovx_code, handle decl_code, handle specialized_type,
                                        handle env) {
    object dtype = attr_of<strs::dtype>(specialized_type);
    object axes;
    if (flag_of<strs::is_buffer>(specialized_type)) {
        // -1 can be a real result as well as the failure mark, so the pending exception is checked
        // too.
        Py_ssize_t ndim = PyNumber_AsSsize_t(attr_of<strs::ndim>(specialized_type).ptr(), PyExc_OverflowError);
        if (ndim == -1 && PyErr_Occurred()) throw_error();
        py::list list;
        // A buffer type gets the general strided layout on all axes: ndim 2 gives [(direct,
        // strided), (direct, strided)]. Other types bring their own axes.
        for (Py_ssize_t i = 0; i < ndim; ++i) list.append(py::make_tuple(S(strs::direct), S(strs::strided)));
        axes = std::move(list);
    } else {
        axes = attr_of<strs::axes>(specialized_type);
    }
    object slice_type = call(attr(global(S(strs::Kandrel)), S(strs::MemoryViewSliceType)), dtype, axes);
    // This has to come before from_py_function is read below, since it sets up the converter of
    // the newly made slice type.
    call_method(slice_type, S(strs::create_from_py_utility_code), env);
    std::string memviewslice = memviewslice_cname();
    std::string from_py = identifier_text(attr_of<strs::from_py_function>(slice_type), "converter name");
    // Declares the converter, which the trial below calls by this name.
    putln(decl_code, memviewslice + " " + from_py + "(object, int)");
    std::string match = literal_text(attr_of<strs::specialization_string>(specialized_type), "signature string");
    object size_text = by_name(priv().own.sizeof_dtype, self, S(strs::_sizeof_dtype), sizeof_dtype, dtype);
    std::string size = text_of(size_text);
    std::string ndim = decimal_text(attr_of<strs::ndim>(specialized_type), "dimension count");
    // For a two-dimensional double buffer the condition compares the item size with sizeof(double)
    // and ndim with 2, which rules out most types before a conversion is tried. On a match the
    // slice is cleared before the return, because the dispatcher needs just the answer and would
    // otherwise keep the reference. On a failed conversion the error is cleared, so the next trial
    // starts without a pending exception.
    put_chunk(ovx_code, Chunk()
                            .line(0, "# try " + comment_text(dtype, "dtype text"))
                            .line(0, "if (((itemsize == -1 and arg_as_memoryview.itemsize == " + size + ")")
                            .line(2, "or itemsize == " + size + ")")
                            .line(2, "and arg_as_memoryview.ndim == " + ndim + "):")
                            .line(1, "memslice = " + from_py + "(arg_as_memoryview, 0)")
                            .line(1, "if memslice.memview:")
                            .line(2, "__OVX_XCLEAR_MEMVIEW(&memslice, 1)")
                            .line(2, "# print 'found a match for the buffer through format parsing'")
                            .line(2, "return '" + match + "'")
                            .line(1, "else:")
                            .line(2, "__ovx_PyErr_Clear()"));
    return py::none();
}

object buffer_checks(handle self, handle buffer_types, handle pythran_types, handle ovx_code, handle decl_code,
                     handle accept_none, handle env) {
    bool pythran = truth(pythran_types);
    put_chunk(ovx_code, pythran ? kept_text<pythran_dtype_discovery>() : kept_text<plain_dtype_discovery>());
    // Two levels put the following text inside "if ndarray is not None:" and "if dtype is not
    // None:", which the discovery fragment left open. The dedent below must match.
    call_method(ovx_code, S(strs::indent), py::int_(2));
    if (pythran) put_chunk(ovx_code, kept_text<pythran_compatibility>());
    by_name(priv().own.buffer_check_numpy_dtype, self, S(strs::_buffer_check_numpy_dtype), buffer_check_numpy_dtype,
            ovx_code, buffer_types, pythran_types);
    call_method(ovx_code, S(strs::dedent), py::int_(2));
    // With only Pythran types there is no buffer specialisation for None: None is left to the matcher,
    // which reports that no signature fits.
    if (truth(accept_none) && length(buffer_types) > 0) {
        // None fits any buffer argument, so the first buffer type is chosen for it. This test
        // stands before the memoryview trial, where None would raise TypeError.
        object first = steal(PySequence_GetItem(buffer_types.ptr(), 0));
        put_chunk(ovx_code, Chunk()
                                .line(0, "if arg is None:")
                                .line(1, "return '" +
                                             literal_text(attr_of<strs::specialization_string>(first),
                                                          "signature string") +
                                             "'"));
    }
    put_chunk(ovx_code, kept_text<memoryview_trial>());
    // Completes the try of memoryview_trial: the trials run when the argument did give a
    // memoryview. The first one that converts wins, so the order of buffer_types counts.
    with_indenter(ovx_code, "else:", [&] {
        bool tried = false;
        for (handle specialized_type : buffer_types) {
            by_name(priv().own.buffer_parse_format_string_check, self, S(strs::_buffer_parse_format_string_check),
                    buffer_parse_format_string_check, ovx_code, decl_code, specialized_type, env);
            tried = true;
        }
        if (!tried) putln(ovx_code, "pass");  // keeps the block valid without buffer trials
    });
    return py::none();
}

object buffer_declarations(handle self, handle ovx_code, handle decl_code, handle all_buffer_types,
                           handle pythran_types) {
    std::string memviewslice = memviewslice_cname();
    // memview is the one field the generated source looks at, so the struct is declared with that
    // field alone.
    put_chunk(decl_code, Chunk()
                             .line(0, "ctypedef struct " + memviewslice + ":")
                             .line(1, "void *memview")
                             .empty()
                             .line(0, "void __OVX_XCLEAR_MEMVIEW(" + memviewslice + " *, int have_gil)")
                             .line(0, "bint __ovx_memoryview_check(object)"));
    // itemsize is set here as well as in the discovery fragment, because that fragment assigns it
    // under "if ndarray is not None:" and the trials read it in either case.
    put_local_declarations(ovx_code, Chunk()
                                         .line(0, "cdef " + memviewslice + " memslice")
                                         .line(0, "cdef Py_ssize_t itemsize")
                                         .line(0, "cdef bint dtype_signed")
                                         .line(0, "cdef Py_UCS4 kind")
                                         .empty()
                                         .line(0, "itemsize = -1"));
    if (truth(pythran_types)) {
        put_local_declarations(ovx_code, kept_text<pythran_locals>());
    }
    put_local_declarations(ovx_code, kept_text<memoryview_local>());
    // Several buffer types can share one dtype, for example with different dimensions. The sets
    // keep a name from being declared again on the same path.
    py::set seen_structs, seen_typedefs, seen_int_dtypes;
    for (handle buffer_type : all_buffer_types) {
        object dtype = attr_of<strs::dtype>(buffer_type);
        object name = by_name(priv().own.dtype_name, self, S(strs::_dtype_name), dtype_name, handle(dtype));
        if (flag_of<strs::is_struct_or_union>(dtype) && !contains(seen_structs, name)) {
            seen_structs.add(name);
            put_ctypedef(decl_code, identifier_text(attr(dtype, S(strs::kind)), "struct or union keyword"), name,
                         dtype, ": pass");
        } else if (flag_of<strs::is_typedef>(dtype) && !contains(seen_typedefs, name)) {
            seen_typedefs.add(name);
            // The typedef is declared over its resolved type, so the generated source knows what
            // kind of number it is.
            put_ctypedef(decl_code, type_text(call_method(dtype, S(strs::resolve)), "resolved type text"), name, dtype,
                         "");
        }
        object dtype_text = steal(PyObject_Str(dtype.ptr()));
        // A separate test, not a further else: a typedef of an integer needs both its declaration
        // above and the sign flag.
        if (flag_of<strs::is_int>(dtype) && !contains(seen_int_dtypes, dtype_text)) {
            seen_int_dtypes.add(dtype_text);
            std::string flag_name = identifier_text(name, "dtype name") + "_is_signed";
            std::string type =
                text_of(by_name(priv().own.dtype_type, self, S(strs::_dtype_type), dtype_type, handle(dtype)));
            // The flag is computed in the C code, where the real type is known. For an unsigned
            // type -1 wraps to the largest value, "> 0" holds and the flag is false; for a signed
            // type -1 stays negative and the flag is true.
            put_local_declarations(ovx_code, Chunk()
                                                 .line(0, "cdef bint " + flag_name)
                                                 .line(0, flag_name + " = not (<" + type + "> -1 > 0)"));
        }
    }
    return py::none();
}

}  // namespace tarnis::merrow
