// CCodeWriter line output: the brace rule of put, the line sequence of putln, several lines, blocks, fixed texts.
#include "writer.h"

namespace code {

object indentation_of(Py_ssize_t level);

namespace {

// Item 0 of an empty sequence raises IndexError, which is why put passes this test as a callable
// and does not run it up front.
bool starts_with_closing_brace(handle code) {
    object first = tarnis::steal(PySequence_GetItem(code.ptr(), 0));
    return tarnis::equal(first, S(strs::closing_brace));
}

}  // namespace

// The closing count is needed apart from the difference: "} else {" has a difference of 0, like a
// line without braces, and only the flag and the first character tell them apart.
BraceStep brace_step_of_str(PyObject* s) {
    Py_ssize_t closing = count_char_in(s, '}');
    return brace_step(count_char_in(s, '{') - closing, closing != 0, [&] { return PyUnicode_READ_CHAR(s, 0) == '}'; });
}

namespace {

void put(WriterObject* self, handle code) {
    BraceStep step;
    // Only an exact str is counted directly; a subclass may define its own containment or count,
    // so it takes the other branch.
    if (PyUnicode_CheckExact(code.ptr())) {
        step = brace_step_of_str(code.ptr());
    } else {
        // Any other object answers the same questions through its own protocols.
        Py_ssize_t dl = tarnis::contains(code, S(strs::opening_brace)) ? count_in(code, S(strs::opening_brace)) : 0;
        bool closing = tarnis::contains(code, S(strs::closing_brace));
        if (closing) dl -= count_in(code, S(strs::closing_brace));
        step = brace_step(dl, closing, [&] { return starts_with_closing_brace(code); });
    }
    // The first step acts before the indentation, the second only on later lines. At level 2 with
    // before -1 and after 1, this line is indented for level 1 and the level ends at 2 again.
    self->level += step.before;
    if (self->bol) slot::indent(self);
    slot::write(self, code);
    // No line end was written, so the next put continues this line without indentation until putln
    // sets bol again.
    self->bol = 0;
    self->level += step.after;
}

// The #line directive of the last marked position.  Its text depends only on the
// line and the description, so the last one made is written again while the same
// int and the same str come back (one marker serves many lines).
object line_directive(WriterObject* self) {
    // Holding strong references makes the pointer comparisons below valid: a kept object cannot be
    // freed and its address taken by another.
    struct Made {
        PyObject* line = nullptr;  // strong references, kept for the process
        PyObject* description = nullptr;
        PyObject* text = nullptr;
    };
    static Made made;
    PyObject* items[3];
    object keep = tarnis::unpack_sequence(self->last_marked_pos, 3, items);
    static tarnis::ClassAttrCache method;
    // The description is asked for on every call, even when the kept text is then used, because it
    // is part of the key.
    object description = call_cached(method, handle(items[0]), S(strs::get_escaped_description));
    // Identity, not equality: an equal int in another object only costs building the text again.
    if (made.text && items[1] == made.line && description.ptr() == made.description)
        return py::reinterpret_borrow<object>(made.text);
    object text = join({S(strs::line_directive_start), decimal(handle(items[1])), S(strs::blank_quote),
                        c_string_literal_body(description), S(strs::quote_newline)});
    // Exact ints and strs cannot change, so the text stays right for them. A subclass could format
    // differently next time and is never kept.
    if (PyLong_CheckExact(items[1]) && PyUnicode_CheckExact(description.ptr())) {
        Py_XSETREF(made.line, Py_NewRef(items[1]));
        Py_XSETREF(made.description, Py_NewRef(description.ptr()));
        Py_XSETREF(made.text, Py_NewRef(text.ptr()));
    }
    return text;
}

// Writes marker comment, directive, code and line end in that order. The marker step must come
// first, as it sets last_marked_pos, from which the directive is made.
void putln(WriterObject* self, handle code, handle safe) {
    object marker;  // a marker comment still to be written, before anything else
    // In the middle of a line the marker stays pending, since its comment would split the line; it
    // waits for a putln that starts one.
    if (self->bol && !self->last_pos.is_none()) {
        // With the built-in table the comment may come back in marker, unwritten, to be joined
        // with the line. Any other table emits it completely through its slot.
        if (self->vtab == &writer_vtable) emit_marker_before_line(self, marker);
        else slot::emit_marker(self);
    }
    ConfigReads& reads = config_reads();
    // The comment may wait for the line only while the read of the switch runs no interpreter code.
    int linenums = marker ? quiet_switch(reads.emit_linenums, self->code_config, S(strs::emit_linenums)) : -1;
    // Only a switch known to be off (0) lets the comment wait. At 1 a directive may follow, and at
    // -1 reading the switch may run code that could look at the stream, so the comment goes out
    // now.
    if (marker && linenums != 0) {
        slot::write_lines(self, marker);
        marker = object();
    }
    object directive;
    if (linenums != 0 && config_switch(reads.emit_linenums, self->code_config, S(strs::emit_linenums)) &&
        tarnis::truth(self->last_marked_pos))
        directive = line_directive(self);
    // A false result means nothing was written or changed, so the separate writes below can start
    // afresh. safe must be absent or a real bool, because testing another object could run its
    // code.
    if (code && PyUnicode_CheckExact(code.ptr()) && PyUnicode_GET_LENGTH(code.ptr()) > 0 &&
        (!safe || PyBool_Check(safe.ptr())) && put_joined_line(self, directive, code, safe.ptr() == Py_True, marker))
        return;
    // At most one of these two is set: a comment still held means the switch was off, and then no
    // directive was made.
    if (marker) slot::write_lines(self, marker);
    if (directive) slot::write_lines(self, directive);
    // Empty code writes no indentation either, just the line end.
    if (code && tarnis::truth(code)) {
        if (safe && tarnis::truth(safe)) slot::put_safe(self, code);
        else slot::put(self, code);
    }
    slot::write_lines(self, S(strs::newline));
    self->bol = 1;
}

void put_multilines(WriterObject* self, handle code) {
    // At level 0 there is nothing to insert, and a text without a newline gets its indentation
    // from put alone.
    if (self->level != 0 && tarnis::contains(code, S(strs::newline))) {
        // Line ends are kept, so joining with the indentation puts it at the start of each line
        // but the first, which put indents. The whole text uses the level found on entry; put
        // applies its brace rule once, to the joined text.
        object lines = tarnis::call_method(code, S(strs::splitlines), py::bool_(true));
        object joined = tarnis::steal(PyUnicode_Join(indentation_of(self->level).ptr(), lines.ptr()));
        slot::put(self, joined);
    } else {
        slot::put(self, code);
    }
}

// The handles own nothing, so the caller's texts must live until the last line is written;
// temporaries in the braced list last until the call ends.
void putln_all(WriterObject* self, std::initializer_list<handle> lines) {
    for (handle line : lines) slot::putln(self, line);
}

// --- table entries ----------------------------------------------------------------

PyObject* vt_put(WriterObject* self, PyObject* code, int skip) {
    return overridable(self, skip, own_put, entry_caches().put, S(strs::put), priv().spec_put, code, put);
}
PyObject* vt_putln(WriterObject* self, PyObject* code, PyObject* safe, int skip) {
    return entry([&]() -> object {
        // The override is looked up only when skip is unset and the built-in entry is not already
        // known to run.
        if (!skip && !entries_run_own(self, own_putln))
            if (object ov = override_of(self, entry_caches().putln, S(strs::putln), priv().spec_putln)) {
                // The override gets only the arguments that were given, so its own defaults apply
                // to the rest. When safe comes without code, an empty str fills the first place.
                if (safe) return tarnis::call(ov, code ? code : S(strs::empty).ptr(), safe);
                if (code) return tarnis::call(ov, code);
                return tarnis::call(ov);
            }
        putln(self, code, safe);
        return py::none();
    });
}
PyObject* vt_put_multilines(WriterObject* self, PyObject* code) {
    return entry([&] { put_multilines(self, code); });
}

}  // namespace

void fill_line_slots(WriterVTable& vt) {
    vt.put_multilines = vt_put_multilines;
    vt.put = vt_put;
    vt.putln = vt_putln;
}

void bind_line_output(Module& m) {
    Private& p = priv();
    p.spec_put = writer_method(m, "put(self, code)", [](WriterObject* self, Call& c) {
        // An override calls this method to reach the built-in put; without skip_dispatch the
        // lookup would find the override again and recurse without end.
        tarnis::steal(vt_put(self, c[1].ptr(), skip_dispatch));
    });
    p.spec_putln = writer_method(m, "putln(self, code='', safe=False)", [](WriterObject* self, Call& c) {
        tarnis::steal(vt_putln(self, c[1].ptr(), c[2].ptr(), skip_dispatch));
    });
    writer_method(m, "begin_block(self)", [](WriterObject* self, Call&) {
        slot::putln(self, S(strs::opening_brace));
        // This step comes on top of any that putln takes for the brace. end_block takes the same
        // one back before its own brace, so the two calls must stay paired.
        self->level += 1;
    });
    writer_method(m, "end_block(self)", [](WriterObject* self, Call&) {
        self->level -= 1;
        slot::putln(self, S(strs::closing_brace));
    });
    writer_method(m, "put_h_guard(self, guard)", [](WriterObject* self, Call& c) {
        // Both texts are formatted before the first line goes out, so a guard that fails to format
        // writes nothing.
        object ifndef = percent_formatted(S(strs::ifndef_format), c[1]);
        putln_all(self, {ifndef, percent_formatted(S(strs::define_format), c[1])});
    });
    writer_method(m, "put_generated_by(self)", [](WriterObject* self, Call&) {
        object marker = tarnis::attr(priv().Kitbag, S(strs::GENERATED_BY_MARKER));
        // The empty text makes putln write a bare line end, which leaves a blank line after the
        // marker.
        putln_all(self, {marker, S(strs::empty)});
    });
    writer_method(m, "redef_builtin_expect(self, cond)", [](WriterObject* self, Call& c) {
        // The undef lines precede the define lines because C lets a macro take a different body
        // only after #undef. undef_builtin_expect repeats the sequence with other define lines.
        putln_all(self, {percent_formatted(S(strs::if_format), c[1]), S(strs::undef_likely), S(strs::undef_unlikely),
                         S(strs::define_likely_hint), S(strs::define_unlikely_hint), S(strs::endif)});
    });
    writer_method(m, "undef_builtin_expect(self, cond)", [](WriterObject* self, Call& c) {
        putln_all(self, {percent_formatted(S(strs::if_format), c[1]), S(strs::undef_likely), S(strs::undef_unlikely),
                         S(strs::define_likely_plain), S(strs::define_unlikely_plain), S(strs::endif)});
    });
    writer_method(m, "putln_openmp(self, string)", [](WriterObject* self, Call& c) {
        putln_all(self, {S(strs::ifdef_openmp), c[1], S(strs::endif_openmp)});
    });
}

}  // namespace code
