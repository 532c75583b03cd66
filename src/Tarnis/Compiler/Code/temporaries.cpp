// Temporaries: allocation, release and reuse in FunctionState, collectors, their declarations and the exit check.
#include "writer.h"
#include "globalstate/globalstate.h"

#include "tarnis/module_attr.h"

namespace code {

namespace {

// bool(obj), without the call for the constants and exact lists (whose truth is their length).
inline __attribute__((always_inline)) bool truth_of(handle obj) {
    PyObject* o = obj.ptr();
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    // A list subclass does not take this path, since it may define its own truth; it goes to the
    // general call below.
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o) != 0;
    return tarnis::truth(obj);
}


// Chooses the type under which a temporary is pooled and declared. The first rule that fits wins
// and is applied once: a cv-qualified type gives its base, a reference the type it refers to, a C
// function a pointer. A fake reference is not unwrapped by the reference rule.
object declared_type(FunctionStateObject* self, handle requested) {
    object type = py::reinterpret_borrow<object>(requested);
    // A type that is both cv-qualified and a reference skips this rule, so that the next one
    // removes the reference first.
    if (flag_of<strs::is_cv_qualified>(type) && !flag_of<strs::is_reference>(type))
        return tarnis::attr(type, S(strs::cv_base_type));
    if (flag_of<strs::is_reference>(type) && !flag_of<strs::is_fake_reference>(type))
        return tarnis::attr(type, S(strs::ref_base_type));
    if (flag_of<strs::is_cfunction>(type)) {
        object kandrel = import_relative(tarnis::this_module().empty_str, S(strs::Kandrel), 1);
        // C has no variables of function type, so the temporary holds a pointer to the function.
        return tarnis::call_method(kandrel, S(strs::c_ptr_type), type);
    }
    if (flag_of<strs::is_cpp_class>(type) && !flag_of<strs::is_fake_reference>(type)) {
        // The type stays as it is here. The branch only makes the scope load the utility code when
        // cpp_locals is on, the same directive that makes put_temp_declarations write the optional
        // form of the declaration.
        object directives = tarnis::attr(self->scope, S(strs::directives));
        if (tarnis::truth(tarnis::steal(PyObject_GetItem(directives.ptr(), S(strs::cpp_locals).ptr())))) {
            object utility = tarnis::call_method(global(S(strs::UtilityCode)), S(strs::load_cached),
                                                 S(strs::OptionalLocals), S(strs::Zendrick_cpp));
            tarnis::call_method(self->scope, S(strs::use_utility_code), utility);
        }
    }
    return type;
}

// The containers of the pools are the built-in ones unless someone replaced them;
// the exact built-in types take the C calls, anything else its own methods.
object free_pair(FunctionStateObject* self, handle key) {
    if (self->temps_free.is_none()) tarnis::none_has_no("get");
    // The pair holds the list of names ready for reuse and the set of all free names, as
    // release_temp builds it. None means that no temporary of this kind has been released yet,
    // which is not an error.
    object pair;
    if (PyDict_CheckExact(self->temps_free.ptr())) {
        PyObject* found = PyDict_GetItemWithError(self->temps_free.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) tarnis::throw_error();
        if (found && PyTuple_CheckExact(found)) return py::reinterpret_borrow<object>(found);
        pair = py::reinterpret_borrow<object>(found ? found : Py_None);
    } else {
        pair = tarnis::call_method(self->temps_free, S(strs::get), key);
    }
    tarnis::expect_exact(pair, &PyTuple_Type, true);
    return pair;
}
inline __attribute__((always_inline)) object item(handle seq, Py_ssize_t i) {
    PyObject* s = seq.ptr();
    // A negative index on a tuple fails this test and is left to the sequence protocol at the end,
    // as is an index out of range, which raises IndexError there.
    if (PyTuple_CheckExact(s) && i >= 0 && i < PyTuple_GET_SIZE(s)) return py::reinterpret_borrow<object>(PyTuple_GET_ITEM(s, i));
    if (PyList_CheckExact(s)) {
        Py_ssize_t at = i < 0 ? i + PyList_GET_SIZE(s) : i;  // the sequence protocol's negative index
        if (at >= 0 && at < PyList_GET_SIZE(s)) return py::reinterpret_borrow<object>(PyList_GET_ITEM(s, at));
    }
    return tarnis::steal(PySequence_GetItem(s, i));
}
bool contains(handle container, handle value) {
    if (PySet_CheckExact(container.ptr())) return tarnis::check(PySet_Contains(container.ptr(), value.ptr())) != 0;
    return tarnis::contains(container, value);
}
void set_item(handle mapping, handle key, handle value) {
    if (PyDict_CheckExact(mapping.ptr())) tarnis::check(PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
    else tarnis::check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}
// del list[i] for an exact list and an index in range; the last item (the common case of
// the pools' LIFO reuse) is dropped as list.pop() drops it, without the general slice deletion.
void delete_at(PyObject* list, Py_ssize_t i) {
    if (i == PyList_GET_SIZE(list) - 1) {
        PyObject* last = PyList_GET_ITEM(list, i);
        // The list is shortened before the reference is dropped, because dropping it may run code
        // that looks at the list.
        Py_SET_SIZE(list, i);
        Py_DECREF(last);
        return;
    }
    tarnis::check(PyList_SetSlice(list, i, i + 1, nullptr));
}
void append(handle list, handle value) {
    if (PyList_CheckExact(list.ptr())) tarnis::check(PyList_Append(list.ptr(), value.ptr()));
    else tarnis::call_method(list, S(strs::append), value);
}
void add(handle set, handle value) {
    if (PySet_CheckExact(set.ptr())) tarnis::check(PySet_Add(set.ptr(), value.ptr()));
    else tarnis::call_method(set, S(strs::add), value);
}
void remove(handle set, handle value) {
    if (!PySet_CheckExact(set.ptr())) {
        tarnis::call_method(set, S(strs::remove), value);
        return;
    }
    // PySet_Discard reports a missing value by returning 0 and raises nothing, so the KeyError
    // that set.remove would give is raised here.
    if (tarnis::check(PySet_Discard(set.ptr(), value.ptr())) == 0) {
        object args = tarnis::steal(PyTuple_Pack(1, value.ptr()));
        PyErr_SetObject(PyExc_KeyError, args.ptr());
        tarnis::throw_error();
    }
}
// The pool key (type, manage_ref).  The keys made last are kept and handed out again for the
// same type object, so that their hash, which the tuple keeps, is not computed anew by the
// type's __hash__ at every allocation.
object pool_key(handle type, bool manage_ref) {
    struct Slot {
        PyObject* type = nullptr;  // compared only: the key holds it
        bool manage_ref = false;
        PyObject* key = nullptr;   // strong reference
    };
    static Slot slots[8];
    // The slot comes from the type's address without its low four bits, mixed with the flag. For
    // address 0x1230 the shift gives 0x123, so slot 3 without manage_ref and slot 2 with it. The
    // flag flips the lowest bit, so the two keys of one type never compete for a slot.
    Slot& slot = slots[((reinterpret_cast<uintptr_t>(type.ptr()) >> 4) ^ manage_ref) & 7];
    // Comparing addresses is enough: the kept key owns a reference to the type, so the address
    // cannot pass to another object while the slot lists it.
    if (slot.key && slot.type == type.ptr() && slot.manage_ref == manage_ref) return py::reinterpret_borrow<object>(slot.key);
    object key = tarnis::steal(PyTuple_Pack(2, type.ptr(), manage_ref ? Py_True : Py_False));
    // The slot gets its new content before the old key is released, since that release may destroy
    // a type and run code that comes back here.
    PyObject* old = slot.key;
    slot = {type.ptr(), manage_ref, Py_NewRef(key.ptr())};
    Py_XDECREF(old);
    return key;
}

// The debug-comment switch, read at every allocation and release: the value in Pellorin's dictionary is kept
// until that dictionary changes (globalstate's kept module values), so that a switch set later is honoured at once.
bool debug_comments() {
    return truth_of(globalstate::module_attr(priv().Pellorin, S(strs::debug_temp_code_comments)));
}

bool declared_static(FunctionStateObject* self, handle name) {
    if (!PyDict_CheckExact(self->temps_static.ptr())) tarnis::none_has_no("get");
    PyObject* recorded = PyDict_GetItemWithError(self->temps_static.ptr(), name.ptr());
    if (!recorded && PyErr_Occurred()) tarnis::throw_error();
    // Comparing with the True object is enough because allocate_temp records only True or False. A
    // name without a record counts as not static.
    return recorded == Py_True;
}

// The most recently released reusable name of the pool whose declaration has the requested static flag.
object take_free_name(FunctionStateObject* self, handle pair, bool is_static) {
    object names = item(pair, 0);
    // An empty object, which is distinct from None, tells allocate_temp to make a new name.
    if (!truth_of(names)) return object();
    // Searches from the end. With t1 not static, t2 not static and t3 static, a request for a
    // non-static name passes over t3, takes t2 and leaves t1 and t3 in order.
    for (Py_ssize_t i = tarnis::length(names) - 1; i >= 0; --i) {
        object name = item(names, i);
        if (declared_static(self, name) != is_static) continue;
        // delete_at does no range check of its own for the last item, so the index is compared
        // with the present size first.
        if (PyList_CheckExact(names.ptr()) && i < PyList_GET_SIZE(names.ptr()))
            delete_at(names.ptr(), i);
        else
            tarnis::call_method(names, S(strs::pop), py::int_(i));
        // The name must leave the set as well, or temps_in_use would miss it and its next release
        // would be reported as a second one.
        remove(item(pair, 1), name);
        return name;
    }
    return object();
}

object new_temp_name(FunctionStateObject* self) {
    object prefix = text_of(tarnis::module_attr(priv().Quelvast, S(strs::codewriter_temp_prefix)));
    while (true) {
        // The counter is raised before use and skipped numbers are not tried again: at a count of
        // 4, with the name for 5 taken, the result carries 6 and the count stays at 6.
        self->temps_count += 1;
        object name = tarnis::steal(
            PyUnicode_FromFormat("%U%llu", prefix.ptr(), static_cast<unsigned long long>(self->temps_count)));
        if (self->names_taken.is_none()) tarnis::none_not_iterable();
        if (!tarnis::contains(self->names_taken, name)) return name;
    }
}

object allocate_temp(FunctionStateObject* self, handle requested, handle manage_ref_arg, handle static_arg,
                     handle reusable_arg) {
    // Resolved first, because the pool key, the reference flag and the declaration all have to
    // rest on the declared type and not on the requested one.
    object type = declared_type(self, requested);
    // The flag holds only for types that need reference counting. Asking for a managed temporary
    // of any other type therefore leads to the same pool as asking for an unmanaged one.
    bool manage_ref = flag_of<strs::needs_refcounting>(type) && truth_of(manage_ref_arg);
    bool is_static = truth_of(static_arg);
    bool reusable = truth_of(reusable_arg);
    object key = pool_key(type, manage_ref);
    object pair = free_pair(self, key);
    object name;
    // A request for a non-reusable temporary never looks in the pool, even when a fitting name is
    // free.
    if (reusable && !pair.is_none()) name = take_free_name(self, pair, is_static);
    if (!name) {
        name = new_temp_name(self);
        PyObject* static_flag = is_static ? Py_True : Py_False;
        // Entries are added for new names only, so a name that is reused many times is still
        // declared once. The static flag is stored here for the declaration and in temps_static
        // for the search in take_free_name.
        append(self->temps_allocated,
               tarnis::steal(PyTuple_Pack(4, name.ptr(), type.ptr(), manage_ref ? Py_True : Py_False, static_flag)));
        tarnis::check(PyObject_SetItem(self->temps_static.ptr(), name.ptr(), static_flag));
        // Marks the name so that release_temp keeps it out of the reuse list.
        if (!reusable) add(self->temps_zombie, name);
    }
    // Done for reused names too. release_temp gets only the name and finds the pool through this
    // record.
    set_item(self->temps_pool_key, name, key);
    if (debug_comments()) {
        object comment = join({S(strs::comment_open), name, S(strs::allocated_open), text_of(type), S(strs::close_paren),
                               reusable ? handle(tarnis::this_module().empty_str) : S(strs::zombie_suffix),
                               S(strs::comment_close)});
        tarnis::call_method(self->owner, S(strs::putln), comment);
    }
    if (truth_of(self->temp_collectors)) {
        // Only the innermost collector receives the name. Reused names are recorded as well as new
        // ones, and since the collector is a set, a pair that comes up again is held once.
        object innermost = item(self->temp_collectors, -1);
        add(innermost, tarnis::steal(PyTuple_Pack(2, name.ptr(), type.ptr())));
    }
    return name;
}

// mapping[key]; an exact dict is read directly, and a miss raises the dict's own error.
object get_item(handle mapping, handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (found) return py::reinterpret_borrow<object>(found);
        if (PyErr_Occurred()) tarnis::throw_error();
        object args = tarnis::steal(PyTuple_Pack(1, key.ptr()));  // KeyError(key), as the dict raises it
        PyErr_SetObject(PyExc_KeyError, args.ptr());
        tarnis::throw_error();
    }
    return tarnis::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void release_temp(FunctionStateObject* self, handle name) {
    // A name without a recorded key fails here with a KeyError, before any pool has been changed.
    object key = get_item(self->temps_pool_key, name);
    object pair = free_pair(self, key);
    if (pair.is_none()) {
        // The first release of this kind creates its pool. The list keeps the order for reuse,
        // while the set answers whether a name is free.
        pair = py::make_tuple(py::list(), tarnis::steal(PySet_New(nullptr)));
        tarnis::check(PyObject_SetItem(self->temps_free.ptr(), key.ptr(), pair.ptr()));
    }
    object free_set = item(pair, 1);
    // Checked before anything is changed, so a repeated release leaves the pool as it was. The set
    // also holds non-reusable names, so their second release is caught too.
    if (contains(free_set, name)) tarnis::raise(PyExc_RuntimeError, "Temp %S freed twice!", name.ptr());
    bool zombie = contains(self->temps_zombie, name);
    // A non-reusable name enters the set alone: it counts as free, yet take_free_name, which reads
    // the list, cannot hand it out.
    if (!zombie) append(item(pair, 0), name);
    add(free_set, name);
    if (debug_comments()) {
        object comment = join({S(strs::comment_open), name, S(strs::released),
                               zombie ? S(strs::zombie_suffix) : handle(tarnis::this_module().empty_str),
                               S(strs::comment_end)});
        tarnis::call_method(self->owner, S(strs::putln), comment);
    }
}

// Walks an iterable; None raises the interpreter's "not iterable" text.
template <class F>
void for_each(handle iterable, F&& f) {
    if (iterable.is_none()) tarnis::none_not_iterable();
    object it = tarnis::steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) f(tarnis::steal(next));
    // PyIter_Next returns null both at the end and on failure, and only the error indicator tells
    // the two apart.
    if (PyErr_Occurred()) tarnis::throw_error();
}

// Unpacks a temp entry (name, type, manage_ref, static).
object unpack_entry(handle entry, PyObject** out) {
    tarnis::expect_exact(entry, &PyTuple_Type, true);
    if (entry.is_none()) tarnis::none_not_iterable();
    // Callers hold the returned object in `keep` for as long as they use the pointers placed in
    // `out`.
    return tarnis::unpack_sequence(entry, 4, out);
}

object temps_in_use(FunctionStateObject* self) {
    py::list used;
    // Works by elimination: an allocated temporary is in use unless its pool's set holds its name.
    // A released non-reusable name is in that set and so is not reported.
    for_each(self->temps_allocated, [&](object entry) {
        PyObject* e[4];
        object keep = unpack_entry(entry, e);
        handle name(e[0]), type(e[1]), manage_ref(e[2]);
        // A new tuple finds the pool because dictionary keys match by value, and the entry stores
        // the same type and flag from which pool_key built the key.
        object pair = free_pair(self, py::make_tuple(type, manage_ref));
        if (pair.is_none() || !tarnis::contains(item(pair, 1), name)) {
            object held = tarnis::truth(manage_ref) ? attr_of<strs::needs_refcounting>(type)
                                                    : py::reinterpret_borrow<object>(manage_ref);
            used.append(py::make_tuple(name, type, held));
        }
    });
    return used;
}

object temps_holding_reference(FunctionStateObject* self) {
    py::list holding;
    for_each(slot::temps_in_use(self), [&](object triple) {
        PyObject* t[3];
        object keep = tarnis::unpack_sequence(triple, 3, t);
        // Both conditions are needed, since the third item may come straight from the stored flag
        // while the type has its own say on reference counting.
        if (tarnis::truth(t[2]) && flag_of<strs::needs_refcounting>(t[1])) holding.append(py::make_tuple(handle(t[0]), handle(t[1])));
    });
    return holding;
}

object all_managed_temps(FunctionStateObject* self) {
    py::list managed;
    // release_temp does not remove entries from temps_allocated, so managed temporaries that are
    // free at the moment are listed as well.
    for_each(self->temps_allocated, [&](object entry) {
        PyObject* e[4];
        object keep = unpack_entry(entry, e);
        if (tarnis::truth(e[2])) managed.append(py::make_tuple(handle(e[0]), handle(e[1])));
    });
    return managed;
}

object all_free_managed_temps(FunctionStateObject* self) {
    py::list free_temps;
    if (self->temps_free.is_none()) tarnis::none_has_no("items");
    for_each(tarnis::call_method(self->temps_free, S(strs::items)), [&](object kv) {
        PyObject* key_pair[2];
        object keep_kv = tarnis::unpack_sequence(kv, 2, key_pair);
        PyObject* key[2];
        object keep_key = tarnis::unpack_sequence(key_pair[0], 2, key);
        // The second item of a pool key is the manage_ref flag. The return leaves only the lambda,
        // so the walk goes on with the next pool.
        if (!tarnis::truth(key[1])) return;
        handle pair(key_pair[1]);
        if (pair.is_none()) tarnis::none_not_subscriptable();
        // Read from the list and not from the set, so released non-reusable names do not appear.
        object names = item(pair, 0);
        if (names.is_none()) tarnis::none_not_iterable();
        for_each(names, [&](object name) { free_temps.append(py::make_tuple(name, handle(key[0]))); });
    });
    // Makes the order independent of the order in which the pools came into being. Pairs compare
    // by name first and names compare as text, so a name ending in 10 sorts before one ending in
    // 9.
    tarnis::check(PyList_Sort(free_temps.ptr()));
    return free_temps;
}

void start_collecting_temps(FunctionStateObject* self) {
    if (self->temp_collectors.is_none()) tarnis::none_has_no("append");
    // Collectors form a stack: each start pushes an empty set that receives allocations until the
    // matching stop, so starts and stops must nest.
    tarnis::call_method(self->temp_collectors, S(strs::append), tarnis::steal(PySet_New(nullptr)));
}

object stop_collecting_temps(FunctionStateObject* self) {
    if (self->temp_collectors.is_none()) tarnis::none_has_no("pop");
    // Takes the innermost set off the stack. Its content is not passed on to the collector below,
    // which therefore lacks the names allocated in between.
    object collector = tarnis::call_method(self->temp_collectors, S(strs::pop));
    tarnis::expect_exact(collector, &PySet_Type, true);
    return collector;
}

// Raises a RuntimeError that names every temporary still in use, or returns quietly when none was
// allocated or all have been released.
void validate_exit(FunctionStateObject* self) {
    if (!tarnis::truth(self->temps_allocated)) return;
    object leftovers = slot::temps_in_use(self);
    if (!tarnis::truth(leftovers)) return;
    // Sorts a copy, which leaves the reported list alone and gives the message an order by name.
    object sorted = tarnis::steal(PySequence_List(leftovers.ptr()));
    tarnis::check(PyList_Sort(sorted.ptr()));
    py::list described;
    for_each(sorted, [&](object triple) {
        PyObject* t[3];
        object keep = tarnis::unpack_sequence(triple, 3, t);
        described.append(join({text_of(t[0]), S(strs::blank_bracket), text_of(t[1]), S(strs::closing_bracket)}));
    });
    object listed = tarnis::steal(PyUnicode_Join(S(strs::comma_blank).ptr(), described.ptr()));
    object scope_name = text_of(tarnis::attr(self->scope, S(strs::name)));
    object message = join({S(strs::tempguard_start), scope_name, S(strs::tempguard_middle), listed});
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    tarnis::throw_error();
}

// --- CCodeWriter.put_temp_declarations ----------------------------------------------

void put_temp_declarations(WriterObject* self, handle func_context) {
    Private& p = priv();
    // The type has to be checked before the cast below, which gives direct access to the fields.
    tarnis::arg_type_test(func_context, p.funcstate_type, false, "func_context", false);
    FunctionStateObject* fs = as_funcstate(func_context);
    object context = py::reinterpret_borrow<object>(func_context);  // kept alive while lines are written
    // One declaration for each allocated name, in order of allocation, whether the temporary is
    // free or in use by now.
    for_each(fs->temps_allocated, [&](object entry) {
        PyObject* e[4];
        object keep = tarnis::unpack_sequence(entry, 4, e);
        handle name(e[0]), type(e[1]), is_static(e[3]);
        // The test matches the one in declared_type, so the optional form is chosen under the
        // conditions that made allocate_temp request its utility code.
        bool optional = false;
        if (flag_of<strs::is_cpp_class>(type) && !flag_of<strs::is_fake_reference>(type)) {
            object directives = tarnis::attr(fs->scope, S(strs::directives));
            optional = tarnis::truth(tarnis::steal(PyObject_GetItem(directives.ptr(), S(strs::cpp_locals).ptr())));
        }
        object decl = tarnis::call_method(
            type, optional ? S(strs::cpp_optional_declaration_code) : S(strs::declaration_code), name);
        if (flag_of<strs::is_pyobject>(type)) {
            slot::putln(self, formatted(S(strs::null_init_format), {decl}));
        } else if (flag_of<strs::is_memoryviewslice>(type)) {
            // A memoryview slice starts from the default value that its type supplies, turned into
            // a C literal by the type itself.
            object literal = tarnis::call_method(type, S(strs::literal_code), tarnis::attr(type, S(strs::default_value)));
            slot::putln(self, formatted(S(strs::init_format), {decl, literal}));
        } else {
            // The storage word is part of this last form only; the two forms above carry an
            // initial value in its place.
            handle storage = tarnis::truth(is_static) ? S(strs::static_blank) : S(strs::empty);
            slot::putln(self, formatted(S(strs::plain_decl_format), {storage, decl}));
        }
    });
    // The three position variables follow the temporaries and are written only if this function
    // state asks for them.
    if (!fs->declares_error_position) return;
    // If the error indicator is not used, the declarations carry the unused marker; otherwise that
    // place in the format stays empty.
    handle unused = funcstate_of(self, "uses_error_indicator")->uses_error_indicator ? S(strs::empty)
                                                                                    : S(strs::unused_blank);
    handle lines[3][2] = {{S(strs::int_decl_format), S(strs::lineno_cname)},
                          {S(strs::filename_decl_format), S(strs::filename_cname)},
                          {S(strs::int_decl_format), S(strs::clineno_cname)}};
    for (auto& line : lines)
        slot::putln(self, formatted(line[0], {unused, text_of(tarnis::attr(p.Quelvast, line[1]))}));
}

PyObject* vt_start_collecting_temps(FunctionStateObject* self) {
    return entry([&] { start_collecting_temps(self); });
}
PyObject* vt_stop_collecting_temps(FunctionStateObject* self) {
    return entry([&] { return stop_collecting_temps(self); });
}
PyObject* vt_temps_in_use(FunctionStateObject* self) {
    return entry([&] { return temps_in_use(self); });
}

}  // namespace

// Sets these three slots and leaves the rest of the table as it was passed in.
void fill_temp_slots(FunctionStateVTable& vt) {
    vt.start_collecting_temps = vt_start_collecting_temps;
    vt.stop_collecting_temps = vt_stop_collecting_temps;
    vt.temps_in_use = vt_temps_in_use;
}

void bind_funcstate_temps(Module& m) {
    funcstate_method(m, "validate_exit(self)", [](FunctionStateObject* self, Call&) { validate_exit(self); });
    funcstate_method(m, "allocate_temp(self, type, manage_ref, static=False, reusable=True)",
                     [](FunctionStateObject* self, Call& c) { return allocate_temp(self, c[1], c[2], c[3], c[4]); });
    funcstate_method(m, "release_temp(self, name)",
                     [](FunctionStateObject* self, Call& c) { release_temp(self, c[1]); });
    funcstate_method(m, "temps_in_use(self)", [](FunctionStateObject* self, Call&) { return slot::temps_in_use(self); });
    funcstate_method(m, "temps_holding_reference(self)",
                     [](FunctionStateObject* self, Call&) { return temps_holding_reference(self); });
    funcstate_method(m, "all_managed_temps(self)",
                     [](FunctionStateObject* self, Call&) { return all_managed_temps(self); });
    funcstate_method(m, "all_free_managed_temps(self)",
                     [](FunctionStateObject* self, Call&) { return all_free_managed_temps(self); });
    funcstate_method(m, "start_collecting_temps(self)",
                     [](FunctionStateObject* self, Call&) { slot::start_collecting_temps(self); });
    funcstate_method(m, "stop_collecting_temps(self)",
                     [](FunctionStateObject* self, Call&) { return slot::stop_collecting_temps(self); });
    funcstate_method(m, "init_closure_temps(self, klass)", [](FunctionStateObject* self, Call& c) {
        // The allocator class is looked up by its global name at each call, and a second call
        // replaces the allocator made by the first.
        self->closure_temps = tarnis::call(global(S(strs::ClosureTempAllocator)), c[1]);
    });
}

void bind_temp_declarations(Module& m) {
    writer_method(m, "put_temp_declarations(self, func_context)",
                  [](WriterObject* self, Call& c) { put_temp_declarations(self, c[1]); });
}

}  // namespace code
