// Error exits: the position record, the conditional exits, the branch hint and the negative-result line.
#include "error_exit.h"
#include "../globalstate/globalstate.h"

namespace code {

namespace {

object item(handle seq, Py_ssize_t i) { return tarnis::steal(PySequence_GetItem(seq.ptr(), i)); }

template <class... Args>
object by_name(WriterObject* self, handle name, Args... args) {
    return tarnis::call_method(self_of(self), name, args...);
}

// The switch as Traskell's dictionary holds it, the value kept until that dictionary changes.
bool branch_hints() { return tarnis::truth(globalstate::module_attr(priv().Traskell, S(strs::gcc_branch_hints))); }

object unlikely(handle cond) {
    if (branch_hints()) return formatted(S(strs::unlikely_format), {cond});
    return py::reinterpret_borrow<object>(cond);
}

bool finds_own_site(WriterObject* self, ByName& site, handle name) {
    return site.spec && tarnis::finds_own(site.cache, self_of(self), name, site.spec);
}

object call_unlikely(WriterObject* self, handle cond) {
    return call_by_name(self_of(self), by_name_sites().unlikely, S(strs::unlikely), [&] { return unlikely(cond); },
                        cond);
}

object call_error_goto(WriterObject* self, handle pos) {
    bool used = true;
    if (own_error_goto(self, used)) return error_goto(self, pos, used);
    return by_name(self, S(strs::error_goto), pos);
}

object set_error_info(WriterObject* self, handle pos, handle used) {
    FunctionStateObject* fs = funcstate_of(self, "declares_error_position");
    object state = self->funcstate;  // kept while the calls below run
    fs->declares_error_position = 1;
    if (tarnis::truth(used)) fs->uses_error_indicator = 1;
    object descriptor = item(pos, 0);
    object index = call_by_name(self_of(self), by_name_sites().lookup_filename, S(strs::lookup_filename),
                                [&] { return lookup_filename(self, descriptor); }, descriptor);
    return formatted(S(strs::mark_err_pos_format), {index, item(pos, 1)});
}

// The condition of an exit test: format % (cname,), or cname itself when there is no format;
// `before` and `after` are the format's text around its "%s".
struct Condition {
    handle format;
    handle cname;
    const char* before = "";
    const char* after = "";
    object text() const { return format ? formatted(format, {cname}) : py::reinterpret_borrow<object>(cname); }
};

// error_goto_if's body on a condition whose value is an exact str: "if (<hinted>) <exit>", written
// once.  The calls by name (unlikely, error_goto) and their effects come in the same order as
// the nested formats' path; that path makes the text when an overridden call returned
// something other than an exact str or int, whose str() must run where it ran before.
object error_goto_if(WriterObject* self, const Condition& c, handle pos) {
    ByNameSites& sites = by_name_sites();
    object hinted;  // what an overridden unlikely returned
    bool hints = false;
    if (finds_own_site(self, sites.unlikely, S(strs::unlikely))) hints = branch_hints();
    else hinted = by_name(self, S(strs::unlikely), c.text());
    bool used = true;
    const bool own_exit = own_error_goto(self, used);
    ErrorExit exit_parts;
    object exit;  // what an overridden error_goto returned
    if (own_exit) exit_parts = error_exit(self, pos, used);
    else exit = by_name(self, S(strs::error_goto), pos);
    TextPieces line;
    line.literal("if (");
    bool plain = true;
    if (hinted) {
        plain = line.add(hinted);
    } else {
        if (hints) line.literal("unlikely(");
        line.text(c.before);
        line.add(c.cname);
        line.text(c.after);
        if (hints) line.literal(")");
    }
    line.literal(") ");
    plain = plain && (own_exit ? add_error_exit(line, exit_parts) : line.add(exit));
    if (plain) return line.build();
    if (!hinted) hinted = hints ? formatted(S(strs::unlikely_format), {c.text()}) : c.text();
    if (own_exit) exit = error_exit_text(exit_parts);
    return formatted(S(strs::if_exit_format), {hinted, exit});
}

object error_goto_if(WriterObject* self, handle cond, handle pos) {
    if (PyUnicode_CheckExact(cond.ptr())) return error_goto_if(self, Condition{handle(), cond}, pos);
    object hinted = call_unlikely(self, cond);
    object exit = call_error_goto(self, pos);
    return formatted(S(strs::if_exit_format), {hinted, exit});
}

object call_error_goto_if(WriterObject* self, handle cond, handle pos) {
    return call_by_name(self_of(self), by_name_sites().error_goto_if, S(strs::error_goto_if),
                        [&] { return error_goto_if(self, cond, pos); }, cond, pos);
}

object conditional(WriterObject* self, const Condition& c, handle pos) {
    if (!PyUnicode_CheckExact(c.cname.ptr())) return call_error_goto_if(self, c.text(), pos);
    if (finds_own_site(self, by_name_sites().error_goto_if, S(strs::error_goto_if))) return error_goto_if(self, c, pos);
    return by_name(self, S(strs::error_goto_if), c.text(), pos);
}

}  // namespace

void bind_error_exits(Module& m) {
    writer_method(m, "set_error_info(self, pos, used=False)",
                  [](WriterObject* self, Call& c) { return set_error_info(self, c[1], c[2]); });
    by_name_sites().error_goto_if.spec = writer_method(
        m, "error_goto_if(self, cond, pos)", [](WriterObject* self, Call& c) { return error_goto_if(self, c[1], c[2]); });
    writer_method(m, "error_goto_if_null(self, cname, pos)", [](WriterObject* self, Call& c) {
        return conditional(self, Condition{S(strs::not_format), c[1], "!", ""}, c[2]);
    });
    writer_method(m, "error_goto_if_neg(self, cname, pos)", [](WriterObject* self, Call& c) {
        return conditional(self, Condition{S(strs::negative_format), c[1], "(", " < 0)"}, c[2]);
    });
    writer_method(m, "error_goto_if_PyErr(self, pos)", [](WriterObject* self, Call& c) {
        return call_error_goto_if(self, S(strs::PyErr_Occurred_call), c[1]);
    });
    by_name_sites().unlikely.spec =
        writer_method(m, "unlikely(self, cond)", [](WriterObject*, Call& c) { return unlikely(c[1]); });
    writer_method(m, "put_error_if_neg(self, pos, value)", [](WriterObject* self, Call& c) {
        object exit = call_error_goto(self, c[1]);
        slot::putln(self, formatted(S(strs::if_negative_exit_format), {c[2], exit}));
    });
}

}  // namespace code
