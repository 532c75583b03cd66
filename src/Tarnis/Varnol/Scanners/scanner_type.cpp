// Scanner: fields and properties, construction, states, the token queue, positions and the C method table.
#include "Scanners/scanners_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"


namespace tarnis::varnol::scanners {

using py::handle;
using py::object;

namespace {

ScannerObject* scanner(PyObject* self) { return reinterpret_cast<ScannerObject*>(self); }

int64_t to_index64(handle value) {
    object index = tarnis::steal(PyNumber_Index(value.ptr()));
    long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) tarnis::throw_error();
    return v;
}

// Getters and setters of the integer fields; the closure points at the field's member pointer.
using IntMember = int64_t ScannerObject::*;
struct IntField {
    const char* name;
    IntMember member;
};
const IntField int_fields[] = {
    {"buf_start_pos", &ScannerObject::buf_start_pos}, {"next_pos", &ScannerObject::next_pos},
    {"cur_pos", &ScannerObject::cur_pos},             {"cur_line", &ScannerObject::cur_line},
    {"cur_line_start", &ScannerObject::cur_line_start}, {"start_pos", &ScannerObject::start_pos},
};
PyObject* get_int64(PyObject* self, void* field) {
    return PyLong_FromLongLong(scanner(self)->*(static_cast<const IntField*>(field)->member));
}
int set_int64(PyObject* self, PyObject* value, void* field) {
    return tarnis::boundary([&]() -> int {
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        scanner(self)->*(static_cast<const IntField*>(field)->member) = to_index64(value);
        return 0;
    });
}
PyObject* get_input_state(PyObject* self, void*) { return PyLong_FromLong(scanner(self)->input_state); }
int set_input_state(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        object v;
        if (PyLong_Check(value)) {
            v = tarnis::borrow(value);
        } else {
            PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
            if (!nb || !nb->nb_int) tarnis::raise(PyExc_TypeError, "an integer is required");
            v = tarnis::steal(nb->nb_int(value));
        }
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) tarnis::throw_error();
        if (overflow || n > INT32_MAX || n < INT32_MIN)
            tarnis::raise(PyExc_OverflowError, "value too large to convert to %.200s", "long");
        scanner(self)->input_state = static_cast<int32_t>(n);
        return 0;
    });
}
PyObject* get_trace(PyObject* self, void*) { return PyBool_FromLong(scanner(self)->trace); }
int set_trace(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        scanner(self)->trace = tarnis::truth(value);
        return 0;
    });
}
PyObject* get_start_line(PyObject* self, void*) {
    return tarnis::boundary([&]() -> PyObject* {
        object last = scanner(self)->last_token_position_tuple;
        if (last.is_none()) none_not_subscriptable();
        return tarnis::release(tarnis::steal(PySequence_GetItem(last.ptr(), 1)));
    });
}

template <class F>
PyObject* slot(const char* dotted, F&& f) noexcept {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(tarnis::traced(dotted, f)); });
}
template <class F>
PyObject* none_slot(const char* dotted, F&& f) noexcept {
    return slot(dotted, [&] {
        f();
        return object(py::none());
    });
}

PyObject* vt_read(PyObject* self, int skip) {
    return slot("Tarnis.Varnol.Scanners.Scanner.read", [&] { return read(scanner(self), skip != 0); });
}
PyObject* vt_unread(PyObject* self, PyObject* value, PyObject* text, PyObject* position) {
    return none_slot("Tarnis.Varnol.Scanners.Scanner.unread", [&] { unread(scanner(self), value, text, position); });
}
PyObject* vt_get_current_token_position(PyObject* self) {
    return Py_NewRef(scanner(self)->current_token_position_tuple.ptr());
}
PyObject* vt_scan_a_token(PyObject* self) {
    return slot("Tarnis.Varnol.Scanners.Scanner.scan_a_token", [&] { return scan_a_token(scanner(self)); });
}
PyObject* vt_position(PyObject* self, int skip) {
    return slot("Tarnis.Varnol.Scanners.Scanner.position", [&] { return position(scanner(self), skip != 0); });
}
PyObject* vt_run_machine_inlined(PyObject* self) {
    return slot("Tarnis.Varnol.Scanners.Scanner.run_machine_inlined", [&] { return run_machine_inlined(scanner(self)); });
}
PyObject* vt_begin(PyObject* self, PyObject* state_name) {
    return none_slot("Tarnis.Varnol.Scanners.Scanner.begin", [&] { begin(scanner(self), state_name); });
}
PyObject* vt_produce(PyObject* self, PyObject* value, ProduceOptional* optional) {
    return none_slot("Tarnis.Varnol.Scanners.Scanner.produce", [&] {
        produce(scanner(self), value, optional && optional->n > 0 ? optional->text : nullptr);
    });
}

constexpr const char* scanner_doc =
    "\n    A Scanner is used to read tokens from a stream of characters\n"
    "    using the token set specified by a Varnol.Lexicon.\n\n"
    "    Constructor:\n\n"
    "      Scanner(lexicon, stream, name = '')\n\n"
    "        See the docstring of the __init__ method for details.\n\n"
    "    Methods:\n\n"
    "      See the docstrings of the individual methods for more\n"
    "      information.\n\n"
    "      read() --> (value, text)\n"
    "        Reads the next lexical token from the stream.\n\n"
    "      position() --> (name, line, col)\n"
    "        Returns the position of the last token read using the\n"
    "        read() method.\n\n"
    "      begin(state_name)\n"
    "        Causes scanner to change state.\n\n"
    "      produce(value [, text])\n"
    "        Causes return of a token value to the caller of the\n"
    "        Scanner.\n\n    ";

}  // namespace

ScannerVTable vtable{vt_read, vt_unread, vt_get_current_token_position, vt_scan_a_token,
                     vt_position, vt_run_machine_inlined, vt_begin, vt_produce};

void begin(ScannerObject* self, handle state_name) {
    object lexicon = self->lexicon;  // held: the look-up may run code that assigns the field
    object initial = tarnis::call_method(lexicon, S(strs::get_initial_state), state_name);
    self->initial_state = initial;
    self->state_name = tarnis::borrow(state_name.ptr());
}

void produce(ScannerObject* self, handle value, handle text) {
    object t = text && !text.is_none() ? tarnis::borrow(text.ptr()) : self->text;
    object queue = self->queue;
    if (queue.is_none()) none_has_no("append");
    object token = tarnis::steal(PyTuple_Pack(2, value.ptr(), t.ptr()));
    object entry = tarnis::steal(PyTuple_Pack(2, token.ptr(), self->current_token_position_tuple.ptr()));
    tarnis::check(PyList_Append(queue.ptr(), entry.ptr()));
}

void unread(ScannerObject* self, handle value, handle text, handle position) {
    object queue = self->queue;
    if (queue.is_none()) none_has_no("insert");
    object entry = py::make_tuple(py::make_tuple(value, text), position);
    tarnis::check(PyList_Insert(queue.ptr(), 0, entry.ptr()));
}

object position(ScannerObject* self, bool skip_dispatch) {
    if (!skip_dispatch) {
        object override =
            tarnis::find_override(handle(&self->ob_base), priv().scanner_type, S(strs::position), priv().position_spec);
        if (override) {
            object result = override();
            tarnis::expect_exact(result, &PyTuple_Type, true);
            return result;
        }
    }
    return self->last_token_position_tuple;
}

void init(ScannerObject* self, handle lexicon, handle stream, handle name, handle initial_pos) {
    tarnis::Module& m = tarnis::this_module();
    self->trace = 0;
    self->buffer = m.empty_str;
    self->buf_start_pos = self->next_pos = self->start_pos = self->cur_pos = 0;
    self->cur_line = 1;
    object origin = py::make_tuple(m.empty_str, 0, 0);
    self->current_token_position_tuple = origin;
    self->last_token_position_tuple = origin;
    self->text = py::none();
    self->state_name = py::none();
    self->lexicon = tarnis::borrow(lexicon.ptr());
    self->stream = tarnis::borrow(stream.ptr());
    self->name = tarnis::borrow(name.ptr());
    self->queue = py::list();
    self->initial_state = py::none();
    tarnis::steal(self->vtab->begin(&self->ob_base, m.empty_str.ptr()));
    self->next_pos = self->cur_pos = 0;
    self->cur_line_start = 0;
    self->cur_char = tarnis::borrow(priv().BOL);
    self->input_state = 1;
    if (!initial_pos.is_none()) {
        int64_t line = to_index64(tarnis::steal(PySequence_GetItem(initial_pos.ptr(), 1)));
        object col = tarnis::steal(PySequence_GetItem(initial_pos.ptr(), 2));
        int64_t line_start = to_index64(tarnis::steal(PyNumber_Negative(col.ptr())));
        self->cur_line = line;
        self->cur_line_start = line_start;
    }
}

void create_scanner_type(tarnis::Module& m) {
    tarnis::TypeBuilder<ScannerImpl> t(m, "Scanner", scanner_doc);
    t.subclassable().vtable(&vtable);
    t.gc_fields(&ScannerObject::lexicon, &ScannerObject::stream, &ScannerObject::name,
                &ScannerObject::current_token_position_tuple, &ScannerObject::last_token_position_tuple,
                &ScannerObject::initial_state, &ScannerObject::state_name, &ScannerObject::queue,
                &ScannerObject::cur_char, &ScannerObject::level);
    t.field("lexicon", &ScannerObject::lexicon)
        .field("stream", &ScannerObject::stream)
        .field("name", &ScannerObject::name)
        .field("buffer", &ScannerObject::buffer, tarnis::exact_or_none(&PyUnicode_Type));
    for (const IntField& f : int_fields)
        t.getset(f.name, get_int64, set_int64, const_cast<IntField*>(&f));
    t.field("last_token_position_tuple", &ScannerObject::last_token_position_tuple,
            tarnis::exact_or_none(&PyTuple_Type))
        .field("text", &ScannerObject::text, tarnis::exact_or_none(&PyUnicode_Type))
        .field("initial_state", &ScannerObject::initial_state)
        .field("state_name", &ScannerObject::state_name)
        .field("queue", &ScannerObject::queue, tarnis::exact_or_none(&PyList_Type))
        .getset("trace", get_trace, set_trace)
        .field("cur_char", &ScannerObject::cur_char)
        .getset("input_state", get_input_state, set_input_state)
        .field("level", &ScannerObject::level)
        .getset("start_line", get_start_line);
    t.init("__init__(self, lexicon, stream, name='', initial_pos=None)",
           [](ScannerImpl* self, tarnis::Call& c) { init(self, c[1], c[2], c[3], c[4]); });
    priv().read_spec = t.method("read(self)", [](ScannerImpl* self, tarnis::Call&) { return read(self, true); },
                         "\n        Read the next lexical token from the stream and return a\n"
                         "        tuple (value, text), where |value| is the value associated with\n"
                         "        the token as specified by the Lexicon, and |text| is the actual\n"
                         "        string read from the stream. Returns (None, '') on end of file.\n        ");
    priv().position_spec = t.method("position(self)", [](ScannerImpl* self, tarnis::Call&) { return position(self, true); },
                             "\n        Return a tuple (name, line, col) representing the location of\n"
                             "        the last token read using the read() method. |name| is the\n"
                             "        name that was passed to the Scanner constructor; |line|\n"
                             "        is the line number in the stream (1-based); |col| is the\n"
                             "        position within the line of the first character of the token\n"
                             "        (0-based).\n        ");
    t.method("get_position(self)",
             [](ScannerImpl* self, tarnis::Call&) { return tarnis::steal(self->vtab->position(&self->ob_base, 0)); },
             "Python accessible wrapper around position(), only for error reporting.\n        ");
    t.method("eof(self)", [](ScannerImpl*, tarnis::Call&) {},
             "\n        Override this method if you want something to be done at\n        end of file.\n        ");
    // begin and produce are also offered at interpreter level, so that a Begin action
    // (which calls begin by name) works on any scanner.
    t.method("begin(self, state_name)",
             [](ScannerImpl* self, tarnis::Call& c) { tarnis::steal(self->vtab->begin(&self->ob_base, c[1].ptr())); },
             "Set the current state of the scanner to the named state.");
    t.method("produce(self, value, text=None)",
             [](ScannerImpl* self, tarnis::Call& c) {
                 ProduceOptional opt{1, c[2].ptr()};
                 tarnis::steal(self->vtab->produce(&self->ob_base, c[1].ptr(), &opt));
             },
             "\n        Called from an action procedure, causes |value| to be returned\n"
             "        as the token value from read(). If |text| is supplied, it is\n"
             "        returned in place of the scanned text.\n\n"
             "        produce() can be called more than once during a single call to an action\n"
             "        procedure, in which case the tokens are queued up and returned one\n"
             "        at a time by subsequent calls to read(), until the queue is empty,\n"
             "        whereupon scanning resumes.\n        ");
    priv().scanner_type = t.create();
}

}  // namespace tarnis::varnol::scanners
