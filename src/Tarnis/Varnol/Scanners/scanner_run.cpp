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

// The one-character strings of the Latin-1 range, made once: most input characters come from here.
PyObject* latin1_chars[256];

object char_object(Py_UCS4 ch) {
    if (ch < 256) {
        PyObject*& c = latin1_chars[ch];
        if (!c) c = tarnis::steal(PyUnicode_FromOrdinal(static_cast<int>(ch))).release().ptr();
        return tarnis::borrow(c);
    }
    return tarnis::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
}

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

// Walks the compiled table from the dict `state` for as long as it can: to the state where the
// machine blocks, or to where a refill changed the dicts.  Leaves state, the cursor and the back-up
// record as the walk over the dicts would have them there, for that walk to go on from.
// True when the machine blocked: the walk over the dicts would block at the same step.
bool table_walk(Cursor& cur, Backup& backup, object& state) {
    TableUse in_use;
    MachineTable* t = machine_table(state.ptr());
    if (!t || !t->usable) return false;
    int32_t ev = event_code(cur.cur_char.ptr());
    if (ev == ev_unknown) return false;
    const MachineTable& table = *t;
    int32_t st = 0;
    // The back-up record in integers; the action is borrowed from its dict until flushed.
    PyObject* b_action = nullptr;
    int32_t b_ev = 0, b_input_state = 0;
    int64_t b_pos = 0, b_line = 0, b_line_start = 0, b_next = 0;
    auto flush_backup = [&] {
        if (!b_action) return;
        if (backup.action.ptr() != b_action) backup.action = tarnis::borrow(b_action);
        backup.cur_pos = b_pos;
        backup.cur_line = b_line;
        backup.cur_line_start = b_line_start;
        backup.cur_char = event_object(b_ev);
        backup.input_state = b_input_state;
        backup.next_pos = b_next;
        b_action = nullptr;
    };
    for (;;) {
        PyObject* action = table.actions[st];
        if (action != Py_None) {
            b_action = action;
            b_ev = ev;
            b_pos = cur.cur_pos;
            b_line = cur.cur_line;
            b_line_start = cur.cur_line_start;
            b_input_state = cur.input_state;
            b_next = cur.next_pos;
        }
        int32_t next = table.next[static_cast<size_t>(st) * table.columns + table.column(ev)];
        if (next < 0) break;
        st = next;
        switch (cur.input_state) {
            case 1: {
                cur.cur_pos = cur.next_pos;
                int64_t index = position_sub(cur.next_pos, cur.buf_start_pos);
                int32_t c;
                if (index >= 0 && index < cur.buf_len) {
                    cur.next_pos = position_add(cur.next_pos, 1);
                    c = static_cast<int32_t>(PyUnicode_READ(cur.kind, cur.data, index));
                } else {
                    // The refill runs interpreter code, which may change or release the dicts.
                    object here = tarnis::borrow(table.dicts[st]);
                    flush_backup();
                    object got = cur.next_char();
                    c = PyUnicode_GET_LENGTH(got.ptr()) ? static_cast<int32_t>(PyUnicode_READ_CHAR(got.ptr(), 0))
                                                         : ev_empty;
                    if (!t->valid) {
                        cur.cur_char = c == '\n' || c == ev_empty ? tarnis::borrow(priv().EOL) : std::move(got);
                        cur.input_state = c == '\n' ? 2 : c == ev_empty ? 4 : 1;
                        state = std::move(here);
                        return false;
                    }
                }
                if (c == '\n') {
                    ev = ev_eol;
                    cur.input_state = 2;
                } else if (c == ev_empty) {
                    ev = ev_eol;
                    cur.input_state = 4;
                } else {
                    ev = c;
                }
                break;
            }
            case 2:
                ev = '\n';
                cur.input_state = 3;
                break;
            case 3:
                cur.cur_line = position_add(cur.cur_line, 1);
                cur.cur_line_start = cur.cur_pos = cur.next_pos;
                ev = ev_bol;
                cur.input_state = 1;
                break;
            case 4:
                ev = ev_eof;
                cur.input_state = 5;
                break;
            default:
                ev = ev_empty;
        }
    }
    flush_backup();
    cur.cur_char = event_object(ev);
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
    Cursor cur(self);
    Backup backup;
    backup.cur_char = tarnis::this_module().empty_str;
    const bool trace = self->trace != 0;
    object result = py::none();
    bool blocked = !trace && !state.is_none() && table_walk(cur, backup, state);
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
    object l = tarnis::steal(PyLong_FromLongLong(line));
    object c = tarnis::steal(PyLong_FromLongLong(column));
    return tarnis::steal(PyTuple_Pack(3, name.ptr(), l.ptr(), c.ptr()));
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
            object value = perform_action(action, me, self->text);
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
