// Tarnis.Compiler.Tallyboard: the code-object location-table encoder, build_line_table.
#include "line_table.h"
#include "module_strings.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"

#include <vector>

namespace {

namespace py = tarnis::py;
using py::handle;
using py::object;

constexpr const char* module_doc =
    "Encoding of code-object location tables (co_linetable), the format of PEP 626\n"
    "as introduced with Python 3.11.\n";

tarnis::tallyboard::Position convert_position(handle info) {
    return tarnis::traced("Tarnis.Compiler.Tallyboard.encode_single_position", [&] {
        PyObject* items[4];
        object keep = tarnis::unpack_sequence(info, 4, items);
        return tarnis::tallyboard::Position{tarnis::to_int(items[0]), tarnis::to_int(items[1]), tarnis::to_int(items[2]),
                                            tarnis::to_int(items[3])};
    });
}

object build_line_table(handle positions, handle firstlineno) {
    tarnis::arg_type_test(positions, &PyList_Type, false, "positions", true);
    int32_t first = tarnis::to_int(firstlineno);
    std::vector<tarnis::tallyboard::Position> converted;
    Py_ssize_t n = PyList_GET_SIZE(positions.ptr());
    converted.reserve(n);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions.ptr()); ++i) {
        object info = tarnis::borrow(PyList_GET_ITEM(positions.ptr(), i));
        tarnis::reject_none(info);
        tarnis::expect_exact(info, &PyTuple_Type, false);
        converted.push_back(convert_position(info));
    }
    std::string table;
    try {
        table = tarnis::tallyboard::build(converted, first, tarnis::this_module().debug);
    } catch (tarnis::tallyboard::OrderError& e) {
        tarnis::traced("Tarnis.Compiler.Tallyboard.encode_single_position",
                       [&] { tarnis::raise_assertion(py::str(e.what())); });
    } catch (std::overflow_error& e) {
        tarnis::traced("Tarnis.Compiler.Tallyboard.encode_varint",
                       [&] { tarnis::raise(PyExc_OverflowError, "%s", e.what()); });
    }
    return tarnis::steal(PyUnicode_DecodeLatin1(table.data(), table.size(), nullptr));
}

void body(tarnis::Module& m) {
    m.set("__doc__", py::str(module_doc));
    m.def_function("build_line_table(positions: list, firstlineno: 'tarnis.int')", build_line_table);
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .body = body,
};

}  // namespace

TARNIS_MODULE(Tallyboard, def)
