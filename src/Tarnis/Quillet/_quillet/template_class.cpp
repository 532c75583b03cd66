// The Template class: construction, loading from files, substitution and inheritance.
#include "quillet.h"
#include "tarnis/str_join.h"

#include <algorithm>
#include <cstring>

namespace quillet {

namespace {

constexpr const char* delimeters_warning =
    "'delimeters' kwarg is being deprecated in favor of correctly spelled 'delimiters'. Please adjust your code.";

// Both helpers use the general item protocol, so namespaces may be mappings other than dict.
object get(handle mapping, handle key) { return tarnis::steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }
void put(handle mapping, handle key, handle value) {
    tarnis::check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}

// The name a template takes from the frame `stacklevel` levels up, counted as from inside the
// constructor.  The constructor has no frame of its own: level 1 is the frame that called it,
// and level 0 or below stands for the constructor itself, whose globals are this module's.
object name_from_frame(handle stacklevel) {
    object globals, lineno;
    bool own_frame = false;
    object depth = py::reinterpret_borrow<object>(stacklevel);
    // With an int, level 1 becomes depth 0 for _getframe, which is the calling frame, and level 2
    // becomes depth 1. Something other than an int is handed to _getframe as it is, and that call
    // then accepts or rejects it.
    if (PyLong_Check(stacklevel.ptr())) {
        object zero = py::int_(0);
        own_frame = tarnis::check(PyObject_RichCompareBool(stacklevel.ptr(), zero.ptr(), Py_LE)) != 0;
        depth = tarnis::steal(PyNumber_Subtract(stacklevel.ptr(), py::int_(1).ptr()));
    }
    if (own_frame) {
        globals = mod().dict;
        lineno = py::int_(0);
    } else {
        object frame;
        try {
            frame = tarnis::call_method(global(S(strs::sys)), S(strs::_getframe), depth);
        } catch (py::error_already_set& e) {
            // _getframe raises ValueError when the stack is not that deep; the template then
            // simply has no name. Other errors go on to the caller.
            if (e.matches(PyExc_ValueError)) return py::none();
            throw;
        }
        globals = tarnis::attr(frame, S(strs::f_globals));
        lineno = tarnis::attr(frame, S(strs::f_lineno));
    }
    object name;
    if (tarnis::contains(globals, S(strs::__file__))) {
        name = get(globals, S(strs::__file__));
        // Both compiled suffixes are one letter longer than the source suffix, so cutting the last
        // character turns "app.pyc" into "app.py".
        if (tarnis::truth(tarnis::call_method(name, S(strs::endswith), S(strs::dot_pyc))) ||
            tarnis::truth(tarnis::call_method(name, S(strs::endswith), S(strs::dot_pyo))))
            name = slice(name, 0, -1);
    } else if (tarnis::contains(globals, S(strs::__name__))) {
        name = get(globals, S(strs::__name__));
    } else {
        name = py::reinterpret_borrow<object>(S(strs::string_name));
    }
    // The result reads like "app.py:12", the file and the line that was running in that frame.
    if (tarnis::truth(lineno)) name = tarnis::steal(PyNumber_InPlaceAdd(name.ptr(), percent(":%s", lineno).ptr()));
    return name;
}

void init(Call& c) {
    // The indexes follow the parameter order of the __init__ signature given in
    // add_template_core_methods, with self as 0. Moving or adding a parameter there means
    // renumbering them here.
    handle self = c[0], content = c[1], stacklevel = c[4], get_template = c[5], default_inherit = c[6],
           line_offset = c[7], delimeters = c[9];
    // These three may be replaced further down, so they are held as owned objects and not as plain
    // handles.
    object name = py::reinterpret_borrow<object>(c[2]);
    object namespace_ = py::reinterpret_borrow<object>(c[3]);
    object delimiters = py::reinterpret_borrow<object>(c[8]);
    tarnis::set_attr(self, S(strs::content), content);
    if (tarnis::truth(delimeters)) {
        object warnings = tarnis::steal(PyImport_ImportModule("warnings"));
        tarnis::call_method(warnings, S(strs::warn), py::str(delimeters_warning), handle(PyExc_DeprecationWarning));
        // The misspelled argument fills in when the correct one is absent; if both are given, the
        // correct one wins and the warning is still issued.
        if (delimiters.is_none()) delimiters = py::reinterpret_borrow<object>(delimeters);
    }
    if (delimiters.is_none()) {
        // With no delimiters given, the pair comes from the namespace found through self, which
        // lets a subclass choose other braces.
        object ns = tarnis::attr(self, S(strs::default_namespace));
        delimiters = tuple_of({get(ns, S(strs::start_braces)), get(ns, S(strs::end_braces))});
    } else {
        object class_ns = tarnis::attr(tarnis::attr(self, S(strs::__class__)), S(strs::default_namespace));
        // The instance gets its own copy before the braces are written. Writing into the class's
        // dictionary would change the delimiters of other templates that share it.
        tarnis::set_attr(self, S(strs::default_namespace), tarnis::call_method(class_ns, S(strs::copy)));
        object ns = tarnis::attr(self, S(strs::default_namespace));
        put(ns, S(strs::start_braces), item(delimiters, 0));
        put(ns, S(strs::end_braces), item(delimiters, 1));
    }
    tarnis::set_attr(self, S(strs::delimiters), delimiters);
    tarnis::set_attr(self, S(strs::delimeters), delimiters);
    // Records whether the content was str; bytes content gives False.
    tarnis::set_attr(self, S(strs::_unicode), py::bool_(PyUnicode_Check(content.ptr())));
    // An explicit name wins over the frame. The name has to be settled before parsing, because
    // parse receives it.
    if (name.is_none() && !stacklevel.is_none()) name = name_from_frame(stacklevel);
    tarnis::set_attr(self, S(strs::name), name);
    object parsed = call_kw(global(S(strs::parse)), {content},
                            {{S(strs::name), name},
                             {S(strs::line_offset), line_offset},
                             {S(strs::delimiters), tarnis::attr(self, S(strs::delimiters))}});
    tarnis::set_attr(self, S(strs::_parsed), parsed);
    // A new dict is made for the instance, so templates created without a namespace do not share
    // one.
    if (namespace_.is_none()) namespace_ = py::dict();
    tarnis::set_attr(self, S(strs::namespace_), namespace_);
    tarnis::set_attr(self, S(strs::get_template), get_template);
    // Left unset when not given, so that reading the attribute finds the class's value, None on
    // Template itself or whatever a subclass defines.
    if (!default_inherit.is_none()) tarnis::set_attr(self, S(strs::default_inherit), default_inherit);
}

object from_filename(Call& c) {
    handle cls = c[0], filename = c[1], namespace_ = c[2], encoding = c[3], default_inherit = c[4], get_template = c[5];
    // The file is read as bytes and decoded just when an encoding is given; otherwise the template
    // is built from the bytes.
    object content = read_file(filename, S(strs::rb));
    if (tarnis::truth(encoding)) content = tarnis::call_method(content, S(strs::decode), encoding);
    // Calling cls instead of Template makes the method return an instance of the subclass it was
    // called on.
    return call_kw(cls, {},
                   {{S(strs::content), content},
                    {S(strs::name), filename},
                    {S(strs::namespace_), namespace_},
                    {S(strs::default_inherit), default_inherit},
                    {S(strs::get_template), get_template}});
}

object template_repr(handle self) {
    object class_name = tarnis::attr(tarnis::attr(self, S(strs::__class__)), S(strs::__name__));
    object id = mod().builtin("id")(self);
    // PyNumber_ToBase puts "0x" in front, and the slice drops it: an id of 255 shows as ff.
    object hex_digits = slice(tarnis::steal(PyNumber_ToBase(id.ptr(), 16)), 2);
    return percent("<%s %s name=%r>", tuple_of({class_name, hex_digits, tarnis::attr(self, S(strs::name))}));
}

// What _interpret returns: the rendered text, the definitions and the inherit value.
struct Rendering {
    // inherit is None when the template set no parent, and defs no longer holds the entry it was
    // taken from.
    object text, defs, inherit;
};
Rendering render(handle self, handle ns);

// This is the tuple form for Python callers and overriding subclasses; substitute uses the
// Rendering directly when the method is not overridden.
object interpret(handle self, handle ns) {
    Rendering r = render(self, ns);
    return tuple_of({r.text, r.defs, r.inherit});
}

// Chooses the namespace, adds the template's own values, renders, and passes the result to a
// parent template if there is one. Only without a parent is the rendered text itself the result.
object substitute(handle self, handle args, handle kw) {
    object ns = py::reinterpret_borrow<object>(kw);
    // The mix of positional and keyword arguments is tested first, so substitute(a, b, x=1)
    // reports the mix and not the number of arguments.
    if (PyTuple_GET_SIZE(args.ptr()) > 0) {
        if (PyDict_GET_SIZE(kw.ptr()) > 0)
            tarnis::raise(PyExc_TypeError, "You can only give positional *or* keyword arguments");
        if (PyTuple_GET_SIZE(args.ptr()) > 1) tarnis::raise(PyExc_TypeError, "You can only give one positional argument");
        handle mapping = PyTuple_GET_ITEM(args.ptr(), 0);
        // An exact dict has the items method of its (unchangeable) class.
        if (!PyDict_CheckExact(mapping.ptr()) && !tarnis::check(PyObject_HasAttrWithError(mapping.ptr(), S(strs::items).ptr())))
            tarnis::raise(PyExc_TypeError,
                          "If you pass in a single argument, you must pass in a dictionary-like object (with a "
                          ".items() method); you gave %R",
                          mapping.ptr());
        // The mapping is used itself and not copied, so the entries written below show up in the
        // caller's object. A caller that minds has to pass a copy, as interpret_inherit does.
        ns = py::reinterpret_borrow<object>(mapping);
    }
    Private& p = priv();
    store(ns, S(strs::__template_name__), tarnis::cached_attr(p.name_read, self, S(strs::name)));
    object template_ns = tarnis::cached_attr(p.namespace_read, self, S(strs::namespace_));
    // The template's namespace is laid over the caller's values and wins for equal names: with
    // namespace {"x": 1}, substitute(x=2) renders with x as 1. An empty or None namespace is
    // skipped.
    if (tarnis::truth(template_ns)) {
        if (PyDict_CheckExact(ns.ptr()) && PyDict_CheckExact(template_ns.ptr()))
            tarnis::check(PyDict_Update(ns.ptr(), template_ns.ptr()));
        else
            tarnis::call_method(ns, S(strs::update), template_ns);
    }
    Rendering r;
    // When _interpret is still the class's own, the body runs directly and no tuple is built.
    // Otherwise the overriding method is called by name and must return three items.
    if (own_runs(p.own_interpret, self, S(strs::_interpret))) {
        r = tarnis::run_own(p.own_interpret.spec, [&] { return render(self, ns); });
    } else {
        PyObject* triple[3];
        object owner = tarnis::unpack_sequence(tarnis::call_method(self, S(strs::_interpret), ns), 3, triple);
        // The unpacked pointers are turned into owned references while owner still holds the
        // sequence.
        r = {tarnis::borrow(triple[0]), tarnis::borrow(triple[1]), tarnis::borrow(triple[2])};
    }
    object inherit = r.inherit;
    // An inherit statement in the template takes precedence over default_inherit.
    if (!tarnis::truth(inherit)) inherit = tarnis::cached_attr(p.inherit_read, self, S(strs::default_inherit));
    if (tarnis::truth(inherit))
        return tarnis::call_method(self, S(strs::_interpret_inherit), r.text, r.defs, inherit, ns);
    return r.text;
}

// The empty str joined over the pieces: for pieces that are all exact str, copied into the result
// directly (one piece is the result itself, as the join gives it); the interpreter's join otherwise.
object join_pieces(handle pieces) {
    PyObject* list = pieces.ptr();
    Py_ssize_t n = PyList_GET_SIZE(list);
    // The empty list is handled first because the single-piece test below reads item 0.
    if (n == 0) return mod().empty_str;
    if (n == 1 && PyUnicode_CheckExact(PyList_GET_ITEM(list, 0))) return tarnis::borrow(PyList_GET_ITEM(list, 0));
    // One piece that is not an exact str sends the whole list to the interpreter's join, which
    // accepts str subclasses and raises TypeError for other objects.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i)))
            return tarnis::steal(PyUnicode_Join(mod().empty_str.ptr(), list));
    // At least two pieces are left here, all of them exact str.
    return tarnis::join_strs(reinterpret_cast<PyListObject*>(list)->ob_item, static_cast<size_t>(n));
}

// The most output pieces an empty list is made room for ahead.
constexpr Py_ssize_t max_reserved_pieces = 1024;

// A new empty list with room for `n` items, so that appending them needs no reallocation.
object empty_list_for(Py_ssize_t n) {
    // The cap limits the memory taken ahead: 5000 nodes reserve 1024 slots, and the list grows in
    // the usual way after that.
    n = std::min(n, max_reserved_pieces);
    object list = tarnis::steal(PyList_New(n));  // n null items
    // Setting the size to 0 hides the null slots while the allocated room stays. It has to happen
    // before other code can see the list, since a null item must not be read.
    Py_SET_SIZE(list.ptr(), 0);
    return list;
}

Rendering render(handle self, handle ns) {
    Private& p = priv();
    object parsed = tarnis::cached_attr(p.parsed_read, self, S(strs::_parsed));
    // Usually each node adds one piece at least.
    object parts = empty_list_for(PyList_CheckExact(parsed.ptr()) ? PyList_GET_SIZE(parsed.ptr()) : 0);
    // This dictionary collects the template's definitions and, under the __inherit__ key, the
    // value of an inherit statement.
    py::dict defs;
    // By name, out and defs as keywords (the body runs directly while nothing overrides it).
    Private::OwnMethod& own = p.own_interpret_codes;
    // Both branches fill the same parts and defs in place; the second exists for subclasses that
    // override _interpret_codes.
    if (own_runs(own, self, S(strs::_interpret_codes)))
        tarnis::run_own(own.spec, [&] { interpret_codes(self, parsed, ns, parts, defs); });
    else
        call_method_kw(self, S(strs::_interpret_codes), {parsed, ns}, {{S(strs::out), parts}, {S(strs::defs), defs}});
    object inherit = py::none();
    // The entry is popped and not just read, or interpret_inherit would set it on the parent's
    // "self" as if it were a definition.
    if (PyDict_GET_SIZE(defs.ptr()) > 0 && tarnis::contains(defs, S(strs::__inherit__)))
        inherit = tarnis::call_method(defs, S(strs::pop), S(strs::__inherit__));
    return {join_pieces(parts), defs, inherit};
}

// Renders the parent with the child's results reachable through "self". The parent is run by its
// own substitute, so a parent that inherits in turn carries the chain further up.
object interpret_inherit(handle self, handle body, handle defs, handle inherit_template, handle ns) {
    object name = tarnis::attr(self, S(strs::name));
    object get_template = tarnis::attr(self, S(strs::get_template));
    // Without a loader the parent cannot be found, and the error names the child template.
    if (!tarnis::truth(get_template))
        template_error(S(strs::inheritance_without_loader_message), py::none(), name);
    // The loader gets the child as its second argument, next to the inherit value.
    object parent = get_template(inherit_template, self);
    object self_object = global(S(strs::TemplateObject))(name);
    for (handle pair : tarnis::call_method(defs, S(strs::items))) {
        PyObject* kv[2];
        object owner = tarnis::unpack_sequence(pair, 2, kv);
        tarnis::set_attr(self_object, kv[0], kv[1]);
    }
    // Set after the definitions, so the rendered text replaces a definition that is also called
    // body.
    tarnis::set_attr(self_object, S(strs::body), body);
    // The copy keeps "self", and what the parent's substitute writes, out of the child's
    // namespace.
    object copy = tarnis::call_method(ns, S(strs::copy));
    put(copy, S(strs::self), self_object);
    return tarnis::call_method(parent, S(strs::substitute), copy);
}

}  // namespace

// Reads a whole file opened by the builtin open, closing it in every case.
object read_file(handle path, handle mode) {
    object f = mod().builtin("open")(path, mode);
    object content;
    // A failed read still closes the file, and the read error is then thrown on.
    try {
        content = tarnis::call_method(f, S(strs::read));
    } catch (py::error_already_set&) {
        tarnis::call_method(f, S(strs::close));
        throw;
    }
    tarnis::call_method(f, S(strs::close));
    return content;
}

void add_template_core_methods(tarnis::ClassBuilder& cb) {
    cb.method("__init__(self, content, name=None, namespace=None, stacklevel=None, get_template=None, "
              "default_inherit=None, line_offset=0, delimiters=None, delimeters=None)",
              init);
    cb.classmethod("from_filename(cls, filename, namespace=None, encoding=None, default_inherit=None, "
                   "get_template=get_file_template)",
                   from_filename);
    cb.method("__repr__(self, /)", template_repr);
    cb.method("substitute(self, *args, **kw)", substitute);
    cb.method("_interpret(self, ns) -> tuple", interpret);
    cb.method("_interpret_inherit(self, body, defs, inherit_template, ns)", interpret_inherit);
}

void bind_template(Module& m) {
    tarnis::ClassBuilder cb(m, "Template");
    py::dict default_namespace;
    default_namespace[S(strs::start_braces)] = S(strs::open_braces);
    default_namespace[S(strs::end_braces)] = S(strs::close_braces);
    // The lookup needs looper to be in the module already, so it must be bound before this
    // function runs.
    default_namespace[S(strs::looper)] = m.global(S(strs::looper));
    cb.attr("default_namespace", default_namespace);
    cb.attr("default_encoding", S(strs::utf8));
    cb.attr("default_inherit", py::none());
    add_template_core_methods(cb);
    add_interpreter_methods(cb);
    // The class has to exist before the bind_own calls, which take the finished type.
    object cls = cb.create();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // These records are what own_runs and the by-name helpers consult, so that a method nobody
    // overrides can run without a Python call.
    Private& p = priv();
    tarnis::bind_own(p.own_eval, type, "_eval");
    tarnis::bind_own(p.own_repr, type, "_repr");
    tarnis::bind_own(p.own_interpret_code, type, "_interpret_code");
    tarnis::bind_own(p.own_interpret_codes, type, "_interpret_codes");
    tarnis::bind_own(p.own_interpret_if, type, "_interpret_if");
    tarnis::bind_own(p.own_interpret_for, type, "_interpret_for");
    tarnis::bind_own(p.own_interpret, type, "_interpret");
}

}  // namespace quillet
