// Tarnis.Pressel: the string-table compressor, pressel_compress.
#include "module_strings.h"
#include "pressel_codec.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"

namespace {

using tarnis::py::handle;
using tarnis::py::object;
namespace py = tarnis::py;

constexpr const char* module_doc =
    "String-table compressor of generated modules.\n\n"
    "The matching decoder is DecompressString_Pressel in Wimbrack.c.\n";

constexpr const char* compress_doc =
    "Pressel-like compressor.\n"
    "Uses a byte triplet dict for fast match finding.\n"
    "Outputs a bit stream with small overhead.\n"
    "\n"
    "Args:\n"
    "    data: Input bytes to compress\n"
    "\n"
    "Returns:\n"
    "    Compressed bytes (no header/metadata, decompressor must know output size)\n";

// Checks the argument, compresses it in native code and copies the result into a new bytes object.
// The type check must come first, because the PyBytes macros below read the object's memory
// without checking it.
object pressel_compress(handle data) {
    tarnis::Module& m = tarnis::this_module();
    tarnis::arg_type_test(data, &PyBytes_Type, false, "data", true);
    Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    // Empty input returns here, before the defaultdict look-up and without printing statistics
    // even when PRINT_STATS is true.
    if (size == 0) return m.empty_bytes;
    // The per-call table is made through the module's own defaultdict, looked up at each call.
    object table = m.global(S(strs::defaultdict))(handle(reinterpret_cast<PyObject*>(&PyList_Type)));
    (void)table;
    tarnis::pressel::Stats stats;
    // The input is read in place from the bytes object, which is immutable and held by the caller
    // during the call. Counters are gathered on every run, whether or not they get printed.
    std::vector<uint8_t> out = tarnis::pressel::compress(
        {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr())), static_cast<size_t>(size)}, &stats);
    object result = tarnis::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), out.size()));
    // Read from the module's globals at each call, so setting PRINT_STATS on the module takes
    // effect at the next compression.
    if (tarnis::truth(m.global(S(strs::PRINT_STATS)))) {
        handle print = m.builtin("print");
        print(S(strs::BYTES), py::int_(size), S(strs::arrow), py::int_(out.size()));
        py::list counters;
        for (uint64_t c : stats.counters) counters.append(py::int_(c));
        print(S(strs::ENCODINGS), counters);
    }
    return result;
}

void body(tarnis::Module& m) {
    m.set("__doc__", py::str(module_doc));
    // pressel_compress finds defaultdict and PRINT_STATS by name in the module, so both names have
    // to be set here.
    object collections = tarnis::steal(PyImport_ImportModule("collections"));
    m.set(S(strs::defaultdict), collections.attr(S(strs::defaultdict)));
    m.set(S(strs::PRINT_STATS), py::bool_(false));
    m.def_function("pressel_compress(data: bytes, /) -> bytes", pressel_compress, compress_doc);
}

// Names the builtin that pressel_compress fetches for its report; the null pointer ends the list.
const char* const builtins[] = {"print", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .body = body,
};

}  // namespace

TARNIS_MODULE(Pressel, def)
