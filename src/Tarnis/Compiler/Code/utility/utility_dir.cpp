// The utility directory beside the compiler package and the replaceable hook that reads a utility file's lines.
#include "utility.h"

namespace code {

namespace {

object os_path() { return tarnis::attr(priv().os, S(strs::path)); }

object get_utility_dir() {
    object path = os_path();
    object file = tarnis::call_method(path, S(strs::abspath), global(S(strs::__file__)));
    object compiler_dir = tarnis::call_method(path, S(strs::dirname), file);
    object root = tarnis::call_method(path, S(strs::dirname), compiler_dir);
    return tarnis::call_method(path, S(strs::join), root, S(strs::Fondrel));
}

object read_utilities_from_utility_dir(handle path) {
    object filename = tarnis::call_method(os_path(), S(strs::join), tarnis::call(global(S(strs::get_utility_dir))), path);
    object open_source_file = tarnis::attr(priv().Kitbag, S(strs::open_source_file));
    object stream = open_source_file(filename, py::arg("encoding") = S(strs::UTF_8));
    object lines;
    try {
        lines = tarnis::call_method(stream, S(strs::readlines));
    } catch (py::error_already_set& reading) {
        // The stream is closed before the reading error leaves; an error of close itself takes over, chained.
        try {
            tarnis::call_method(stream, S(strs::close));
        } catch (py::error_already_set& closing) {
            closing.restore();
            PyObject* closing_exc = PyErr_GetRaisedException();
            PyException_SetContext(closing_exc, Py_NewRef(reading.value().ptr()));
            PyErr_SetRaisedException(closing_exc);
            tarnis::throw_error();
        }
        throw;
    }
    tarnis::call_method(stream, S(strs::close));
    return lines;
}

}  // namespace

void bind_utility_dir(Module& m) {
    m.def_function("get_utility_dir()", get_utility_dir);
    m.set(S(strs::read_utilities_hook), py::none());
    m.def_function("read_utilities_from_utility_dir(path)", read_utilities_from_utility_dir);
    m.set(S(strs::read_utilities_hook), m.global(S(strs::read_utilities_from_utility_dir)));
}

}  // namespace code
