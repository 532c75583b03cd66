// Scanner's recognition: the input-event step with refills, the longest-match loop, scan_a_token and read.
#include "Actions/action_objects.h"
#include "Scanners/machine_table.h"
#include "Scanners/scanners_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::scanners {

using py::handle;
using py::object;

namespace {

constexpr Py_ssize_t refill_size = 4096;

// tarnis::truth, with the machine walk's common cases (None, dict, str) first.
bool walk_truth(handle o) {
    if (o.is_none()) return false;
    if (PyDict_CheckExact(o.ptr())) return PyDict_GET_SIZE(o.ptr()) != 0;
    if (PyUnicode_CheckExact(o.ptr())) return PyUnicode_GET_LENGTH(o.ptr()) != 0;
    return tarnis::truth(o);
}

// The loop's local copies of the scanner's input side.
struct Cursor {
    ScannerObject* self;
    int64_t cur_pos, cur_line, cur_line_start, next_pos, buf_start_pos;
    int32_t input_state;
    object cur_char, buffer;
    Py_ssize_t buf_len = 0;
    int kind = 0;
    const void* data = nullptr;

    explicit Cursor(ScannerObject* s)
        : self(s), cur_pos(s->cur_pos), cur_line(s->cur_line), cur_line_start(s->cur_line_start),
          next_pos(s->next_pos), buf_start_pos(s->buf_start_pos), input_state(s->input_state),
          cur_char(s->cur_char), buffer(s->buffer) {
        if (buffer.is_none()) none_has_no_len();
        set_buffer(buffer);
    }
    void set_buffer(object b) {
        buffer = std::move(b);
        buf_len = PyUnicode_GET_LENGTH(buffer.ptr());
        kind = PyUnicode_KIND(buffer.ptr());
        data = PyUnicode_DATA(buffer.ptr());
    }
    void write_back() const {
        self->cur_pos = cur_pos;
        self->cur_line = cur_line;
        self->cur_line_start = cur_line_start;
        self->cur_char = cur_char;
        self->input_state = input_state;
        self->next_pos = next_pos;
    }
    // The buffered character at absolute position pos; positions are caller-writable, so check them.
    object char_at(int64_t pos) const {
        int64_t index = position_sub(pos, buf_start_pos);
        if (index < 0 || index >= buf_len) tarnis::raise(PyExc_IndexError, "string index out of range");
        return char_object(PyUnicode_READ(kind, data, index));
    }
    // Takes one character from the input; the empty string at its end.
    object next_char() {
        int64_t index = position_sub(next_pos, buf_start_pos);
        if (index >= 0 && index < buf_len) {
            next_pos = position_add(next_pos, 1);
            return char_object(PyUnicode_READ(kind, data, index));
        }
        if (index < 0) tarnis::raise(PyExc_IndexError, "string index out of range");
        int64_t start = self->start_pos;
        object more = self->stream.attr(S(strs::read))(refill_size);
        tarnis::expect_exact(more, &PyUnicode_Type, true);
        object old = self->buffer;
        if (old.is_none()) none_not_subscriptable();
        int64_t keep_from = position_sub(start, self->buf_start_pos);
        if (keep_from < 0) tarnis::raise(PyExc_IndexError, "string index out of range");
        object kept = tarnis::steal(PySequence_GetSlice(old.ptr(), keep_from, PY_SSIZE_T_MAX));
        object joined = tarnis::steal(PyNumber_Add(kept.ptr(), more.ptr()));
        tarnis::expect_exact(joined, &PyUnicode_Type, false);
        self->buffer = joined;
        self->buf_start_pos = start;
        buf_start_pos = start;
        set_buffer(joined);
        if (PyUnicode_GET_LENGTH(more.ptr()) == 0) return tarnis::this_module().empty_str;
        object c = char_at(next_pos);
        next_pos = position_add(next_pos, 1);
        return c;
    }
    // One input event.
    void step() {
        switch (input_state) {
            case 1: {
                cur_pos = next_pos;
                object c = next_char();
                if (PyUnicode_GET_LENGTH(c.ptr()) == 1 && PyUnicode_READ_CHAR(c.ptr(), 0) == '\n') {
                    cur_char = tarnis::borrow(priv().EOL);
                    input_state = 2;
                } else if (PyUnicode_GET_LENGTH(c.ptr()) == 0) {
                    cur_char = tarnis::borrow(priv().EOL);
                    input_state = 4;
                } else {
                    cur_char = std::move(c);
                }
                break;
            }
            case 2:
                cur_char = tarnis::borrow(S(strs::newline).ptr());
                input_state = 3;
                break;
            case 3:
                cur_line = position_add(cur_line, 1);
                cur_line_start = cur_pos = next_pos;
                cur_char = tarnis::borrow(priv().BOL);
                input_state = 1;
                break;
            case 4:
                cur_char = tarnis::borrow(priv().EOF_);
                input_state = 5;
                break;
            default:
                cur_char = tarnis::this_module().empty_str;
        }
    }
};

struct Backup {
    object action = py::none();
    int64_t cur_pos = 0, cur_line = 0, cur_line_start = 0, next_pos = 0;
    int32_t input_state = 0;
    object cur_char;
};

// The walk over the compiled table for a match that ends inside the buffer, straight from the
// scanner's fields to their values after the match, as the walk over the dicts leaves them.
// False, with nothing changed, when the table cannot be used or the walk reaches the end of
// the buffer (a refill, which the general walk does) or the limits of the positions.
bool quick_walk(ScannerObject* self, PyObject* initial, object& result) {
    MachineTable* t = machine_table(initial);
    if (!t || !t->usable) return false;
    int32_t first = event_code(self->cur_char.ptr());
    if (first == ev_unknown) return false;
    const MachineTable& table = *t;
    PyObject* buffer = self->buffer.ptr();
    const Py_ssize_t buf_len = PyUnicode_GET_LENGTH(buffer);
    const int kind = PyUnicode_KIND(buffer);
    const void* data = PyUnicode_DATA(buffer);
    const int64_t buf_start = self->buf_start_pos;
    // The current event with the six values, and the back-up record of them.
    struct Place {
        int32_t ev, input_state;
        int64_t cur_pos, cur_line, line_start, next_pos;
    } at{first, self->input_state, self->cur_pos, self->cur_line, self->cur_line_start, self->next_pos}, backup{};
    PyObject* b_action = nullptr;  // borrowed from its dict
    int32_t st = 0;
    for (;;) {
        PyObject* action = table.actions[st];
        if (action != Py_None) {
            b_action = action;
            backup = at;
        }
        int32_t next = table.next[static_cast<size_t>(st) * table.columns + table.column(at.ev)];
        if (next < 0) break;
        st = next;
        switch (at.input_state) {
            case 1: {
                int64_t index;
                if (__builtin_sub_overflow(at.next_pos, buf_start, &index) || index < 0 || index >= buf_len ||
                    at.next_pos == INT64_MAX)
                    return false;
                at.cur_pos = at.next_pos++;
                int32_t c = static_cast<int32_t>(PyUnicode_READ(kind, data, index));
                if (c == '\n') {
                    at.ev = ev_eol;
                    at.input_state = 2;
                } else {
                    at.ev = c;
                }
                break;
            }
            case 2:
                at.ev = '\n';
                at.input_state = 3;
                break;
            case 3:
                if (at.cur_line == INT64_MAX) return false;
                at.cur_line += 1;
                at.line_start = at.cur_pos = at.next_pos;
                at.ev = ev_bol;
                at.input_state = 1;
                break;
            case 4:
                at.ev = ev_eof;
                at.input_state = 5;
                break;
            default:
                at.ev = ev_empty;
        }
    }
    if (b_action) at = backup;
    result = tarnis::borrow(b_action ? b_action : Py_None);
    self->cur_pos = at.cur_pos;
    self->cur_line = at.cur_line;
    self->cur_line_start = at.line_start;
    self->cur_char = event_object(at.ev);
    self->input_state = at.input_state;
    self->next_pos = at.next_pos;
    return true;
}

object dict_get(handle state, handle key, PyObject* missing) {
    PyObject* v = PyDict_GetItemWithError(state.ptr(), key.ptr());
    if (v) return tarnis::borrow(v);
    if (PyErr_Occurred()) tarnis::throw_error();
    return tarnis::borrow(missing);
}

void print_line(object line) { tarnis::this_module().builtin("print")(line); }

}  // namespace

object run_machine_inlined(ScannerObject* self) {
    object state = self->initial_state;
    tarnis::expect_exact(state, &PyDict_Type, true);
    object result = py::none();
    if (!self->trace && !state.is_none() && !self->buffer.is_none() && quick_walk(self, state.ptr(), result))
        return result;
    Cursor cur(self);
    Backup backup;
    backup.cur_char = tarnis::this_module().empty_str;
    const bool trace = self->trace != 0;
    bool blocked = false;
    while (!blocked) {
        if (state.is_none()) none_not_subscriptable();
        if (trace) {
            long number = to_c_long32(state[S(strs::number)]);
            object event = tarnis::steal(PyObject_Repr(cur.cur_char.ptr()));
            print_line(tarnis::steal(PyUnicode_FromFormat("State %ld, %d/%lld:%U -->", number, (int)cur.input_state,
                                                          (long long)cur.cur_pos, event.ptr())));
        }
        PyObject* action = PyDict_GetItemWithError(state.ptr(), S(strs::action).ptr());
        if (!action) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, S(strs::action).ptr());
            tarnis::throw_error();
        }
        if (action != Py_None) {
            // Assign the references only when they change: most steps keep both.
            if (backup.action.ptr() != action) backup.action = tarnis::borrow(action);
            backup.cur_pos = cur.cur_pos;
            backup.cur_line = cur.cur_line;
            backup.cur_line_start = cur.cur_line_start;
            if (backup.cur_char.ptr() != cur.cur_char.ptr()) backup.cur_char = cur.cur_char;
            backup.input_state = cur.input_state;
            backup.next_pos = cur.next_pos;
        }
        PyObject* found = PyDict_GetItemWithError(state.ptr(), cur.cur_char.ptr());
        if (found && PyDict_CheckExact(found) && PyDict_GET_SIZE(found) != 0 && !trace) {
            // The common step, a transition to a state with entries: nothing here can run interpreter code
            // between the look-up and taking the reference.
            state = tarnis::borrow(found);
            cur.step();
            continue;
        }
        if (!found && PyErr_Occurred()) tarnis::throw_error();
        object next = tarnis::borrow(found ? found : priv().not_found);
        if (next.ptr() == priv().not_found) {
            if (walk_truth(cur.cur_char)) next = dict_get(state, S(strs::else_), Py_None);
            else next = cur.cur_char;
        }
        if (walk_truth(next)) {
            if (trace) print_line(percent("State %d", next[S(strs::number)]));
            tarnis::expect_exact(next, &PyDict_Type, true);
            state = std::move(next);
            cur.step();
            continue;
        }
        if (trace) print_line(tarnis::borrow(S(strs::blocked).ptr()));
        blocked = true;
    }
    if (!backup.action.is_none()) {
        result = backup.action;
        cur.cur_pos = backup.cur_pos;
        cur.cur_line = backup.cur_line;
        cur.cur_line_start = backup.cur_line_start;
        cur.cur_char = backup.cur_char;
        cur.input_state = backup.input_state;
        cur.next_pos = backup.next_pos;
    }
    cur.write_back();
    if (trace && !result.is_none()) print_line(percent("Doing %s", result));
    return result;
}

namespace {

// A new (name, line, column) tuple.
object position_tuple(handle name, int64_t line, int64_t column) {
    Private& p = priv();
    if (!p.line_object || p.line_number != line) {
        object l = tarnis::steal(PyLong_FromLongLong(line));
        Py_XSETREF(p.line_object, l.release().ptr());
        p.line_number = line;
    }
    object c = tarnis::steal(PyLong_FromLongLong(column));
    return tarnis::steal(PyTuple_Pack(3, name.ptr(), p.line_object, c.ptr()));
}

// An action's perform.  A Method action without keyword arguments is run here as a method
// call, which looks the name up on the stream as its perform does but builds no bound method
// and no argument tuple; its failures carry the same traceback entry.
object perform(handle action, handle stream, handle text) {
    auto* a = reinterpret_cast<ActionObject*>(action.ptr());
    if (a->vtab->perform == priv().method_perform) {
        auto* m = reinterpret_cast<MethodObject*>(action.ptr());
        if (m->kwargs.is_none() && PyUnicode_CheckExact(m->name.ptr())) {
            object name = m->name;  // held across the call: the callee may re-initialise the action
            return tarnis::traced("Tarnis.Varnol.Actions.Method.perform",
                                  [&] { return tarnis::call_method(stream, name, text); });
        }
    }
    return perform_action(action, stream, text);
}

// scan_a_token without its result tuple: the action (None at the end of the input), the text into text.
object scan_token(ScannerObject* self, object& text) {
    self->start_pos = self->cur_pos;
    self->current_token_position_tuple =
        position_tuple(self->name, self->cur_line, position_sub(self->cur_pos, self->cur_line_start));
    object action =
        tarnis::traced("Tarnis.Varnol.Scanners.Scanner.run_machine_inlined", [&] { return run_machine_inlined(self); });
    if (!action.is_none()) {
        if (self->trace) {
            object text = py::str(action);
            print_line(tarnis::steal(PyUnicode_FromFormat("Scanner: read: Performing %U %lld:%lld", text.ptr(),
                                                          (long long)self->start_pos, (long long)self->cur_pos)));
        }
        object buffer = self->buffer;
        if (buffer.is_none()) none_not_subscriptable();
        int64_t from = position_sub(self->start_pos, self->buf_start_pos);
        int64_t to = position_sub(self->cur_pos, self->buf_start_pos);
        if (from < 0 || to < 0) tarnis::raise(PyExc_IndexError, "string index out of range");
        // buffer is exactly a str, so a substring is its slice.
        text = tarnis::steal(PyUnicode_Substring(buffer.ptr(), from, to));
        return action;
    }
    if (self->cur_pos == self->start_pos &&
        (self->cur_char.is_none() ||
         tarnis::equal(self->cur_char, priv().EOF_))) {
        text = tarnis::this_module().empty_str;
        return action;
    }
    object errors = tarnis::this_module().global(S(strs::Vostrane));
    object error = errors.attr(S(strs::UnrecognizedInput))(handle(&self->ob_base), self->state_name);
    if (!PyExceptionInstance_Check(error.ptr()))
        tarnis::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    tarnis::throw_error();
}

}  // namespace

object scan_a_token(ScannerObject* self) {
    object text;
    object action = scan_token(self, text);
    return tarnis::steal(PyTuple_Pack(2, text.ptr(), action.ptr()));
}

object read(ScannerObject* self, bool skip_dispatch) {
    handle me(&self->ob_base);
    if (!skip_dispatch) {
        object override = tarnis::find_override(me, priv().scanner_type, S(strs::read), priv().read_spec);
        if (override) {
            object result = override();
            tarnis::expect_exact(result, &PyTuple_Type, true);
            return result;
        }
    }
    // The queue is read afresh each time round: an action may assign a new one.
    object queue;
    while ((queue = self->queue).is_none() || PyList_GET_SIZE(queue.ptr()) == 0) {
        // The text scan_token gives is always a str, so only the action needs checking.
        object text;
        object action =
            tarnis::traced("Tarnis.Varnol.Scanners.Scanner.scan_a_token", [&] { return scan_token(self, text); });
        if (!action.is_none() && !PyObject_TypeCheck(action.ptr(), priv().action_type))
            tarnis::raise(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(action.ptr())->tp_name,
                          priv().action_type->tp_name);
        self->text = std::move(text);
        if (action.is_none()) {
            produce(self, py::none(), handle());
            me.attr(S(strs::eof))();
        } else {
            object value = perform(action, me, self->text);
            if (!value.is_none()) {
                if (self->queue.ptr() == queue.ptr() && !queue.is_none() && PyList_GET_SIZE(queue.ptr()) == 0) {
                    // The token would be queued and taken straight back out, with no code run in
                    // between: hand it out directly.
                    object token = tarnis::steal(PyTuple_Pack(2, value.ptr(), self->text.ptr()));
                    object where = self->current_token_position_tuple;
                    tarnis::expect_exact(where, &PyTuple_Type, true);
                    self->last_token_position_tuple = std::move(where);
                    return token;
                }
                produce(self, value, handle());
            }
        }
    }
    object entry = list_item(queue, 0);
    PyObject* parts[2];
    object keep = tarnis::unpack_sequence(entry, 2, parts);
    tarnis::expect_exact(parts[1], &PyTuple_Type, true);
    self->last_token_position_tuple = tarnis::borrow(parts[1]);
    tarnis::check(PySequence_DelItem(queue.ptr(), 0));
    object result = tarnis::borrow(parts[0]);
    tarnis::expect_exact(result, &PyTuple_Type, true);
    return result;
}

}  // namespace tarnis::varnol::scanners
