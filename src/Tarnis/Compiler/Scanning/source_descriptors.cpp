// Source descriptors: the identity of a compiled source (a file, a string, shared utility code).
#include "scanning.h"

#include "tarnis/classes.h"
#include "tarnis/instance_attrs.h"

namespace scanning {

namespace {

using tarnis::attr;
using tarnis::call_method;
using tarnis::set_attr;

object global(handle name) { return tarnis::this_module().global(name); }
object os_path() { return attr(priv().os, S(strs::path)); }
object path_separator() { return attr(priv().os, S(strs::sep)); }

bool starts_with(handle text, handle prefix) { return tarnis::truth(call_method(text, S(strs::startswith), prefix)); }
// Computes text[len(prefix):] without checking that text really begins with prefix, so callers
// must establish that first. For ".py" and "." the slice starts at 1 and gives "py".
object after_prefix(handle text, handle prefix) {
    object n = py::int_(tarnis::length(prefix));
    object rest = tarnis::steal(PySlice_New(n.ptr(), nullptr, nullptr));
    return tarnis::steal(PyObject_GetItem(text.ptr(), rest.ptr()));
}

// [line.rstrip() for line in lines]
py::list stripped(handle lines) {
    py::list out;
    object it = tarnis::steal(PyObject_GetIter(lines.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object line = tarnis::steal(item);
        out.append(call_method(line, S(strs::rstrip)));
    }
    // PyIter_Next returns null both at the end of the iteration and on failure. Without this check
    // an error while reading would pass for a shorter list of lines.
    if (PyErr_Occurred()) tarnis::throw_error();
    return out;
}

// --- SourceDescriptor ----------------------------------------------------------

void set_file_type_from_name(handle self, handle filename) {
    object parts = call_method(os_path(), S(strs::splitext), filename);
    object ext = tarnis::steal(PySequence_GetItem(parts.ptr(), 1));
    // The fallback for an unknown or absent extension. The comparison below is exact, so "a.py"
    // gives the extension ".py" and the type "py", while "a.PY" or "a.txt" stays with the
    // fallback.
    object type = py::reinterpret_borrow<object>(S(strs::ovx));
    for (handle known : {S(strs::dot_ovx), S(strs::dot_ovd), S(strs::dot_py)}) {
        if (tarnis::equal(ext, known)) {
            type = after_prefix(ext, S(strs::dot));
            break;
        }
    }
    set_attr(self, S(strs::_file_type), type);
}

object is_tarnis_file(handle self) {
    object type = attr(self, S(strs::_file_type));
    // Since ovx is also the fallback type, a descriptor whose extension was not recognised, or
    // which never had its type set, counts as a Tarnis file too.
    return py::bool_(tarnis::equal(type, S(strs::ovx)) || tarnis::equal(type, S(strs::ovd)));
}

object is_python_file(handle self) {
    object type = attr(self, S(strs::_file_type));
    return tarnis::steal(PyObject_RichCompare(type.ptr(), S(strs::py).ptr(), Py_EQ));
}

// Read for every source marker the writer puts: the two reads take their own cached look-up.
object get_escaped_description(handle self) {
    static tarnis::AttrCache first, second;
    // None is the class default and means not computed yet. The result is stored on the instance,
    // so a description that changes after the first call is not picked up. Calling get_description
    // through self lets each subclass supply its own text; a\b.py becomes a/b.py.
    if (tarnis::cached_attr(first, self, S(strs::_escaped_description)).is_none()) {
        object description = call_method(self, S(strs::get_description));
        set_attr(self, S(strs::_escaped_description),
                 call_method(description, S(strs::replace), S(strs::backslash), S(strs::slash)));
    }
    return tarnis::cached_attr(second, self, S(strs::_escaped_description));
}

// The ordering of two descriptors by _cmp_name; False when either lacks one.
object compare(handle self, handle other, int op) {
    try {
        object mine = attr(self, S(strs::_cmp_name));
        object theirs = attr(other, S(strs::_cmp_name));
        return tarnis::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), op));
    } catch (py::error_already_set& e) {
        // Descriptors inherit a default _cmp_name from the base class, so the attribute is
        // typically missing when other is no descriptor at all. In that case each of the bound
        // orderings answers False, while errors of other types go on to the caller.
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::bool_(false);
    }
}

// Bound as __str__ on the base class and not overridden by the classes below, so str() or "%s" on
// a descriptor fails the assertion; use get_description() or repr() for text. Were the assertion
// to let it pass, the None result would still make str() raise a TypeError.
object refuse_str(handle) {
    tarnis::this_module().check_assert(false);
    return py::none();
}

// --- FileSourceDescriptor ------------------------------------------------------

void file_init(handle self, handle filename_arg, handle path_description) {
    object filename = call_method(global(S(strs::Kitbag)), S(strs::decode_filename), filename_arg);
    set_attr(self, S(strs::filename), filename);
    // An empty description is treated like None: both fall back to the decoded filename.
    set_attr(self, S(strs::path_description), tarnis::truth(path_description) ? path_description : filename);
    object description = attr(self, S(strs::path_description));
    object short_description;
    try {
        short_description = call_method(os_path(), S(strs::relpath), description);
    } catch (py::error_already_set& e) {
        // On Windows relpath raises ValueError when the path and the current directory are on
        // different drives. The description then serves unshortened.
        if (!e.matches(PyExc_ValueError)) throw;
        short_description = description;
    }
    set_attr(self, S(strs::_short_path_description), short_description);
    object workdir = call_method(os_path(), S(strs::abspath), S(strs::dot));
    // The trailing separator keeps sibling directories apart. With /work as the current directory
    // the prefix is /work/, so /work/pkg/a.py is stored as pkg/a.py, but /workspace/a.py keeps its
    // full path.
    object prefix = tarnis::steal(PyNumber_Add(workdir.ptr(), path_separator().ptr()));
    set_attr(self, S(strs::file_path), starts_with(filename, prefix) ? after_prefix(filename, prefix) : filename);
    // Called through self so that a subclass can replace the rule.
    call_method(self, S(strs::set_file_type_from_name), filename);
    set_attr(self, S(strs::_cmp_name), filename);
    // A fresh dict for each instance, filled by get_lines(); as a class attribute it would mix the
    // lines of different files.
    set_attr(self, S(strs::_lines), py::dict());
}

// Lines are kept only once the same lines are asked for a second time.
object file_get_lines(handle self, handle encoding, handle error_handling) {
    // The key holds both arguments, so each pairing is cached by itself. The first call stores
    // None under it, the second finds None, reads the file again and stores the list, and from the
    // third on the list is returned here. That list is shared between callers, so changing it
    // changes what later calls see.
    object key = py::make_tuple(encoding, error_handling);
    object cache = attr(self, S(strs::_lines));
    object cached = call_method(cache, S(strs::get), key);
    if (!cached.is_none()) return cached;
    // Looked up on self, which is how SharedUtilitySourceDescriptor gets its empty stream read by
    // this same code.
    object get_file_object = attr(self, S(strs::get_file_object));
    object kwargs = py::dict();
    tarnis::check(PyDict_SetItem(kwargs.ptr(), S(strs::encoding).ptr(), encoding.ptr()));
    tarnis::check(PyDict_SetItem(kwargs.ptr(), S(strs::error_handling).ptr(), error_handling.ptr()));
    object stream = tarnis::steal(PyObject_Call(get_file_object.ptr(), tarnis::this_module().empty_tuple.ptr(),
                                                kwargs.ptr()));
    // Fetched before __enter__ is called, so an object without __exit__ fails before it has been
    // entered.
    object exit = attr(stream, S(strs::__exit__));
    object file = call_method(stream, S(strs::__enter__));
    py::list lines;
    try {
        lines = stripped(call_method(file, S(strs::readlines)));
    } catch (py::error_already_set& e) {
        // Does the work of a Python with statement: __exit__ receives the error and may suppress
        // it by returning a true value. In that case the method returns None instead of a list and
        // leaves the cache as it was.
        object suppressed = tarnis::call(exit, e.type(), e.value(), e.trace());
        if (!tarnis::truth(suppressed)) throw;
        return py::none();
    }
    tarnis::call(exit, py::none(), py::none(), py::none());
    // Read a second time: from now on the list is kept.
    bool seen_before = tarnis::contains(cache, key);
    // The membership test has to come before this store, which adds the key. A None entry marks
    // lines that were read once and not kept.
    tarnis::check(PyObject_SetItem(cache.ptr(), key.ptr(), seen_before ? lines.ptr() : Py_None));
    return lines;
}

object file_get_file_object(handle self, handle encoding, handle error_handling) {
    // Opens filename and not file_path, because file_path may have been cut relative to the
    // directory that was current at construction.
    return call_method(global(S(strs::Kitbag)), S(strs::open_source_file), attr(self, S(strs::filename)), encoding,
                       error_handling);
}

object file_get_relative_path(handle self) {
    object path = tarnis::call(priv().Path, attr(self, S(strs::file_path)));
    // file_path is relative only when the file lay below the current directory at construction.
    // Otherwise the short description is used: with /work as that directory, /lib/b.py has the
    // description ../lib/b.py if none was passed in. The result can still be absolute where
    // relpath failed.
    if (tarnis::truth(call_method(path, S(strs::is_absolute))))
        return tarnis::call(priv().Path, call_method(self, S(strs::get_description)));
    return path;
}

object file_get_error_description(handle self) {
    object path = attr(self, S(strs::filename));
    // The current directory is read anew at each call, whereas file_path was fixed in __init__.
    // After a change of directory the two can therefore differ for the same file.
    object cwd = call_method(global(S(strs::Kitbag)), S(strs::decode_filename), call_method(priv().os, S(strs::getcwd)));
    object prefix = tarnis::steal(PyNumber_Add(cwd.ptr(), path_separator().ptr()));
    return starts_with(path, prefix) ? after_prefix(path, prefix) : path;
}

// Equality with instances of the class bound under class_name (subclasses count), by one attribute.
object equal_by(handle self, handle other, handle class_name, handle attribute) {
    object cls = global(class_name);
    // An object of another class gives a plain False, not NotImplemented, so Python does not go on
    // to try the other operand's __eq__.
    if (!tarnis::check(PyObject_IsInstance(other.ptr(), cls.ptr()))) return py::bool_(false);
    return tarnis::steal(
        PyObject_RichCompare(attr(self, attribute).ptr(), attr(other, attribute).ptr(), Py_EQ));
}

object hash_of(handle value) {
    Py_hash_t h = PyObject_Hash(value.ptr());
    // PyObject_Hash reserves -1 for failure, for instance an unhashable value, and the pending
    // exception is passed on.
    if (h == -1 && PyErr_Occurred()) tarnis::throw_error();
    return tarnis::steal(PyLong_FromSsize_t(h));
}

object repr_of(const char* format, handle value) {
    object f = tarnis::steal(PyUnicode_FromString(format));
    // The one-element tuple makes any value fill the single %s; a value that is itself a tuple
    // would otherwise be unpacked as several arguments.
    object args = py::make_tuple(value);
    return tarnis::steal(PyUnicode_Format(f.ptr(), args.ptr()));
}

// --- StringSourceDescriptor ----------------------------------------------------

void string_init(handle self, handle name, handle code) {
    set_attr(self, S(strs::name), name);
    // splitlines() removes the line ends and stripped() the trailing blanks, so get_lines() has
    // the same shape here as for a file. The text is split once, and the unsplit code is not kept.
    set_attr(self, S(strs::codelines), stripped(call_method(code, S(strs::splitlines))));
    // Ordering goes by name, as do equality and hashing, so two descriptors with one name but
    // different code are equal and collide as dict keys.
    set_attr(self, S(strs::_cmp_name), name);
}

object string_get_lines(handle self, handle encoding, handle error_handling) {
    object codelines = attr(self, S(strs::codelines));
    // Without an encoding the stored list itself is returned, so changing it would change the
    // descriptor. With an encoding a new list is built on each call.
    if (!tarnis::truth(encoding)) return codelines;
    py::list out;
    object it = tarnis::steal(PyObject_GetIter(codelines.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object line = tarnis::steal(item);
        // The round trip shows the characters as they survive in the target encoding. With "ascii"
        // and "replace", é is encoded as ? and comes back as ?.
        object encoded = call_method(line, S(strs::encode), encoding, error_handling);
        out.append(call_method(encoded, S(strs::decode), encoding));
    }
    if (PyErr_Occurred()) tarnis::throw_error();
    return out;
}

object empty_text_stream(handle, handle, handle) {
    object io = tarnis::steal(PyImport_ImportModule("io"));
    // StringIO works as a context manager and has readlines(), which is all the inherited
    // get_lines() needs; it ends up with an empty list.
    return call_method(io, S(strs::StringIO), tarnis::this_module().empty_str);
}

constexpr const char* source_descriptor_doc =
    "\n    A SourceDescriptor should be considered immutable.\n    ";
constexpr const char* file_source_descriptor_doc =
    "\n    Represents a code source. A code source is a more generic abstraction\n"
    "    for a \"filename\" (as sometimes the code doesn't come from a file).\n"
    "    Instances of code sources are passed to Scanner.__init__ as the\n"
    "    optional name argument and will be passed back when asking for\n"
    "    the position()-tuple.\n    ";
constexpr const char* string_source_descriptor_doc =
    "\n    Instances of this class can be used instead of a filenames if the\n"
    "    code originates from a string object.\n    ";
constexpr const char* shared_utility_source_descriptor_doc =
    "\n    A specialised descriptor for shared utility code only;\n"
    "    it is not part of the public interface.\n    ";

}  // namespace

void bind_source_descriptors(Module& m) {
    // These class attributes are the defaults for descriptors that never assign them.
    // StringSourceDescriptor relies on this for _file_type, which its __init__ leaves alone.
    tarnis::ClassBuilder base(m, "SourceDescriptor", py::tuple(), source_descriptor_doc);
    base.attr("filename", py::none())
        .attr("in_utility_code", py::bool_(false))
        .attr("_file_type", S(strs::ovx))
        .attr("_escaped_description", py::none())
        .attr("_cmp_name", m.empty_str)
        .method("set_file_type_from_name(self, filename)", set_file_type_from_name)
        .method("is_tarnis_file(self)", is_tarnis_file)
        .method("is_python_file(self)", is_python_file)
        .method("get_escaped_description(self)", get_escaped_description)
        .method("__gt__(self, other)", [](handle self, handle other) { return compare(self, other, Py_GT); })
        .method("__lt__(self, other)", [](handle self, handle other) { return compare(self, other, Py_LT); })
        .method("__le__(self, other)", [](handle self, handle other) { return compare(self, other, Py_LE); })
        .method("__copy__(self)", [](handle self) { return py::reinterpret_borrow<object>(self); })
        .method("__deepcopy__(self, memo)", [](handle self, handle) { return py::reinterpret_borrow<object>(self); })
        .method("__str__(self)", refuse_str);
    // Created before the other builders start, because the finished class object goes into their
    // tuples of bases.
    object source_descriptor = base.create();

    tarnis::ClassBuilder file(m, "FileSourceDescriptor", py::make_tuple(source_descriptor),
                              file_source_descriptor_doc);
    file.method("__init__(self, filename, path_description=None)", file_init)
        .method("get_lines(self, encoding=None, error_handling=None)", file_get_lines)
        .method("get_file_object(self, encoding=None, error_handling=None)", file_get_file_object)
        .method("get_description(self)", [](handle self) { return attr(self, S(strs::_short_path_description)); })
        .method("get_relative_path(self) -> Path", file_get_relative_path)
        .method("get_error_description(self)", file_get_error_description)
        .method("get_filenametable_entry(self)", [](handle self) { return attr(self, S(strs::file_path)); })
        .method("__eq__(self, other)",
                [](handle self, handle other) {
                    // Equality and __hash__ must use the same attribute, or equal descriptors
                    // would be lost in dicts and sets. A SharedUtilitySourceDescriptor is an
                    // instance of this class too, so it equals a file descriptor with the same
                    // filename.
                    return equal_by(self, other, S(strs::FileSourceDescriptor), S(strs::filename));
                })
        .method("__hash__(self)",
                [](handle self) { return hash_of(attr(self, S(strs::filename))); })
        .method("__repr__(self)",
                [](handle self) { return repr_of("<FileSourceDescriptor:%s>", attr(self, S(strs::filename))); });
    object file_source_descriptor = file.create();

    tarnis::ClassBuilder string(m, "StringSourceDescriptor", py::make_tuple(source_descriptor),
                                string_source_descriptor_doc);
    // Built once as a function object so that get_description and get_error_description can share
    // it; a string source has no path to shorten for error messages.
    object get_description = m.function("get_description(self)", "StringSourceDescriptor.",
                                        [](handle self) { return attr(self, S(strs::name)); }, nullptr,
                                        string.class_cell());
    string.method("__init__(self, name, code)", string_init)
        .method("get_lines(self, encoding=None, error_handling=None)", string_get_lines)
        .attr("get_description", get_description)
        .attr("get_error_description", get_description)
        .method("get_relative_path(self)",
                [](handle self) { return tarnis::call(priv().Path, call_method(self, S(strs::get_description))); })
        .method("get_filenametable_entry(self)", [](handle) { return py::reinterpret_borrow<object>(S(strs::stringsource)); })
        .method("__eq__(self, other)",
                [](handle self, handle other) {
                    return equal_by(self, other, S(strs::StringSourceDescriptor), S(strs::name));
                })
        // Equal descriptors must hash alike: by name, as equality compares them.
        .method("__hash__(self)", [](handle self) { return hash_of(attr(self, S(strs::name))); })
        .method("__repr__(self)",
                [](handle self) { return repr_of("<StringSourceDescriptor:%s>", attr(self, S(strs::name))); });
    string.create();

    tarnis::ClassBuilder shared(m, "SharedUtilitySourceDescriptor", py::make_tuple(file_source_descriptor),
                                shared_utility_source_descriptor_doc);
    // The sole override: names, comparison and the caching of lines all come from
    // FileSourceDescriptor.
    shared.method("get_file_object(self, encoding=None, error_handling=None)", empty_text_stream);
    shared.create();
}

}  // namespace scanning
