// What a fast path assumes, noted once and checked as one guard, and the decision it keeps.
//
// A fast path stands for a slower, general one (a by-name call, a library function, an
// attribute read) and is exact only while what it assumes holds.  It names those
// assumptions in the guard of a Decision, which also keeps what was decided from them; the
// fast path is taken only while the decision holds():
//
//     static tarnis::Decision<bool> direct;          // one per fast path, in static storage
//     bool fast = direct.get(false, [&](tarnis::Guard& notes) {
//         notes.module_class(re)                      // re keeps its class
//              .entry(re_dict, S(strs::sub))          // re.__dict__["sub"] unchanged
//              .type(Py_TYPE(self));                  // the type, its bases and their dictionaries unchanged
//         return /* read what the assumptions cover, only after noting them */;
//     });
//     if (fast) ... fast ... else ... slow ...
//
// (get() checks the guard once while it holds; begin(), notes() and seal() are the same steps
// spelled out, for a decision whose making must do more, and value()/value_or() read it later.)
//
// Note first, then read: a change made while the decision is being made (a key's __eq__
// may run during a look-up) leaves the guard broken, so the next call decides again.  The
// interpreter code that runs while deciding may also begin the same decision again (the same
// fast path called from that __eq__, or from another thread while this one waits): a decision
// that a later begin() overtook is never kept, and seal() leaves the guard open, so that this
// call takes the slow path and the next one decides afresh.  A guard that cannot note
// something (no version tags left, no dict watcher free, not a dict) never holds, and the
// slow path runs.  An instance's own attributes cannot be noted: check them on every call
// with lacks_own_attr.
//
// Kinds of assumption:
//   type(t)            the type t, each of its bases and their dictionaries are unchanged, and
//                      so are its bases (the interpreter's version tag of t);
//   entry(dict, key)   one entry of a dict (a module's namespace, the builtins') is unchanged:
//                      not set, deleted, cleared, or the dict gone (one dict watcher for the
//                      whole process, shared by every module);
//   module_class(m)    the object m keeps its class (a module whose __class__ is assigned),
//                      and, when that class is not the plain module type, that class is unchanged;
//   builtin(name)      entry() of the builtins' dictionary;
//   dict(d)            every entry of the exact dict d: any change of it, or d gone, breaks it
//                      (for a dict whose entries are read together, an instance's attributes).
// A class's own dictionary is covered by type(): use it for a class's entries.
#pragma once

#include "tarnis/handles.h"

#include <cstdint>
#include <type_traits>

namespace tarnis {

// The version stamp of one type: holds while the type, its bases and their dictionaries are
// unchanged.  The struct has no destructor so that it can live in static storage.
struct TypeStamp {
    PyTypeObject* type = nullptr;  // compared only
    unsigned int version = 0;      // 0: nothing stamped

    // Stamps t; false (and nothing stamped) when the interpreter has no version tags left.
    bool stamp(PyTypeObject* t) noexcept {
        version = 0;
        type = t;
        if (!PyUnstable_Type_AssignVersionTag(t)) return false;
        version = t->tp_version_tag;
        return version != 0;
    }
    void clear() noexcept { version = 0; }
    bool holds(PyTypeObject* t) const noexcept { return version != 0 && t == type && t->tp_version_tag == version; }
    bool holds() const noexcept { return version != 0 && type->tp_version_tag == version; }
};

// A decision read off a type whose look-ups may run interpreter code, made by the rule that every cache
// kept beside a TypeStamp follows.  A look-up in a class's dictionary compares each key of the name's hash
// that is not an exact str (its __eq__ runs), and a descriptor or a metaclass hook may run as well; that
// code may change the type, or make the same decision again in the same cache (from inside the look-up, or
// from another thread while this one waits).  So the type is stamped BEFORE the look-ups, and what they
// found comes back with that stamp only when the type still holds it AFTER them (kept()); the caller then
// writes stamp and value into its cache in one step, so a decision made meanwhile is replaced whole, never
// mixed with this one.  Not kept: the value is what this call's look-ups found, for this call alone (or the
// caller takes its slow path); nothing is stored.
//
//     tarnis::TypeMade<bool> made = tarnis::made_unchanged(type, [&] { return look_up(type); });
//     if (made.kept()) cache = {made.stamp, made.value};
template <class T>
struct TypeMade {
    TypeStamp stamp;  // unstamped: the type changed while the decision was made (or had no tag to give)
    T value{};
    bool kept() const noexcept { return stamp.version != 0; }
};
// decide() under a stamp of t taken before it (with no version tag to be had, it runs and is not kept).
template <class Decide>
auto made_unchanged(PyTypeObject* t, Decide&& decide) -> TypeMade<decltype(decide())> {
    TypeMade<decltype(decide())> made;
    TypeStamp before;
    bool stamped = before.stamp(t);
    made.value = decide();
    if (stamped && before.holds()) made.stamp = before;
    return made;
}

// A watched dict entry's count of changes; records live for the process and are reused for
// another entry once their dict is gone, their count still rising.
struct WatchedEntry {
    PyObject* dict = nullptr;  // borrowed; null once the dict is gone
    PyObject* key = nullptr;   // strong reference while watched
    uint64_t changes = 0;
};

// The record of dict[key], watched from now on; null where it cannot be watched (dict not an
// exact dict, key not an exact str, no watcher free).  No interpreter code runs.
WatchedEntry* watch_entry(PyObject* dict, PyObject* key) noexcept;
// The record of the whole dict: its count rises at every change of any entry (whatever the key's
// type), a clear, or the dict's end.  Null where it cannot be watched (not an exact dict, no watcher
// free).  No interpreter code runs.  For a cache kept beside a dict that any key may change.
WatchedEntry* watch_dict(PyObject* dict) noexcept;

// What one fast path assumes.  Begun and sealed only through the Decision that holds it.
class Guard {
public:
    static constexpr int max_types = 6, max_entries = 128, max_modules = 3;

    // The mark of one decision begun: begin() hands it out, seal() takes the decision only while no
    // other begin() of the same guard has come since.
    class Ticket {
        friend class Guard;
        explicit Ticket(uint64_t n) noexcept : n_(n) {}
        uint64_t n_;
    };

    // Whether everything noted since begin() still holds; false before the first seal().  The
    // entries are compared one by one only when a count of the process, which rises at every change
    // of any watched entry, has moved since they were last found unchanged.
    bool holds() const noexcept {
        if (state_ == State::entries_only) return *changes_ == verified_at_ || entries_hold();
        if (state_ == State::open) return false;
        for (int i = 0; i < n_types_; ++i)
            if (types_[i].type->tp_version_tag != types_[i].version) return false;  // stamped: never 0
        if (*changes_ != verified_at_ && !entries_hold()) return false;
        for (int i = 0; i < n_modules_; ++i)
            if (Py_TYPE(modules_[i].object) != modules_[i].cls.type ||
                (modules_[i].cls.type != &PyModule_Type && !modules_[i].cls.holds()))
                return false;
        return true;
    }

    Guard& type(PyTypeObject* t) noexcept;
    Guard& entry(PyObject* dict, PyObject* key) noexcept;
    Guard& module_class(PyObject* module) noexcept;
    Guard& builtin(PyObject* name) noexcept;
    // Every entry of an exact dict unchanged: one record, however many of its entries are read.
    Guard& dict(PyObject* dict) noexcept;
    // module_class(module), then entry(module's dict, name): module.name as read from its dict.
    Guard& module_entry(PyObject* module, PyObject* name) noexcept;

private:
    template <class T>
    friend class Decision;

    // Forgets what was noted; the guard holds again only after the seal() of this ticket.
    Ticket begin() noexcept {
        state_ = State::open;
        broken_ = false;
        n_types_ = n_entries_ = n_modules_ = 0;
        changes_ = &no_changes;
        verified_at_ = 0;
        return Ticket(++begun_);
    }
    // Whether a seal() of the ticket would take its decision: no other decision began since, and
    // all of it could be noted.
    bool takes(Ticket ticket) const noexcept { return ticket.n_ == begun_ && !broken_; }
    // Done noting: the guard holds from now on, until something noted changes.  An overtaken ticket
    // (or a note that failed) leaves the guard open.
    void seal(Ticket ticket) noexcept {
        if (!takes(ticket))
            state_ = State::open;
        else
            state_ = n_types_ == 0 && n_modules_ == 0 ? State::entries_only : State::sealed;
    }
    // Breaks the guard for good, until the next begin() and seal(); a decision under way is not taken.
    void clear() noexcept {
        state_ = State::open;
        ++begun_;
    }

    // Notes record e as it is now; null: the entry cannot be watched, and the guard never holds.
    Guard& note(WatchedEntry* e) noexcept;
    // Whether every noted entry is unchanged; if so, remembers the count it was found at.
    bool entries_hold() const noexcept;
    static constexpr uint64_t no_changes = 0;  // the count of a guard with no entries: never moves
    struct Entry {
        WatchedEntry* record;
        uint64_t seen;
    };
    struct ModuleClass {
        PyObject* object;  // compared only: the fast path holds the object itself
        TypeStamp cls;
    };
    // open: not sealed (or cleared), never holds; entries_only: sealed with dict entries alone noted
    // (the common case of module globals), which holds() checks first.
    enum class State : unsigned char { open, sealed, entries_only };
    // What holds() reads on every call comes first.
    State state_ = State::open;
    bool broken_ = false;
    unsigned char n_types_ = 0, n_entries_ = 0, n_modules_ = 0;
    // The process's count of entry changes (or no_changes), and its value when the entries were last
    // found unchanged: taken when the first entry is noted, so that a change made while deciding shows.
    const uint64_t* changes_ = &no_changes;
    mutable uint64_t verified_at_ = 0;
    uint64_t begun_ = 0;  // decisions begun (and clears): the last one's ticket
    TypeStamp types_[max_types];
    ModuleClass modules_[max_modules];
    Entry entries_[max_entries];
};

// A fast path's decision: its guard, and the value decided while the guard held what it noted.
// The value is taken only from the decision begun last (seal() of its ticket), so that a decision
// overtaken by another, made from inside it or from another thread while it ran interpreter code,
// never becomes the kept answer.  The value is a plain one (a flag, numbers, pointers borrowed from
// what the guard notes): keeping it runs no interpreter code.
template <class T>
class Decision {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "a kept decision holds plain values");

public:
    bool holds() const noexcept { return guard_.holds(); }
    // What was decided: read it while holds(), with no interpreter code run between.
    const T& value() const noexcept { return value_; }
    // value() while the decision holds, otherwise `otherwise`.
    T value_or(const T& otherwise) const noexcept { return guard_.holds() ? value_ : otherwise; }

    // Starts deciding: what was noted is forgotten, and the decision holds only after seal(ticket, ...).
    [[nodiscard]] Guard::Ticket begin() noexcept { return guard_.begin(); }
    // Where the decision notes what it assumes.
    Guard& notes() noexcept { return guard_; }
    // Keeps `value` as the decision of this ticket, unless another decision began since (or a note
    // failed): then the guard stays open and the next call decides again.  Returns holds().
    bool seal(Guard::Ticket ticket, const T& value) noexcept {
        if (guard_.takes(ticket)) value_ = value;
        guard_.seal(ticket);
        return guard_.holds();
    }
    // Breaks the decision until it is made again; one under way is not taken.
    void clear() noexcept { guard_.clear(); }

    // The fast path's whole use, with one check while the decision holds: its value; otherwise it is
    // decided now, `decide(notes)` noting what it assumes and then returning the value read, and kept
    // (seal); `otherwise` when that decision was not taken (overtaken, or a note failed).
    template <class Decide>
    T get(const T& otherwise, Decide&& decide) {
        if (guard_.holds()) return value_;
        Guard::Ticket ticket = guard_.begin();
        T decided = decide(guard_);
        return seal(ticket, decided) ? value_ : otherwise;
    }

private:
    Guard guard_;
    T value_{};
};

// Whether self holds no value of its own under `name` (in its inline values or its dictionary),
// so that the class's attribute is what a look-up of the name starts from.  True for an object
// that cannot hold attributes.  Runs no interpreter code (but a dictionary key's __eq__).
bool lacks_own_attr(PyObject* self, PyObject* name);

}  // namespace tarnis
