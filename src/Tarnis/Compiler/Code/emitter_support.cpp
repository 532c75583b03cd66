// The three emitter services the writer core uses: the nanny flag, position offsets and the error exit.
#include "writer.h"
#include "emitters/error_exit.h"

#include <unordered_set>

namespace code {

namespace {

// The flag is only ever raised here, never cleared, and the function state is touched only when
// both conditions hold. A writer without one thus fails only if the nanny is really needed.
void vt_handle_refnanny(WriterObject* self, PyObject* type, int nanny) {
    tarnis::boundary([&]() -> int {
        bool supports = flag_of<strs::supports_refnanny>(type);
        if (nanny && supports) funcstate_of(self, "needs_refnanny")->needs_refnanny = 1;
        return 0;
    });
}

// Walks from the current scope outwards through parent_scope. The innermost scope that knows the
// position wins, and 0 is returned when none does.
object pos_to_offset(WriterObject* self, handle pos) {
    object scope = funcstate_of(self, "scope")->scope;
    std::unordered_set<PyObject*> seen;
    py::list walked;  // keeps every scope of the walk alive, so their addresses stay unique
    while (tarnis::truth(scope)) {
        // A scope met twice means the chain is a ring, which would otherwise keep the loop going
        // for ever.
        if (!seen.insert(scope.ptr()).second)
            tarnis::raise(PyExc_RuntimeError, "parent_scope chain comes back to a scope it has passed");
        walked.append(scope);
        object offsets = tarnis::attr(scope, S(strs::node_positions_to_offset));
        if (tarnis::contains(offsets, pos)) return tarnis::steal(PyObject_GetItem(offsets.ptr(), pos.ptr()));
        scope = tarnis::attr(scope, S(strs::parent_scope));
    }
    return py::int_(0);
}

// pos[i], read from an exact tuple directly.
object position_part(handle pos, Py_ssize_t i) {
    // Other sequences, tuple subclasses and indexes past the end go to the sequence protocol,
    // which raises the IndexError. The index must not be negative.
    if (PyTuple_CheckExact(pos.ptr()) && i < PyTuple_GET_SIZE(pos.ptr()))
        return py::reinterpret_borrow<object>(PyTuple_GET_ITEM(pos.ptr(), i));
    return tarnis::steal(PySequence_GetItem(pos.ptr(), i));
}

}  // namespace

// The global state's lookup_filename, called as the writer's own lookup_filename calls it.
ErrorExit error_exit(WriterObject* self, handle pos, bool used) {
    // Called for its check alone: it raises the error for a missing function state before the
    // field is used.
    funcstate_of(self, "error_label");
    object state = self->funcstate;  // kept: use_label or lookup_filename may replace the writer's field
    FunctionStateObject* fs = as_funcstate(state);
    ErrorExit e{fs->error_label, {}, {}};
    call_by_name(state, by_name_sites().use_label, S(strs::use_label), [&] {
        use_label(fs, e.label);
        return py::none();
    }, e.label);
    // With no position the index stays empty, which the text functions below read as a plain goto.
    if (pos.is_none()) return e;
    fs->declares_error_position = 1;
    if (used) fs->uses_error_indicator = 1;
    object descriptor = position_part(pos, 0);
    // The lookup goes by name so that a subclass's lookup_filename is honoured. The first part of
    // pos is the descriptor, the second the line.
    e.index = call_by_name(self_of(self), by_name_sites().lookup_filename, S(strs::lookup_filename),
                           [&] { return lookup_filename(self, descriptor); }, descriptor);
    e.line = position_part(pos, 1);
    return e;
}

object error_exit_text(const ErrorExit& e) {
    if (!e.index) return formatted(S(strs::goto_format), {e.label});
    return formatted(S(strs::err_format), {e.index, e.line, e.label});
}

// Builds the exit in pieces, for example __OVX_ERR(3, 42, L) with a position. On false, the
// earlier pieces have already been added to line.
bool add_error_exit(TextPieces& line, const ErrorExit& e) {
    if (!e.index) {
        line.literal("goto ");
        if (!line.add(e.label)) return false;
        line.literal(";");
        return true;
    }
    line.literal("__OVX_ERR(");
    if (!line.add(e.index)) return false;
    line.literal(", ");
    if (!line.add(e.line)) return false;
    line.literal(", ");
    if (!line.add(e.label)) return false;
    line.literal(")");
    return true;
}

// Answers true only if error_goto is still this module's own method with its single default, which
// is then stored in used. On false, used is left unchanged.
bool own_error_goto(WriterObject* self, bool& used) {
    ByName& site = by_name_sites().error_goto;
    if (!site.spec || !tarnis::finds_own(site.cache, self_of(self), S(strs::error_goto), site.spec)) return false;
    PyObject* d = sole_default(self_of(self), S(strs::error_goto));
    if (!d) return false;
    used = tarnis::truth(d);
    return true;
}

object error_goto(WriterObject* self, handle pos, bool used) { return error_exit_text(error_exit(self, pos, used)); }

void fill_refnanny_slot(WriterVTable& vt) { vt.handle_refnanny = vt_handle_refnanny; }

void bind_emitter_support(Module& m) {
    writer_method(m, "pos_to_offset(self, pos, /)", [](WriterObject* self, Call& c) { return pos_to_offset(self, c[1]); });
    // The returned spec is kept so that own_error_goto can later compare the method it finds with
    // this one.
    by_name_sites().error_goto.spec = writer_method(
        m, "error_goto(self, pos, used=True)",
        [](WriterObject* self, Call& c) { return error_goto(self, c[1], tarnis::truth(c[2])); });
}

}  // namespace code
