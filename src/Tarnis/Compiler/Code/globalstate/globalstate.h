// GlobalState: the per-file state of code generation, its output parts and its constant pools.
#pragma once

#include "../code.h"

#include "tarnis/classes.h"
#include "tarnis/guard.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace code::globalstate {

// The writer stored under a part name ("parts"[name]); KeyError for a missing part.
object part(handle self, handle name);
// dict[key] of an exact dictionary, or a null object for a missing key.
object item_or_null(handle dict, handle key);
// Values read from module dictionaries (instance_view.cpp), in sets of two chosen by the dictionary and the
// address of the name: a third pair of one set displaces the one read least recently.  A value is kept with the
// record of its entry in the process's one dict watcher (tarnis/guard.h), and holds while that entry is unchanged.
struct ModuleValue {
    tarnis::WatchedEntry* record = nullptr;
    uint64_t seen = 0;          // the record's count of changes when the value was read
    PyObject* dict = nullptr;   // compared only
    PyObject* name = nullptr;   // strong reference, compared by address
    PyObject* value = nullptr;  // borrowed from dict; null: nothing known
};
struct ModuleValueSet {
    ModuleValue way[2];  // way[0]: the one found or read last
};
constexpr unsigned module_value_set_bits = 6;
extern ModuleValueSet module_values[size_t{1} << module_value_set_bits];
inline ModuleValueSet& module_value_set(PyObject* dict, PyObject* name) {
    uint64_t mixed = (reinterpret_cast<uintptr_t>(name) ^ (reinterpret_cast<uintptr_t>(dict) >> 4)) *
                     uint64_t{0x9E3779B97F4A7C15};
    return module_values[mixed >> (64 - module_value_set_bits)];
}
object dict_value_looked_up(handle dict, handle name);
// dict[name] of a module's dictionary, or a null object for a missing name; the value is kept while the entry is
// unchanged.
inline object dict_value(handle dict, handle name) {
    ModuleValueSet& set = module_value_set(dict.ptr(), name.ptr());
    for (const ModuleValue& slot : set.way)
        if (slot.value && slot.dict == dict.ptr() && slot.name == name.ptr() && slot.record->changes == slot.seen &&
            slot.record->dict == slot.dict)
            return tarnis::borrow(slot.value);
    return dict_value_looked_up(dict, name);
}
object module_attr_looked_up(handle module, handle name);
// module.<name>: the module's dictionary read directly while the module is a plain module, which is what its
// attribute look-up would find there.
inline object module_attr(handle module, handle name) {
    if (Py_IS_TYPE(module.ptr(), &PyModule_Type))
        if (object found = dict_value(PyModule_GetDict(module.ptr()), name)) return found;
    return module_attr_looked_up(module, name);
}
// Quelvast.<name> the same way.
inline object naming(handle name) { return module_attr(priv().Quelvast, name); }
// memcpy(dst, src, n), with the short copies of names (under 17 bytes) done inline rather than by a library call.
inline void copy_bytes(void* dst, const void* src, size_t n) {
    auto* d = static_cast<char*>(dst);
    auto* s = static_cast<const char*>(src);
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {  // two overlapping words
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(d, &head, 8);
        std::memcpy(d + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(d, &head, 4);
        std::memcpy(d + n - 4, &tail, 4);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}
// A new str of `length` ASCII characters holding the ASCII str pieces one after the other; `*end` is left
// where the pieces end, for a caller that writes more.
inline object ascii_pieces(std::initializer_list<handle> pieces, Py_ssize_t length, char** end = nullptr) {
    object out = tarnis::steal(PyUnicode_New(length, 127));
    auto* o = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.ptr()));
    for (handle piece : pieces) {
        auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(piece.ptr()));
        copy_bytes(o, PyUnicode_1BYTE_DATA(piece.ptr()), n);
        o += n;
    }
    if (end) *end = o;
    return out;
}
// putln(text) on a writer.
void putln(handle writer, handle text);
// join(pieces) of str pieces, without the temporary list.
object joined(std::initializer_list<handle> pieces);
// GlobalState's methods that its pools call by name.
enum class OwnMethod {
    get_py_string_const,
    get_string_const,
    new_string_const,
    new_string_const_cname,
    new_num_const,
    new_num_const_cname,
    new_const_cname,
    unique_const_cname,
};
// The name "unique_const_cname".
handle unique_const_cname_name();
// Finds GlobalState's compiled methods for calls_own, once the class is made.
void bind_own_methods(PyTypeObject* global_state);
// The GlobalState attributes that the pools read on every request.
enum class Field { string_const_index, const_cnames_used, num_const_index, written_tables };

// What the pools last read of a GlobalState (instance_view.cpp): its class, attribute dictionary, own-method
// decisions and pool dictionaries, valid while the class (and its bases) keep their stamp, the instance's attribute
// dictionary is unchanged (its record in the process's one dict watcher, tarnis/guard.h), and the instance still
// has that class and that dictionary.  The guard's two assumptions are held here directly: every request checks
// them several times.
struct InstanceView {
    tarnis::TypeStamp stamp;                 // the class; unstamped: nothing known
    tarnis::WatchedEntry* record = nullptr;  // the whole attribute dictionary, while stamped
    uint64_t seen = 0;                       // the record's count of changes when the view was made
    PyObject* dict = nullptr;                // compared only
    PyObject* self = nullptr;                // compared only, with slot: the instance whose dictionary pointer is at slot
    PyObject** slot = nullptr;
    unsigned own = 0;                        // bit m: the look-up of own method m finds GlobalState's function
    unsigned plain = 0;                      // bit f: the class has no attribute of field f's name
    PyObject* values[4] = {};                // borrowed from dict, by Field; null: no such key

    bool holds(PyObject* instance) const noexcept {
        return stamp.holds(Py_TYPE(instance)) && record->changes == seen && record->dict == dict;
    }
};
extern InstanceView instance_view;

// The view, when it is self's as it stands; null otherwise.
inline InstanceView* known_view(PyObject* self) {
    InstanceView& v = instance_view;
    if (v.self == self && v.holds(self) && *v.slot == v.dict) return &v;
    return nullptr;
}

// A decision about a type, kept while the type (and its bases) keep the stamp it was made under.
struct TypeDecision {
    tarnis::TypeStamp stamp;
    bool yes = false;
};
// decide(type), or what it said last while the type is unchanged since.  The type is stamped before decide reads it
// (tarnis::made_unchanged): a change that decide's reads make is not kept, and the answer is then no, this time.
template <class Decide>
inline bool decided(TypeDecision& d, PyTypeObject* type, Decide decide) {
    if (d.stamp.holds(type)) return d.yes;
    tarnis::TypeMade<bool> made = tarnis::made_unchanged(type, [&] { return decide(type); });
    if (!made.kept()) return false;
    d = {made.stamp, made.value};
    return made.value;
}

bool calls_own_looked_up(handle self, OwnMethod m);
object field_looked_up(handle self, Field f);
object optional_field_looked_up(handle self, Field f);

// True while neither self's class nor self itself replaces GlobalState's own method `m`: a by-name call of it
// may then run its C++ body directly.
inline bool calls_own(handle self, OwnMethod m) {
    if (InstanceView* v = known_view(self.ptr())) return (v->own >> static_cast<unsigned>(m)) & 1u;
    return calls_own_looked_up(self, m);
}

// self.<field> as the attribute look-up finds it; optional_field gives a null object for a missing attribute.
inline object field(handle self, Field f) {
    auto i = static_cast<unsigned>(f);
    InstanceView* v = known_view(self.ptr());
    if (v && ((v->plain >> i) & 1u) && v->values[i]) return tarnis::borrow(v->values[i]);
    return field_looked_up(self, f);
}

inline object optional_field(handle self, Field f) {
    auto i = static_cast<unsigned>(f);
    InstanceView* v = known_view(self.ptr());
    if (v && ((v->plain >> i) & 1u)) return v->values[i] ? tarnis::borrow(v->values[i]) : object();
    return optional_field_looked_up(self, f);
}

// Method groups of the GlobalState class, each in the file of its concern.
void add_layout_methods(tarnis::ClassBuilder& cb);
void add_utility_use_methods(tarnis::ClassBuilder& cb);
void add_module_state_methods(tarnis::ClassBuilder& cb);
void add_source_file_methods(tarnis::ClassBuilder& cb);
void add_const_name_methods(tarnis::ClassBuilder& cb);
void add_pool_methods(tarnis::ClassBuilder& cb);
void add_cached_builtin_methods(tarnis::ClassBuilder& cb);
void add_number_table_methods(tarnis::ClassBuilder& cb);
void add_codeobject_table_methods(tarnis::ClassBuilder& cb);
void add_init_function_methods(tarnis::ClassBuilder& cb);
void add_string_pool_methods(tarnis::ClassBuilder& cb);
void add_string_table_methods(tarnis::ClassBuilder& cb);

// Module attributes of the body: the builtin-name maps (step 13).
void bind_builtin_name_maps(Module& m);

}  // namespace code::globalstate

namespace code::globalstate {

// A callable that makes a candidate name of (sep, counter), referred to for the length of one call (a lambda
// given as an argument).
class NameMaker {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, NameMaker>>>
    NameMaker(const F& f)
        : f_(&f), call_([](const void* g, handle sep, handle counter) -> object {
              return (*static_cast<const F*>(g))(sep, counter);
          }) {}
    object operator()(handle sep, handle counter) const { return call_(f_, sep, counter); }

private:
    const void* f_;
    object (*call_)(const void*, handle, handle);
};

// A name made by make(sep, counter) that no earlier request received, reserved in const_cnames_used: the first
// candidate has empty sep and counter, the next ones "_" and the base's use count.
object unique_name(handle self, NameMaker make);
// The same over a given registry of names (the const_cnames_used of a global state).
object unique_name_in(handle used, NameMaker make);
// The same, given the first candidate (what make(empty, empty) makes: an exact str).
object unique_name_from(handle used, handle first, NameMaker make);
object new_const_cname(handle self, handle prefix, handle value);
// self.new_const_cname() by name, with the arguments given (a null handle: not passed; a value alone goes by its
// keyword), or GlobalState's own body while the call would find it.
object new_const_cname_by_name(handle self, handle prefix = {}, handle value = {});
// The decoded text the name was made from goes to *ascii_text when given.
object new_string_const_cname(handle self, handle bytes_value, object* ascii_text = nullptr);
object new_num_const_cname(handle self, handle value, handle py_type);

// text.encoding and text.is_unicode of a text given to the string pools.
struct TextKind {
    object encoding;
    bool is_unicode;
    bool plain = false;  // an EncodedString of Glossal's unchanged class without instance attributes
};
TextKind text_kind(handle text);
// The bytes a C string of the text holds: text.utf8encode() for a str, else text.byteencode().
object c_string_key(handle text, bool is_unicode);
// The same for a text whose kind was just read (nothing ran since).
object c_string_key(handle text, const TextKind& kind);
object c_string_key(handle text);

// Tables once written take no new constant: refuse_late_constant raises RuntimeError for a table that
// mark_written recorded ("string constants", "object constants", ...).
void mark_written(handle self, const char* table);
void refuse_late_constant_looked_up(handle self, const char* table, handle what);
inline void refuse_late_constant(handle self, const char* table, handle what) {
    constexpr auto written = static_cast<unsigned>(Field::written_tables);
    InstanceView* v = known_view(self.ptr());
    if (v && ((v->plain >> written) & 1u) && !v->values[written]) return;  // no table written yet
    refuse_late_constant_looked_up(self, table, what);
}

// Table generators of the string side, called by generate_const_declarations in this order.
void generate_object_constant_decls(handle self);
void generate_string_constants(handle self);
// Numbers the str and bytes entries (lists of (intern, cname, text)) and writes the string table.
void generate_pystring_constants(handle self, handle text_strings, handle byte_strings);

}  // namespace code::globalstate

namespace code {

// The utility-code macro replacements, module functions of (output, match).
void bind_macro_injectors(Module& m);

}  // namespace code
