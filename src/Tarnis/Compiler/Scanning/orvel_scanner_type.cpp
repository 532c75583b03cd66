// OrvelScanner: the type over Scanner, its fields and properties, construction and the C method table.
#include "scanning.h"

#include <new>
#include <string>
#include <vector>

namespace scanning {

using tarnis::attr;

namespace {

// Builds the OrvelScanner type on top of the imported Scanner type, adding C++ fields to the base
// object and further entries to its method table. Creating the type copies the base table into the
// front of `orvel_vtable`, so one pointer serves both the base operations and the added ones.
// Allocation, collection and deallocation each combine Scanner's own handler with work on the
// added fields. Construction runs Scanner's `__init__`, takes its settings from a parent scanner
// or from scope and context, and then reads the first token. The table's wrappers turn C++
// exceptions into C results.
OrvelScanner* scanner(PyObject* self) { return reinterpret_cast<OrvelScanner*>(self); }
// The cast goes through OrvelScanner so that the compiler applies the offset of the OrvelFields
// part; a direct cast from `self` would point at the object header.
OrvelFields* fields(PyObject* self) { return static_cast<OrvelFields*>(scanner(self)); }

// --- allocation, collection and deallocation, chained to Scanner's ------------

PyObject* orvel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Scanner's tp_new allocates the object for the actual `type`, so the room for the added
    // fields is already there.
    PyObject* self = priv().scanner_type->tp_new(type, args, kwargs);
    if (!self) return nullptr;
    // That room is raw memory to C++: the members must be constructed in place before anything
    // assigns to them or the destructor runs.
    new (fields(self)) OrvelFields;
    // Points the instance at the extended table. It begins with a copy of Scanner's, so base calls
    // through `vtab` still find their entries.
    scanner(self)->vtab = &orvel_vtable.base;
    return self;
}

// Untracked first, so that the collector cannot visit fields being destroyed. The added fields go
// before Scanner's tp_dealloc, which ends with the memory gone.
void orvel_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    fields(self)->~OrvelFields();
    priv().scanner_type->tp_dealloc(self);
}

// The fields the collector sees after Scanner's (sy is always a str or None).
constexpr object OrvelFields::* collected[] = {
    &OrvelFields::context,          &OrvelFields::included_files,      &OrvelFields::compile_time_env,
    &OrvelFields::source_encoding,  &OrvelFields::keyword_map,         &OrvelFields::indentation_stack,
    &OrvelFields::systring,         &OrvelFields::put_back_on_failure, &OrvelFields::ft_string_state_stack,
};

// A nonzero result from a visit ends the traversal at once and is passed on, as the collector's
// protocol demands. Py_VISIT relies on the parameter names `visit` and `arg`, and skips null.
int orvel_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int r = priv().scanner_type->tp_traverse(self, visit, arg)) return r;
    OrvelFields* f = fields(self);
    for (auto member : collected) Py_VISIT((f->*member).ptr());
    return 0;
}

int orvel_clear(PyObject* self) {
    priv().scanner_type->tp_clear(self);
    OrvelFields* f = fields(self);
    for (auto member : collected) {
        // The old value is moved out and None put in its place before the reference is dropped at
        // the end of the pass. Dropping it can run other code, which then finds None in the field
        // and not a dying object.
        object old = std::move(f->*member);
        f->*member = py::none();
    }
    return 0;
}

// --- properties -------------------------------------------------------------

struct ObjectField {
    // Names the field to act on, so one getter and one setter serve all the object properties,
    // with the closure as the only difference.
    object OrvelFields::* member;
    PyTypeObject* exact = nullptr;         // exactly this type, or None
    PyTypeObject** instance_of = nullptr;  // an instance of *instance_of, or None
};

// A field that holds null reads as None, so Python code never receives a null result without an
// exception.
PyObject* get_object(PyObject* self, void* closure) {
    object& v = fields(self)->*(static_cast<ObjectField*>(closure)->member);
    return Py_NewRef(v ? v.ptr() : Py_None);
}
// Deleting the attribute arrives as a null `value` and stores None without the checks. Otherwise
// the checks come before the store, so a refused value leaves the old one in place. An `exact`
// type refuses subclasses as well.
int set_object(PyObject* self, PyObject* value, void* closure) {
    auto* field = static_cast<ObjectField*>(closure);
    return tarnis::boundary([&]() -> int {
        object v = value ? tarnis::borrow(value) : py::none();
        if (value && field->exact) tarnis::expect_exact(v, field->exact, true);
        if (value && field->instance_of) tarnis::expect_instance(v, *field->instance_of, true);
        fields(self)->*(field->member) = std::move(v);
        return 0;
    });
}

// Used by the flag and number setters: a C integer has no None to fall back to when its attribute
// is deleted.
[[noreturn]] void refuse_delete() { tarnis::raise(PyExc_NotImplementedError, "__del__"); }

using FlagMember = int OrvelFields::*;
// A pointer to member does not fit into `void*`, so the closure is the address of a variable that
// holds it; hence the two dereferences.
PyObject* get_flag(PyObject* self, void* closure) {
    return PyBool_FromLong(fields(self)->*(*static_cast<FlagMember*>(closure)));
}
// Takes any object by its truth value and stores 1 or 0: `[]` gives 0, `"no"` gives 1. If the
// truth test raises, the flag keeps its value.
int set_flag(PyObject* self, PyObject* value, void* closure) {
    return tarnis::boundary([&]() -> int {
        if (!value) refuse_delete();
        fields(self)->*(*static_cast<FlagMember*>(closure)) = tarnis::truth(value) ? 1 : 0;
        return 0;
    });
}

// Before any indentation has been met the field is 0, which reads as a string holding the single
// character U+0000.
PyObject* get_indentation_char(PyObject* self, void*) {
    return PyUnicode_FromOrdinal(static_cast<int>(fields(self)->indentation_char));
}
// Accepts a one-character str or an integer code point: `"\t"` and 9 store the same value. An
// empty or longer string is a ValueError, an integer outside 0 to 0x10FFFF an OverflowError.
int set_indentation_char(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) refuse_delete();
        if (PyUnicode_Check(value)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(value);
            if (n != 1)
                tarnis::raise(PyExc_ValueError,
                              "only single character unicode strings can be converted to Py_UCS4, got length %zd", n);
            fields(self)->indentation_char = PyUnicode_READ_CHAR(value, 0);
            return 0;
        }
        object index = tarnis::steal(PyNumber_Index(value));
        int overflow = 0;
        // Out-of-range integers set `overflow` and no exception, and -1 may be a genuine value, so
        // three cases need telling apart. Given -1, no error is set and `overflow` is 0, so the
        // negative check rejects it; 10**30 sets `overflow` to 1 and is reported as too large, as
        // is 0x110000, which does fit a long long.
        long long code = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (code == -1 && PyErr_Occurred()) tarnis::throw_error();
        if (overflow < 0 || (!overflow && code < 0))
            tarnis::raise(PyExc_OverflowError, "cannot convert negative value to Py_UCS4");
        if (overflow > 0 || code > 0x10FFFF) tarnis::raise(PyExc_OverflowError, "value too large to convert to Py_UCS4");
        fields(self)->indentation_char = static_cast<Py_UCS4>(code);
        return 0;
    });
}

PyObject* get_bracket_nesting_level(PyObject* self, void*) {
    return PyLong_FromSsize_t(fields(self)->bracket_nesting_level);
}
// Negative levels are accepted; `newline_action` treats any nonzero count as being inside
// brackets.
int set_bracket_nesting_level(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) refuse_delete();
        object index = tarnis::steal(PyNumber_Index(value));
        Py_ssize_t level = PyLong_AsSsize_t(index.ptr());
        // -1 is both a valid level and the error mark, so the error indicator decides.
        if (level == -1 && PyErr_Occurred()) tarnis::throw_error();
        fields(self)->bracket_nesting_level = level;
        return 0;
    });
}

PyObject* get_async_enabled(PyObject* self, void*) { return PyBool_FromLong(fields(self)->async_enabled != 0); }

// The property table keeps the addresses of these objects as closures, so they must live as long
// as the type; that is why they are not locals of `properties`.
ObjectField context_field{&OrvelFields::context};
ObjectField included_files_field{&OrvelFields::included_files, &PyList_Type};
ObjectField compile_time_env_field{&OrvelFields::compile_time_env};  // instance_of set once the type exists
ObjectField source_encoding_field{&OrvelFields::source_encoding};
ObjectField indentation_stack_field{&OrvelFields::indentation_stack, &PyList_Type};
ObjectField sy_field{&OrvelFields::sy, &PyUnicode_Type};
ObjectField systring_field{&OrvelFields::systring};
ObjectField put_back_field{&OrvelFields::put_back_on_failure, &PyList_Type};
// Variables rather than constants in the table, since a closure needs an address to point to.
FlagMember compile_time_eval_flag = &OrvelFields::compile_time_eval;
FlagMember compile_time_expr_flag = &OrvelFields::compile_time_expr;
FlagMember parse_comments_flag = &OrvelFields::parse_comments;
FlagMember in_python_file_flag = &OrvelFields::in_python_file;

std::vector<PyGetSetDef> properties() {
    // Stores where the type will be found, not the type itself, so the setter reads the current
    // value on each assignment.
    compile_time_env_field.instance_of = &priv().scope_type;
    // The parameter is a reference on purpose: `&f` must be the address of the lasting object, not
    // of a copy that ends with the call.
    auto obj = [](const char* name, ObjectField& f) {
        return PyGetSetDef{name, get_object, set_object, nullptr, &f};
    };
    auto flag = [](const char* name, FlagMember& f) { return PyGetSetDef{name, get_flag, set_flag, nullptr, &f}; };
    return {
        obj("context", context_field),
        obj("included_files", included_files_field),
        obj("compile_time_env", compile_time_env_field),
        flag("compile_time_eval", compile_time_eval_flag),
        flag("compile_time_expr", compile_time_expr_flag),
        flag("parse_comments", parse_comments_flag),
        flag("in_python_file", in_python_file_flag),
        obj("source_encoding", source_encoding_field),
        obj("indentation_stack", indentation_stack_field),
        {"indentation_char", get_indentation_char, set_indentation_char, nullptr, nullptr},
        {"bracket_nesting_level", get_bracket_nesting_level, set_bracket_nesting_level, nullptr, nullptr},
        {"async_enabled", get_async_enabled, nullptr, nullptr, nullptr},
        obj("sy", sy_field),
        obj("systring", systring_field),
        obj("put_back_on_failure", put_back_field),
    };
}

// --- construction -------------------------------------------------------------

object checked_list(object value) {
    // Passes the value through so it can wrap an assignment. None is allowed, but a list subclass
    // is not.
    tarnis::expect_exact(value, &PyList_Type, true);
    return value;
}
object checked_scope(object value) {
    tarnis::expect_instance(value, priv().scope_type, true);
    return value;
}

// Fills the fields in an order that matters: the base first, then keywords, then inherited
// settings, and scanning only when all the rest is in place. The indexes into `c` follow the
// signature given where the type is created, with `self` at 0, so the two must change together.
void init(OrvelScanner* s, Call& c) {
    Module& m = tarnis::this_module();
    handle file = c[1], filename = c[2], parent = c[3], scope = c[4], context = c[5];
    handle source_encoding = c[6], parse_comments = c[7], initial_pos = c[8];
    // Taken from the Scanner type, because `__init__` looked up on the object would be this one
    // and recurse.
    object scanner_init = attr(handle(reinterpret_cast<PyObject*>(priv().scanner_type)), S(strs::__init__));
    tarnis::call(scanner_init, s->self(), get_lexicon(), file, filename, initial_pos);

    object words;
    // The file's kind selects the reserved words, so the same word can be a keyword in one file
    // and a plain name in another.
    if (tarnis::truth(tarnis::call_method(filename, S(strs::is_python_file)))) {
        s->in_python_file = 1;
        words = m.global(S(strs::py_reserved_words));
    } else {
        s->in_python_file = 0;
        words = m.global(S(strs::ovx_reserved_words));
    }
    py::dict keywords;
    object it = tarnis::steal(PyObject_GetIter(words.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object word = tarnis::steal(item);
        // Each word maps to itself, so a hit in the map also yields the keyword's own string
        // object.
        tarnis::check(PyDict_SetItem(keywords.ptr(), word.ptr(), word.ptr()));
    }
    if (PyErr_Occurred()) tarnis::throw_error();
    s->keyword_map = std::move(keywords);
    // Cleared before the parent is consulted; clearing it later would undo `enter_async` below.
    s->async_enabled = 0;

    // A parent wins: `scope` and `context` are not looked at when one is given. With an
    // OrvelScanner as parent, the included files and the environment are the same objects and not
    // copies, so what one scanner adds the other sees.
    if (tarnis::truth(parent)) {
        s->context = attr(parent, S(strs::context));
        s->included_files = checked_list(attr(parent, S(strs::included_files)));
        s->compile_time_env = checked_scope(attr(parent, S(strs::compile_time_env)));
        s->compile_time_eval = tarnis::truth(attr(parent, S(strs::compile_time_eval)));
        s->compile_time_expr = tarnis::truth(attr(parent, S(strs::compile_time_expr)));
        if (tarnis::truth(attr(parent, S(strs::async_enabled)))) enter_async(s);
    } else {
        s->context = py::reinterpret_borrow<object>(context);
        s->included_files = checked_list(attr(scope, S(strs::included_files)));
        // Without a parent each scanner gets a new environment, so names declared for one source
        // file do not reach another.
        s->compile_time_env = initial_compile_time_env();
        s->compile_time_eval = 1;
        s->compile_time_expr = 0;
        object options = attr(context, S(strs::options));
        object env = tarnis::optional_attr(options, S(strs::compile_time_env));
        // The option may be absent or empty; in both cases the predefined names stand alone.
        if (env && tarnis::truth(env)) {
            object again = attr(attr(context, S(strs::options)), S(strs::compile_time_env));
            // Goes into the inner scope that `initial_compile_time_env` returned, so a name from
            // the options hides a builtin of the same name, which stays in the outer scope.
            tarnis::call_method(s->compile_time_env, S(strs::update), again);
        }
    }
    s->parse_comments = tarnis::truth(parse_comments);
    s->source_encoding = py::reinterpret_borrow<object>(source_encoding);
    s->trace = tarnis::truth(m.global(S(strs::trace_scanner)));
    s->indentation_stack = py::list();
    // The bottom entry 0 stands for unindented code. `current_level` raises on an empty stack, and
    // `eof_action` stops at one entry, so this one must stay.
    tarnis::check(PyList_Append(s->indentation_stack.ptr(), py::int_(0).ptr()));
    // 0 means that no indentation character is known yet; the first non-empty indentation sets it,
    // and later ones must match.
    s->indentation_char = 0;
    s->bracket_nesting_level = 0;
    s->ft_string_state_stack = py::list();
    s->ft_string_expr_depth = 0;
    s->put_back_on_failure = py::none();
    // The first line starts in the same state that `newline_action` enters after each logical
    // line, so its leading whitespace is measured too.
    begin(s, S(strs::INDENT));
    s->sy = m.empty_str;
    // Must come last, as scanning uses the fields set above. The first token is therefore ready
    // when the constructor returns, and an error in reading it comes out of the constructor.
    next(s);
}

PyObject* init_function = nullptr;  // kept for the life of the process

// Puts `self` in front of the positional arguments and calls the stored function, which applies
// the signature's names and defaults. `kwargs` may be null, which PyObject_Call accepts.
int orvel_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return tarnis::boundary([&]() -> int {
        py::object full = tarnis::steal(PyTuple_New(PyTuple_GET_SIZE(args) + 1));
        // PyTuple_SET_ITEM takes over a reference, while `self` and the arguments are only
        // borrowed here, hence the new references.
        PyTuple_SET_ITEM(full.ptr(), 0, Py_NewRef(self));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
            PyTuple_SET_ITEM(full.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
        tarnis::steal(PyObject_Call(init_function, full.ptr(), kwargs));
        return 0;
    });
}

// --- the C method table --------------------------------------------------------

template <class F>
int status(const char* dotted, F&& f) noexcept {
    // Success is 0, and the result of `f` itself is dropped. The boundary is outermost because no
    // C++ exception may leave a function called through the C table.
    return tarnis::boundary([&]() -> int {
        tarnis::traced(dotted, [&] {
            f();
            return 0;
        });
        return 0;
    });
}

// `given` counts the optional arguments the caller filled in; with a count of 0 the message
// pointer is not used and None takes its place.
PyObject* optional_message(int given, PyObject* message) { return given > 0 ? message : Py_None; }

Py_ssize_t vt_current_level(PyObject* self) {
    return tarnis::boundary([&]() -> Py_ssize_t { return current_level(scanner(self)); });
}
int vt_next(PyObject* self) { return status("Tarnis.Compiler.Scanning.OrvelScanner.next", [&] { next(scanner(self)); }); }
PyObject* vt_peek(PyObject* self) {
    return tarnis::boundary([&]() -> PyObject* {
        return tarnis::release(tarnis::traced("Tarnis.Compiler.Scanning.OrvelScanner.peek",
                                              [&] { return peek(scanner(self)); }));
    });
}
int vt_error_at_scanpos(PyObject* self, PyObject* message) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.error_at_scanpos",
                  [&] { error_at_scanpos(scanner(self), message); });
}
int vt_expect(PyObject* self, PyObject* what, ExpectOptional* o) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.expect", [&] {
        // A null `o` means the caller passed no optional arguments at all.
        expect(scanner(self), what, o ? optional_message(o->n, o->message) : Py_None);
    });
}
int vt_expect_keyword(PyObject* self, PyObject* what, ExpectOptional* o) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.expect_keyword", [&] {
        expect_keyword(scanner(self), what, o ? optional_message(o->n, o->message) : Py_None);
    });
}
int vt_expected(PyObject* self, PyObject* what, ExpectOptional* o) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.expected", [&] {
        expected(scanner(self), what, o ? optional_message(o->n, o->message) : Py_None);
    });
}
int vt_expect_indent(PyObject* self) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.expect_indent", [&] {
        expect(scanner(self), S(strs::INDENT), S(strs::msg_expected_indent));
    });
}
int vt_expect_dedent(PyObject* self) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.expect_dedent", [&] {
        expect(scanner(self), S(strs::DEDENT), S(strs::msg_expected_dedent));
    });
}
int vt_expect_newline(PyObject* self, ExpectNewlineOptional* o) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.expect_newline", [&] {
        // The optional arguments count from the left. With n == 1 the message is the caller's,
        // `ignore_semicolon` is false and its member is not read; with n == 2 both are used. With
        // none given, the message is a fixed text and not None, unlike in `expect`.
        handle message = o && o->n > 0 ? handle(o->message) : S(strs::msg_expected_newline);
        bool ignore_semicolon = o && o->n > 1 ? o->ignore_semicolon != 0 : false;
        expect_newline(scanner(self), message, ignore_semicolon);
    });
}
int vt_enter_async(PyObject* self) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.enter_async", [&] { enter_async(scanner(self)); });
}
int vt_exit_async(PyObject* self) {
    return status("Tarnis.Compiler.Scanning.OrvelScanner.exit_async", [&] { exit_async(scanner(self)); });
}

}  // namespace

// The empty first element is the base part, filled in when the type is created. The entries after
// it are matched by position, so their order must follow OrvelVTable.
OrvelVTable orvel_vtable{{},
                         vt_current_level,
                         vt_next,
                         vt_peek,
                         vt_error_at_scanpos,
                         vt_expect,
                         vt_expect_keyword,
                         vt_expected,
                         vt_expect_indent,
                         vt_expect_dedent,
                         vt_expect_newline,
                         vt_enter_async,
                         vt_exit_async};

// --- base operations through the copied table ----------------------------------

void begin(OrvelScanner* s, handle state_name) { tarnis::steal(s->vtab->begin(s->self().ptr(), state_name.ptr())); }

// A null `text` is reported as "not given" by the count 0. An empty string does count as given,
// which is how the layout actions produce INDENT, DEDENT and NEWLINE.
void produce(OrvelScanner* s, handle kind, handle text) {
    tarnis::varnol::ProduceOptional optional{text ? 1 : 0, text ? text.ptr() : nullptr};
    tarnis::steal(s->vtab->produce(s->self().ptr(), kind.ptr(), &optional));
}

object position(OrvelScanner* s) { return tarnis::steal(s->vtab->position(s->self().ptr(), 1)); }

object current_token_position(OrvelScanner* s) {
    return tarnis::steal(s->vtab->get_current_token_position(s->self().ptr()));
}

// The steps depend on each other: the base table is found through the imported type, and it must
// be in `orvel_vtable` before the new type is created with that table.
void create_orvel_scanner_type(Module& m) {
    Private& p = priv();
    p.scanner_type = tarnis::import_type("Tarnis.Varnol.Scanners", "Scanner", tarnis::varnol::scanner_size);
    p.scanner_vtable = tarnis::import_vtable<tarnis::varnol::ScannerVTable>(p.scanner_type);
    // Copied by value, so the added entries can follow directly after the base ones in one block
    // of memory.
    orvel_vtable.base = *p.scanner_vtable;

    const tarnis::FunctionSpec* init_spec =
        m.make_spec("__init__(self, file, filename, parent_scanner=None, scope=None, context=None, "
                    "source_encoding=None, parse_comments=True, initial_pos=None)",
                    "OrvelScanner.",
                    [](Call& c) -> object {
                        init(as_scanner(c[0]), c);
                        return py::none();
                    },
                    nullptr);
    std::vector<PyGetSetDef> getset = properties();
    std::vector<PyType_Slot> slots{
        {Py_tp_new, reinterpret_cast<void*>(&orvel_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&orvel_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&orvel_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&orvel_clear)},
        {Py_tp_init, reinterpret_cast<void*>(&orvel_init)},
    };
    p.orvel_type = tarnis::create_type(m, std::string(m.dotted_name()) + ".OrvelScanner", "OrvelScanner", "",
                                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                                       sizeof(OrvelScanner), p.scanner_type,
                                       getset, slots, &orvel_vtable, {}, true);
    // `orvel_init` calls this function, so no scanner can be constructed before this line has run.
    // The reference is released from its owner and stays held by the static pointer.
    init_function = tarnis::release(tarnis::make_function(init_spec, m.name, m.dict));
}

object scanner_method(Module& m, const char* signature, tarnis::Impl impl) {
    return m.function(signature, "OrvelScanner.", std::move(impl));
}

}  // namespace scanning
