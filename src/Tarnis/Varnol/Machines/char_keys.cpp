// One string object per code point for the state dicts of FastMachines (see char_keys.h).
#include "Machines/char_keys.h"

#include <memory>
#include <vector>

namespace tarnis::varnol::machines {

namespace {

constexpr Py_UCS4 block_bits = 8, block_size = 1u << block_bits;

struct Keys {
    // Blocks of block_size entries, made on first use, so a lexicon that writes a few
    // scripts only pays for the blocks it touches.
    std::vector<std::unique_ptr<PyObject*[]>> blocks = std::vector<std::unique_ptr<PyObject*[]>>(0x110000 >> block_bits);
    Py_ssize_t live_machines = 0;

    void release() {
        for (auto& block : blocks) {
            if (!block) continue;
            std::unique_ptr<PyObject*[]> b = std::move(block);
            for (Py_UCS4 i = 0; i < block_size; ++i) Py_XDECREF(b[i]);
        }
    }
};

Keys& keys() {
    static Keys* k = new Keys;  // lives until the process ends, like the module
    return *k;
}

}  // namespace

PyObject* char_key(Py_UCS4 c) {
    if (c < 256) return PyUnicode_FromOrdinal(static_cast<int>(c));
    auto& block = keys().blocks[c >> block_bits];
    if (!block) block.reset(new PyObject*[block_size]());
    PyObject*& slot = block[c & (block_size - 1)];
    if (!slot) {
        slot = PyUnicode_FromOrdinal(static_cast<int>(c));
        if (!slot) return nullptr;
    }
    return Py_NewRef(slot);
}

void fast_machine_born() { keys().live_machines += 1; }

void fast_machine_gone() {
    if (--keys().live_machines == 0) keys().release();
}

}  // namespace tarnis::varnol::machines
