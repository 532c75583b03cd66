// GlobalState: the number table of a module, its source arrays (static, so that large tables stay off the
// init function's stack), the name macros onto its slots and the loops that create the number objects.
#include "globalstate.h"

#include <string>
#include <vector>

namespace code::globalstate {

namespace {

using Group = std::vector<std::pair<object, object>>;  // (C name, value text or integer)

template <class F>
void step(const char* name, F&& f) {
    std::string dotted = "Tarnis.Compiler.Code.GlobalState.generate_num_constants.";
    tarnis::traced((dotted + name).c_str(), std::forward<F>(f));
}

object from_text(const std::string& s) { return tarnis::steal(PyUnicode_FromStringAndSize(s.data(), s.size())); }

void store_array(handle w, const char* name, const char* ctype, const Group& constants) {
    step("store_array", [&] {
        py::list values;
        for (auto& [cname, value] : constants) values.append(value);
        object body = tarnis::call_method(S(strs::comma), S(strs::join), values);
        putln(w, joined({from_text(std::string("static ") + ctype + " const " + name + "[] = {"), body,
                       S(strs::closing_brace_semicolon)}));
    });
}

void define_constants(handle defines, const Group& constants, Py_ssize_t start_offset) {
    step("define_constants", [&] {
        object table = naming(S(strs::numbertab_cname));
        tarnis::expect_exact(table, &PyUnicode_Type, true);
        table = text_of(table);
        Py_ssize_t i = start_offset;
        for (auto& [cname, value] : constants) {
            tarnis::expect_exact(cname, &PyUnicode_Type, true);
            object slot = from_text("[" + std::to_string(i++) + "]");
            putln(defines, joined({S(strs::define_blank), text_of(cname), S(strs::blank), table, slot}));
        }
    });
}

void generate_forloop_start(handle w, Py_ssize_t end) {
    step("generate_forloop_start", [&] {
        const char* counter = end > 32767 ? "Py_ssize_t" : "int";
        putln(w, from_text(std::string("for (") + counter + " i = 0; i < " + std::to_string(end) + "; i++) {"));
    });
}

void assign_constant(handle w, handle error_pos, handle rhs_code) {
    step("assign_constant", [&] {
        putln(w, joined({S(strs::numbertab_assign), rhs_code, S(strs::semicolon)}));
        putln(w, tarnis::call_method(w, S(strs::error_goto_if_null), S(strs::numbertab_item), error_pos));
    });
}

std::string to_base32(handle number) {
    std::string digits;
    step("to_base32", [&] {
        static const char alphabet[] = "0123456789abcdefghijklmnopqrstuv";
        object n = tarnis::borrow(number.ptr());
        object zero = py::int_(0), mask = py::int_(31), five = py::int_(5);
        bool negative = tarnis::compare(n, zero, Py_LT);
        if (negative) n = tarnis::steal(PyNumber_Negative(n.ptr()));
        while (!tarnis::equal(n, zero)) {
            object digit = tarnis::steal(PyNumber_And(n.ptr(), mask.ptr()));
            digits.push_back(alphabet[PyLong_AsLong(digit.ptr())]);
            n = tarnis::steal(PyNumber_Rshift(n.ptr(), five.ptr()));
        }
        if (digits.empty()) digits = "0";
        else if (negative) digits.push_back('-');
        digits.assign(digits.rbegin(), digits.rend());
    });
    return digits;
}

// Opens a block whose local numbertab points at the block's first slot (the float block starts at slot 0 and
// names no offset).
void open_block(handle w, handle table_state, Py_ssize_t offset = -1) {
    putln(w, S(strs::opening_brace));
    object head = joined({S(strs::numbertab_local), table_state});
    if (offset >= 0) head = joined({head, from_text(" + " + std::to_string(offset))});
    putln(w, concat(head, S(strs::semicolon)));
}

void close_block(handle w) {
    putln(w, S(strs::closing_brace));
    putln(w, S(strs::closing_brace));
}

void generate_num_constants(handle self) {
    mark_written(self, "number constants");
    py::list consts;
    for (handle entry : tarnis::call_method(tarnis::attr(self, S(strs::num_const_index)), S(strs::values))) {
        object value = tarnis::attr(entry, S(strs::value));
        object digits = tarnis::call_method(value, S(strs::lstrip), S(strs::minus));
        consts.append(py::make_tuple(tarnis::attr(entry, S(strs::py_type)), py::int_(tarnis::length(digits)), digits,
                                     value, tarnis::attr(entry, S(strs::value_code)), entry));
    }
    tarnis::check(PyList_Sort(consts.ptr()));
    if (consts.empty()) return;

    Private& p = priv();
    object table = text_of(naming(S(strs::numbertab_cname)));
    Py_ssize_t constant_count = static_cast<Py_ssize_t>(consts.size());
    putln(part(self, S(strs::module_state)), joined({S(strs::pyobject_ptr_blank), table, S(strs::opening_bracket),
                                                   decimal(py::int_(constant_count)), S(strs::closing_bracket_semicolon)}));
    tarnis::call_method(self, S(strs::_generate_module_array_traverse_and_clear), table, py::int_(constant_count),
                        py::bool_(false));

    Group floats, large;
    std::vector<Group> int_groups(1);
    Py_ssize_t int_count = 0;
    std::string int_suffix;
    object str_to_number = tarnis::attr(p.Kitbag, S(strs::str_to_number));
    for (handle record : consts) {
        object py_type = tarnis::borrow(PyTuple_GET_ITEM(record.ptr(), 0));
        object entry = tarnis::borrow(PyTuple_GET_ITEM(record.ptr(), 5));
        object cname = tarnis::attr(entry, S(strs::cname));
        if (tarnis::equal(py_type, S(strs::float_))) {
            floats.emplace_back(cname, tarnis::borrow(PyTuple_GET_ITEM(record.ptr(), 4)));
            continue;
        }
        object number = tarnis::call(str_to_number, tarnis::borrow(PyTuple_GET_ITEM(record.ptr(), 3)));
        Py_ssize_t bits = ssize_of(tarnis::call_method(number, S(strs::bit_length)));
        if (bits > 63) {
            large.emplace_back(cname, number);
            continue;
        }
        size_t byte_size = static_cast<size_t>(bits + 8) / 8;
        while (byte_size > (size_t{1} << (int_groups.size() - 1))) {
            int_groups.emplace_back();
            int_suffix = std::string("LL").substr(0, int_groups.size() - 2);
        }
        ++int_count;
        int_groups.back().emplace_back(cname, concat(decimal(number), from_text(int_suffix)));
    }

    object w = part(self, S(strs::init_constants));
    object defines = part(self, S(strs::constant_name_defines));
    object table_state = text_of(tarnis::call_method(w, S(strs::name_in_main_c_code_module_state), table));
    object module_pos = tarnis::attr(self, S(strs::module_pos));

    if (!floats.empty()) {
        open_block(w, table_state);
        store_array(w, "c_constants", "double", floats);
        define_constants(defines, floats, 0);
        generate_forloop_start(w, static_cast<Py_ssize_t>(floats.size()));
        assign_constant(w, module_pos, S(strs::float_from_double));
        close_block(w);
    }
    Py_ssize_t offset = static_cast<Py_ssize_t>(floats.size());

    if (int_count > 0) {
        open_block(w, table_state, offset);
        static const char* const int_types[] = {"int8_t", "int16_t", "int32_t", "int64_t"};
        std::string read_item = "%s";
        Py_ssize_t seen = 0;
        for (size_t k = 0; k < int_groups.size(); ++k) {
            const Group& group = int_groups[k];
            if (group.empty()) continue;
            std::string array_name = "cint_constants_" + std::to_string(1 << k);
            store_array(w, array_name.c_str(), int_types[k], group);
            define_constants(defines, group, offset + seen);
            std::string access = array_name + "[i - " + std::to_string(seen) + "]";
            seen += static_cast<Py_ssize_t>(group.size());
            std::string with = k + 1 < int_groups.size()
                                   ? "(i < " + std::to_string(seen) + " ? " + access + " : %s)"
                                   : access;
            read_item.replace(read_item.find("%s"), 2, with);
        }
        generate_forloop_start(w, int_count);
        const char* capi_func = int_groups.size() <= 3 ? "PyLong_FromLong" : "PyLong_FromLongLong";
        assign_constant(w, module_pos, from_text(std::string(capi_func) + "(" + read_item + ")"));
        close_block(w);
        offset += int_count;
    }

    if (!large.empty()) {
        open_block(w, table_state, offset);
        std::string c_string;
        for (auto& [cname, number] : large) {
            if (!c_string.empty()) c_string += "\\000";
            c_string += to_base32(number);
        }
        object split = tarnis::call(tarnis::attr(p.Glossal, S(strs::split_string_literal)), from_text(c_string));
        putln(w, joined({S(strs::c_constant_open), text_of(split), S(strs::quote_semicolon)}));
        define_constants(defines, large, offset);
        generate_forloop_start(w, static_cast<Py_ssize_t>(large.size()));
        putln(w, S(strs::end_pos_decl));
        assign_constant(w, module_pos, S(strs::long_from_string));
        putln(w, S(strs::c_constant_step));
        close_block(w);
    }

    tarnis::call_method(self, S(strs::immortalize_constants), table_state, py::int_(constant_count), w);
}

}  // namespace

void add_number_table_methods(tarnis::ClassBuilder& cb) {
    cb.method("generate_num_constants(self)", generate_num_constants);
}

}  // namespace code::globalstate
