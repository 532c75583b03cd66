// Compiling state dictionaries into a MachineTable, and dropping the table when a dict changes.
#include "Scanners/machine_table.h"

#include "Scanners/scanners_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"

#include <algorithm>

namespace tarnis::varnol::scanners {

namespace {

constexpr size_t max_table_cells = size_t(1) << 24;

PyObject* special_events[4];  // BOL, EOL, EOF, "": the order of ev_bol .. ev_empty

// Whether a key of a state dict is looked up for some input event besides single characters.
bool is_event_key(PyObject* key) {
    if (PyUnicode_GET_LENGTH(key) == 0) return true;
    for (int i = 0; i < 3; ++i)
        if (PyUnicode_Compare(key, special_events[i]) == 0) return true;
    return PyUnicode_Compare(key, S(strs::else_).ptr()) == 0;
}

// Gives every single-character key a class, so that two characters share a class exactly when
// every state sends them to the same target (an entry's, or "else" where a state has none).
// Classes are split state by state: a character whose target in this state is not the state's
// "else" target moves, with the others of its class going to the same target, to a new class.
// Characters no state mentions stay in class 0.  Returns the number of classes, 0 when too many.
template <class Target>
int32_t split_classes(const MachineTable& t, const Target& target, std::unordered_map<int32_t, int32_t>& classes) {
    int32_t count = 1;
    std::unordered_map<uint64_t, int32_t> split;
    for (PyObject* d : t.dicts) {
        if (PyDict_GET_SIZE(d) == 0) continue;
        int32_t other = target(PyDict_GetItemWithError(d, S(strs::else_).ptr()));
        split.clear();
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &key, &value)) {
            if (PyUnicode_GET_LENGTH(key) != 1) continue;
            int32_t to = target(value);
            if (to == other) continue;
            int32_t& cls = classes[static_cast<int32_t>(PyUnicode_READ_CHAR(key, 0))];
            uint64_t pair = uint64_t(uint32_t(cls)) << 32 | uint32_t(to + 1);
            auto [it, fresh] = split.emplace(pair, count);
            if (fresh && ++count > 60000) return 0;
            cls = it->second;
        }
    }
    // Number the classes still in use densely, class 0 staying 0.
    std::vector<int32_t> renumber(count, -1);
    renumber[0] = 0;
    int32_t used = 1;
    for (auto& [cp, cls] : classes) {
        if (renumber[cls] < 0) renumber[cls] = used++;
        cls = renumber[cls];
    }
    return used;
}

void set_classes(MachineTable& t, const std::unordered_map<int32_t, int32_t>& classes) {
    std::vector<std::pair<int32_t, int32_t>> wide;
    for (auto [cp, cls] : classes) {
        if (cp < 256) t.latin1[cp] = static_cast<uint16_t>(cls);
        else wide.emplace_back(cp, cls);
    }
    std::sort(wide.begin(), wide.end());
    t.wide.push_back({256, 0});
    int32_t end = 256;
    for (auto [cp, cls] : wide) {
        if (cp != end && t.wide.back().cls != 0) t.wide.push_back({end, 0});  // a gap: class 0
        if (t.wide.back().cls != cls) t.wide.push_back({cp, static_cast<uint16_t>(cls)});
        end = cp + 1;
    }
    if (t.wide.back().cls != 0) t.wide.push_back({end, 0});
}

// Builds the table; usable stays false when a dict holds anything the walk over the dicts
// would treat in a way the table cannot (keys that are not plain strings, odd targets, no action).
void compile(MachineTable& t, PyObject* initial) {
    std::unordered_map<PyObject*, int32_t> index{{initial, 0}};
    t.dicts.push_back(initial);
    auto target_ok = [&](PyObject* v) {
        if (v == Py_None) return true;
        if (!PyDict_CheckExact(v)) return false;
        if (index.emplace(v, static_cast<int32_t>(t.dicts.size())).second) t.dicts.push_back(v);
        return true;
    };
    for (size_t i = 0; i < t.dicts.size(); ++i) {
        PyObject* d = t.dicts[i];
        t.watched.push_back(d);
        if (PyDict_GET_SIZE(d) == 0) continue;  // a blocked target: watched, never entered
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return;
            if (PyUnicode_GET_LENGTH(key) != 1 && !is_event_key(key)) continue;
            if (!target_ok(value)) return;
        }
        PyObject* action = PyDict_GetItemWithError(d, S(strs::action).ptr());
        if (!action) return;
    }
    auto target = [&](PyObject* v) -> int32_t {
        if (!v || v == Py_None || PyDict_GET_SIZE(v) == 0) return -1;
        return index.at(v);
    };
    std::unordered_map<int32_t, int32_t> classes;
    int32_t class_count = split_classes(t, target, classes);
    if (class_count == 0) return;
    t.columns = class_count + 4;
    if (t.dicts.size() * static_cast<size_t>(t.columns) > max_table_cells) return;
    set_classes(t, classes);
    t.next.assign(t.dicts.size() * t.columns, -1);
    t.actions.assign(t.dicts.size(), Py_None);
    for (size_t i = 0; i < t.dicts.size(); ++i) {
        PyObject* d = t.dicts[i];
        if (PyDict_GET_SIZE(d) == 0) continue;
        int32_t* row = &t.next[i * t.columns];
        t.actions[i] = PyDict_GetItemWithError(d, S(strs::action).ptr());
        int32_t other = target(PyDict_GetItemWithError(d, S(strs::else_).ptr()));
        std::fill(row, row + t.columns - 4, other);  // a character without an entry of its own takes "else"
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &key, &value))
            if (PyUnicode_GET_LENGTH(key) == 1)
                row[t.column(static_cast<int32_t>(PyUnicode_READ_CHAR(key, 0)))] = target(value);
        for (int32_t ev = ev_bol; ev >= ev_empty; --ev) {
            PyObject* v = PyDict_GetItemWithError(d, special_events[-ev - 1]);
            // A special event without an entry takes "else", except the empty string, which is false.
            row[t.column(ev)] = v ? target(v) : ev == ev_empty ? -1 : other;
        }
    }
    t.usable = true;
}

// Whether none of the dicts the table was built from has changed or gone since it was built.
bool still_true(MachineTable& t, uint64_t changes_now) {
    if (t.checked_at == changes_now) return true;
    for (const MachineTable::Seen& s : t.seen)
        if (s.record->changes != s.changes || s.record->dict != s.dict) return false;
    t.checked_at = changes_now;
    return true;
}

// Frees the tables whose dicts changed or went away (the kept tables of dicts still in use stay).
void drop_stale_tables(uint64_t changes_now) {
    Private& p = priv();
    for (auto it = p.tables_by_initial.begin(); it != p.tables_by_initial.end();) {
        if (still_true(*it->second, changes_now)) ++it;
        else it = p.tables_by_initial.erase(it);
    }
}

}  // namespace

MachineTable* machine_table(PyObject* initial) {
    Private& p = priv();
    if (!p.dict_changes) return nullptr;
    const uint64_t changes_now = *p.dict_changes;
    if (initial == p.last_initial && p.last_table->checked_at == changes_now) return p.last_table;
    auto found = p.tables_by_initial.find(initial);
    if (found != p.tables_by_initial.end() && still_true(*found->second, changes_now)) {
        p.last_initial = initial;
        p.last_table = found->second.get();
        return p.last_table;
    }
    p.last_initial = nullptr;
    p.last_table = nullptr;
    drop_stale_tables(changes_now);
    auto t = std::make_unique<MachineTable>();
    t->initial = initial;
    compile(*t, initial);
    for (PyObject* d : t->watched) {
        WatchedEntry* record = watch_dict(d);
        if (!record) return nullptr;  // cannot be watched: walk the dicts
        t->seen.push_back({record, d, record->changes});
    }
    t->checked_at = *p.dict_changes;  // watching a dict for the first time changes no count
    MachineTable* table = t.get();
    p.tables_by_initial[initial] = std::move(t);
    p.last_initial = initial;
    p.last_table = table;
    return table;
}

int32_t event_code(PyObject* event) {
    if (!PyUnicode_CheckExact(event)) return ev_unknown;
    Py_ssize_t n = PyUnicode_GET_LENGTH(event);
    if (n == 1) return static_cast<int32_t>(PyUnicode_READ_CHAR(event, 0));
    if (n == 0) return ev_empty;
    for (int i = 0; i < 3; ++i)
        if (PyUnicode_Compare(event, special_events[i]) == 0) return -1 - i;
    return ev_unknown;
}

py::object event_object(int32_t ev) {
    if (ev >= 0) return char_object(static_cast<Py_UCS4>(ev));
    return tarnis::borrow(special_events[-ev - 1]);
}

void prepare_machine_tables() {
    Private& p = priv();
    special_events[0] = p.BOL;
    special_events[1] = p.EOL;
    special_events[2] = p.EOF_;
    special_events[3] = tarnis::this_module().empty_str.ptr();
    for (int i = 0; i < 3; ++i)  // the table tells events apart by their text
        if (!PyUnicode_CheckExact(special_events[i]) || PyUnicode_GET_LENGTH(special_events[i]) < 2) return;
    p.dict_changes = whole_dict_changes();  // null: no watcher free, the scanner walks the state dicts
}

}  // namespace tarnis::varnol::scanners
