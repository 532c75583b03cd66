// Error exits: the position record, the conditional exits, the branch hint and the negative-result line.
#include "../writer.h"

namespace code {

namespace {

object item(handle seq, Py_ssize_t i) { return tarnis::steal(PySequence_GetItem(seq.ptr(), i)); }

object by_name(WriterObject* self, handle name, std::initializer_list<handle> args) {
    object method = tarnis::attr(self_of(self), name);
    py::tuple t(args.size());
    size_t i = 0;
    for (handle a : args) t[i++] = a;
    return tarnis::steal(PyObject_Call(method.ptr(), t.ptr(), nullptr));
}

object set_error_info(WriterObject* self, handle pos, handle used) {
    FunctionStateObject* fs = funcstate_of(self, "declares_error_position");
    object state = self->funcstate;  // kept while the calls below run
    fs->declares_error_position = 1;
    if (tarnis::truth(used)) fs->uses_error_indicator = 1;
    object index = by_name(self, S(strs::lookup_filename), {item(pos, 0)});
    return formatted(S(strs::mark_err_pos_format), {index, item(pos, 1)});
}

object error_goto_if(WriterObject* self, handle cond, handle pos) {
    object hinted = by_name(self, S(strs::unlikely), {cond});
    object exit = by_name(self, S(strs::error_goto), {pos});
    return formatted(S(strs::if_exit_format), {hinted, exit});
}

object conditional(WriterObject* self, handle format, std::initializer_list<handle> args, handle pos) {
    return by_name(self, S(strs::error_goto_if), {formatted(format, args), pos});
}

}  // namespace

void bind_error_exits(Module& m) {
    writer_method(m, "set_error_info(self, pos, used=False)",
                  [](WriterObject* self, Call& c) { return set_error_info(self, c[1], c[2]); });
    writer_method(m, "error_goto_if(self, cond, pos)",
                  [](WriterObject* self, Call& c) { return error_goto_if(self, c[1], c[2]); });
    writer_method(m, "error_goto_if_null(self, cname, pos)", [](WriterObject* self, Call& c) {
        return conditional(self, S(strs::not_format), {c[1]}, c[2]);
    });
    writer_method(m, "error_goto_if_neg(self, cname, pos)", [](WriterObject* self, Call& c) {
        return conditional(self, S(strs::negative_format), {c[1]}, c[2]);
    });
    writer_method(m, "error_goto_if_PyErr(self, pos)", [](WriterObject* self, Call& c) {
        return by_name(self, S(strs::error_goto_if), {S(strs::PyErr_Occurred_call), c[1]});
    });
    writer_method(m, "unlikely(self, cond)", [](WriterObject*, Call& c) -> object {
        if (tarnis::truth(tarnis::attr(priv().Traskell, S(strs::gcc_branch_hints))))
            return formatted(S(strs::unlikely_format), {c[1]});
        return py::reinterpret_borrow<object>(c[1]);
    });
    writer_method(m, "put_error_if_neg(self, pos, value)", [](WriterObject* self, Call& c) {
        object exit = by_name(self, S(strs::error_goto), {c[1]});
        slot::putln(self, formatted(S(strs::if_negative_exit_format), {c[2], exit}));
    });
}

}  // namespace code
