// Error exits: the position record, the conditional exits, the branch hint and the negative-result line.
#include "../writer.h"

namespace code {

namespace {

object item(handle seq, Py_ssize_t i) { return tarnis::steal(PySequence_GetItem(seq.ptr(), i)); }

template <class... Args>
object by_name(WriterObject* self, handle name, Args... args) {
    return tarnis::call_method(self_of(self), name, args...);
}

object unlikely(handle cond) {
    if (tarnis::truth(tarnis::attr(priv().Traskell, S(strs::gcc_branch_hints))))
        return formatted(S(strs::unlikely_format), {cond});
    return py::reinterpret_borrow<object>(cond);
}

object call_unlikely(WriterObject* self, handle cond) {
    return call_by_name(self_of(self), by_name_sites().unlikely, S(strs::unlikely), [&] { return unlikely(cond); },
                        cond);
}

object call_error_goto(WriterObject* self, handle pos) {
    ByName& site = by_name_sites().error_goto;
    if (site.spec && tarnis::finds_own(site.cache, self_of(self), S(strs::error_goto), site.spec))
        if (PyObject* used = sole_default(self_of(self), S(strs::error_goto)))
            return error_goto(self, pos, tarnis::truth(used));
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

object error_goto_if(WriterObject* self, handle cond, handle pos) {
    object hinted = call_unlikely(self, cond);
    object exit = call_error_goto(self, pos);
    return formatted(S(strs::if_exit_format), {hinted, exit});
}

object call_error_goto_if(WriterObject* self, handle cond, handle pos) {
    return call_by_name(self_of(self), by_name_sites().error_goto_if, S(strs::error_goto_if),
                        [&] { return error_goto_if(self, cond, pos); }, cond, pos);
}

object conditional(WriterObject* self, handle format, std::initializer_list<handle> args, handle pos) {
    return call_error_goto_if(self, formatted(format, args), pos);
}

}  // namespace

void bind_error_exits(Module& m) {
    writer_method(m, "set_error_info(self, pos, used=False)",
                  [](WriterObject* self, Call& c) { return set_error_info(self, c[1], c[2]); });
    by_name_sites().error_goto_if.spec = writer_method(
        m, "error_goto_if(self, cond, pos)", [](WriterObject* self, Call& c) { return error_goto_if(self, c[1], c[2]); });
    writer_method(m, "error_goto_if_null(self, cname, pos)", [](WriterObject* self, Call& c) {
        return conditional(self, S(strs::not_format), {c[1]}, c[2]);
    });
    writer_method(m, "error_goto_if_neg(self, cname, pos)", [](WriterObject* self, Call& c) {
        return conditional(self, S(strs::negative_format), {c[1]}, c[2]);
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
