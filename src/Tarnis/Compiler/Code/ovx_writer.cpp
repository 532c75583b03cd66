// OvxCodeWriter: templated lines and re-indented chunks of the compiler's own language, four blanks a level.
#include "records.h"
#include "writer.h"

#include "tarnis/generator.h"

#include <climits>

namespace code {

namespace {

// Writes source text into a rope buffer, either line by line or as whole chunks that are moved to
// the current indentation. Text first passes through template substitution when a context is at
// hand, then gets its indentation, then goes to the rope's write. Insertion points are further
// writers on nodes of the same rope, and named ones are kept in a dictionary that subscripting
// reads. The type has to exist before its methods are bound.
struct OvxWriterObject : tarnis::ObjectBase {
    object buffer, context, encoding;
    Py_ssize_t level = 0, initial_level = 0;
    object named_points;
};

using O = OvxWriterObject;

OvxWriterObject* as_ovx(handle h) { return reinterpret_cast<OvxWriterObject*>(h.ptr()); }

// level + levels (or - levels) as interpreter integers, converted back.
Py_ssize_t moved(Py_ssize_t level, handle levels, bool down) {
    // Interpreter integers do not wrap, so the range matters only when the result is converted
    // back. Nothing stops at zero: level 1 taken down by 2 gives -1, which putln and put_chunk
    // treat as no indentation.
    object current = tarnis::steal(PyLong_FromSsize_t(level));
    object result = tarnis::steal(down ? PyNumber_Subtract(current.ptr(), levels.ptr())
                                       : PyNumber_Add(current.ptr(), levels.ptr()));
    return ssize_of(result);
}

// These are the characters at which str.splitlines ends a line. The two sets must agree, because
// indent_chunk splits with splitlines and then asks whether a line's last character is its
// terminator.
bool is_line_break(Py_UCS4 ch) {
    switch (ch) {
        case '\n': case '\r': case 0x0b: case 0x0c: case 0x1c: case 0x1d: case 0x1e: case 0x85:
        case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

Py_ssize_t leading_blanks(handle line) {
    // Counts blanks only, so another kind of white space ends the run. A line of nothing but
    // blanks gives its full length.
    Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr()), i = 0;
    while (i < n && PyUnicode_READ_CHAR(line.ptr(), i) == ' ') ++i;
    return i;
}

object indent_chunk(handle chunk, int indentation_length) {
    // Tabs would silently mis-indent the output: refused whatever the optimisation mode.
    if (PyUnicode_FindChar(chunk.ptr(), '\t', 0, PY_SSIZE_T_MAX, 1) >= 0) tarnis::raise_assertion();
    if (indentation_length < 0) indentation_length = 0;
    // The true argument keeps the terminators on the lines, so joining them at the end restores
    // the line structure.
    py::list lines = py::reinterpret_steal<py::list>(
        tarnis::call_method(chunk, S(strs::splitlines), py::bool_(true)).release());
    Py_ssize_t count = PyList_GET_SIZE(lines.ptr());
    if (count == 0) return py::reinterpret_borrow<object>(chunk);
    // Only blanks are stripped, so a last line with a terminator keeps it. For "a\n    " the last
    // line becomes empty and is dropped, and the result ends right after the newline.
    object last = tarnis::call_method(handle(PyList_GET_ITEM(lines.ptr(), count - 1)), S(strs::rstrip), S(strs::blank));
    if (tarnis::truth(last)) {
        tarnis::check(PyList_SetItem(lines.ptr(), count - 1, last.release().ptr()));
    } else {
        tarnis::check(PyList_SetSlice(lines.ptr(), count - 1, count, nullptr));
        // The chunk was one run of blanks without a terminator; it becomes a single newline, not
        // an empty text.
        if (--count == 0) return py::reinterpret_borrow<object>(S(strs::newline));
    }
    Py_ssize_t chunk_length = PyUnicode_GET_LENGTH(chunk.ptr());
    // One more than any possible indentation, so a value still above chunk_length after the loop
    // shows that no line took part.
    Py_ssize_t minimum = chunk_length + 1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        handle line(PyList_GET_ITEM(lines.ptr(), i));
        Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr()), blanks = leading_blanks(line);
        // A line of blanks and one terminator becomes a bare newline and is left out of the
        // minimum; otherwise an empty line between indented ones would pull the common margin down
        // to 0.
        if (blanks + 1 == n && is_line_break(PyUnicode_READ_CHAR(line.ptr(), n - 1)))
            tarnis::check(PyList_SetItem(lines.ptr(), i, Py_NewRef(S(strs::newline).ptr())));
        else if (blanks < minimum)
            minimum = blanks;
    }
    if (minimum > chunk_length) minimum = 0;
    // Shifts all lines by the same amount, which keeps their relative indentation. With a minimum
    // of 4 and a target of 8, four blanks are added; with 8 and 4, the first four characters are
    // cut, and these are blanks because no counted line has fewer than the minimum.
    if (minimum != indentation_length) {
        object add = minimum < indentation_length
                         ? tarnis::steal(PySequence_Repeat(S(strs::blank).ptr(), indentation_length - minimum))
                         : object();
        for (Py_ssize_t i = 0; i < count; ++i) {
            handle line(PyList_GET_ITEM(lines.ptr(), i));
            // Bare newlines took no part in the minimum and may be shorter than the cut, so they
            // stay as they are.
            if (tarnis::equal(line, S(strs::newline))) continue;
            object changed = add ? concat(add, line)
                                 : tarnis::steal(PyUnicode_Substring(line.ptr(), minimum - indentation_length,
                                                                     PY_SSIZE_T_MAX));
            tarnis::check(PyList_SetItem(lines.ptr(), i, changed.release().ptr()));
        }
    }
    return join_list(lines);
}

RopewalkObject* ovx_buffer(OvxWriterObject* self) { return buffer_of(self->buffer, "write"); }

void write_to_buffer(OvxWriterObject* self, handle text) {
    // The local holds its own reference to the callable, which therefore outlives a change of the
    // field during the call.
    object write = ovx_buffer(self)->write;
    tarnis::call(write, text);
}

object rendered(OvxWriterObject* self, handle text, handle context) {
    // A context given for this call replaces the writer's own and is not merged with it. With
    // neither, the text passes through untouched, template marks included.
    object ctx = context.is_none() ? self->context : py::reinterpret_borrow<object>(context);
    if (ctx.is_none()) return py::reinterpret_borrow<object>(text);
    return tarnis::call(global(S(strs::sub_quillet)), text, ctx);
}

void putln(OvxWriterObject* self, handle line_arg, handle context) {
    object line = rendered(self, line_arg, context);
    // Tested after substitution, so a template that renders to nothing gives an empty line without
    // trailing blanks.
    if (tarnis::truth(line)) {
        object indentation = self->level > 0 ? tarnis::steal(PySequence_Repeat(S(strs::four_blanks).ptr(), self->level))
                                             : py::reinterpret_borrow<object>(tarnis::this_module().empty_str);
        write_to_buffer(self, join({indentation, text_of(line), S(strs::newline)}));
    } else {
        write_to_buffer(self, S(strs::newline));
    }
}

void put_chunk(OvxWriterObject* self, handle chunk_arg, handle context) {
    object chunk = rendered(self, chunk_arg, context);
    // Substitution may have returned some other object, and indent_chunk reads the text with
    // macros that require a str.
    tarnis::reject_none(chunk);
    tarnis::expect_exact(chunk, &PyUnicode_Type, false);
    Py_ssize_t length = self->level * 4;
    // Keeps the cast below from cutting the value. With a 32-bit int the highest level let through
    // is 536870911, which makes 2147483644 blanks.
    if (self->level > INT_MAX / 4 || self->level < INT_MIN / 4)
        tarnis::raise(PyExc_OverflowError, "value too large to convert to int");
    write_to_buffer(self, indent_chunk(chunk, static_cast<int>(length)));
}

void init(OvxWriterObject* self, Call& c) {
    handle buffer = c[1];
    // The test is for truth, so any false value, and not just None, gets a new rope. Anything else
    // has to be an instance of the rope type.
    if (!tarnis::truth(buffer)) {
        self->buffer = tarnis::call(reinterpret_cast<PyObject*>(priv().rope_type));
    } else {
        tarnis::expect_instance(buffer, priv().rope_type, false);
        self->buffer = py::reinterpret_borrow<object>(buffer);
    }
    self->level = ssize_of(c[2]);
    // Kept apart from level so that reset returns to the starting indentation, which need not be
    // 0.
    self->initial_level = ssize_of(c[2]);
    self->context = py::reinterpret_borrow<object>(c[3]);
    self->encoding = py::reinterpret_borrow<object>(c[4]);
    self->named_points = py::dict();
}

PyObject* subscript(PyObject* self, PyObject* key) {
    return tarnis::boundary([&]() -> PyObject* {
        object points = as_ovx(self)->named_points;
        if (points.is_none()) tarnis::none_not_subscriptable();
        PyObject* found = PyDict_GetItemWithError(points.ptr(), key);
        if (found) return Py_NewRef(found);
        // A null result without an error set means a missing key. The key is wrapped in a tuple so
        // that a key which is itself a tuple stays one argument of the KeyError.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, py::make_tuple(handle(key)).ptr());
        tarnis::throw_error();
    });
}
PyObject* sequence_item(PyObject* self, Py_ssize_t i) {
    object key = tarnis::boundary([&] { return tarnis::steal(PyLong_FromSsize_t(i)); });
    return key ? subscript(self, key.ptr()) : nullptr;
}

tarnis::Generator indenter_body(object scope_obj) {
    // The by-value parameter lives in the coroutine frame and keeps the record alive across the
    // yield while `s` points into it.
    auto* s = scope_of<IndenterScope>(scope_obj);
    // The line is written before the indent, so it stands at the outer level and the block's own
    // lines stand one level deeper.
    tarnis::call_method(s->self, S(strs::putln), s->line);
    tarnis::call_method(s->self, S(strs::indent));
    co_yield py::none();
    tarnis::call_method(s->self, S(strs::dedent));
    co_return py::none();
}

template <class F>
void ovx_method(Module& m, const char* signature, F impl) {
    add_method<OvxWriterObject>(m, priv().ovx_writer_type, signature, std::move(impl));
}

}  // namespace

void create_ovx_writer_type(Module& m) {
    tarnis::TypeBuilder<O> t(m, "OvxCodeWriter", "\n    Can be used for writing out some Tarnis code.\n    ");
    t.subclassable()
        .gc_fields(&O::buffer, &O::context, &O::encoding, &O::named_points)
        .field("buffer", &O::buffer, [](handle v) { tarnis::expect_instance(v, priv().rope_type, true); })
        .field("context", &O::context)
        .slot(Py_mp_subscript, reinterpret_cast<void*>(&subscript))
        .slot(Py_sq_item, reinterpret_cast<void*>(&sequence_item))
        .init("__init__(self, buffer=None, indent_level=0, context=None, encoding='ascii')", init);
    priv().ovx_writer_type = t.create();
}

void bind_ovx_writer_methods(Module& m) {
    Private& p = priv();
    ovx_method(m, "indent(self, levels=1)", [](O* self, Call& c) {
        self->level = moved(self->level, c[1], false);
        // The true result lets a caller use the call as the condition of an if statement.
        return py::bool_(true);
    });
    ovx_method(m, "dedent(self, levels=1)", [](O* self, Call& c) { self->level = moved(self->level, c[1], true); });
    ovx_method(m, "indenter(self, line, /)", [](O* self, Call& c) {
        // The generator's body outlives this call, so the writer and the line are stored in a
        // record with references of its own.
        object scope = tarnis::new_object<IndenterScope>(priv().indenter_scope_type);
        auto* s = scope_of<IndenterScope>(scope);
        s->self = py::reinterpret_borrow<object>(c[0]);
        s->line = py::reinterpret_borrow<object>(c[1]);
        return tarnis::make_generator(indenter_body(scope), "indenter", "OvxCodeWriter.indenter");
    });
    // Reads back the generator function just bound, wraps it with contextmanager and stores it
    // under the same name. This must follow the binding above, or there is nothing to wrap.
    object dict = tarnis::steal(PyType_GetDict(p.ovx_writer_type));
    object stored = tarnis::steal(PyObject_GetItem(dict.ptr(), S(strs::indenter).ptr()));
    set_type_attr(p.ovx_writer_type, "indenter", tarnis::call(global(S(strs::contextmanager)), stored));
    ovx_method(m, "empty(self)", [](O* self, Call&) {
        int empty = priv().rope_vtab->empty(buffer_of(self->buffer, "empty"), 0);
        if (PyErr_Occurred()) tarnis::throw_error();
        return py::bool_(empty != 0);
    });
    ovx_method(m, "getvalue(self)", [](O* self, Call&) {
        object value = tarnis::steal(priv().rope_vtab->getvalue(buffer_of(self->buffer, "getvalue"), 0));
        if (PyBytes_Check(value.ptr())) return tarnis::call_method(value, S(strs::decode), self->encoding);
        return value;
    });
    ovx_method(m, "putln(self, line, context=None)", [](O* self, Call& c) { putln(self, c[1], c[2]); });
    ovx_method(m, "put_chunk(self, chunk, context=None)", [](O* self, Call& c) { put_chunk(self, c[1], c[2]); });
    ovx_method(m, "insertion_point(self)", [](O* self, Call& c) {
        // The new writer is made by calling this object's own class, so a subclass must accept
        // buffer, level and context as its first arguments.
        object node = tarnis::call_method(self->buffer, S(strs::insertion_point));
        return tarnis::call(reinterpret_cast<PyObject*>(Py_TYPE(c[0].ptr())), node,
                            tarnis::steal(PyLong_FromSsize_t(self->level)), self->context);
    });
    ovx_method(m, "reset(self)", [](O* self, Call&) {
        tarnis::call_method(self->buffer, S(strs::reset));
        self->level = self->initial_level;
    });
    ovx_method(m, "named_insertion_point(self, name, /)", [](O* self, Call& c) {
        // The point is stored under the given name, where subscripting finds it again. Using a
        // name twice replaces the earlier point in the dictionary, not the text already written
        // through it.
        object point = tarnis::call_method(c[0], S(strs::insertion_point));
        if (self->named_points.is_none()) tarnis::none_not_subscriptable();
        tarnis::check(PyObject_SetItem(self->named_points.ptr(), c[1].ptr(), point.ptr()));
    });
}

void bind_indent_chunk(Module& m) {
    m.def_function("_indent_chunk(chunk: str, indentation_length: tarnis.int)", [](handle chunk, handle length) {
        tarnis::arg_type_test(chunk, &PyUnicode_Type, false, "chunk", true);
        return indent_chunk(chunk, tarnis::to_int(length));
    });
}

}  // namespace code
