// Bit sets held as sorted bit numbers, and their conversion to and from the interpreter integers of the fields.
#include "Riverine/riverine.h"

#include <algorithm>

namespace tarnis::riverine {

namespace {

// The size query and the read that follows must use the same flags, or the buffer could be laid
// out differently from what was measured. The unsigned flag lets a set top bit count as a value
// bit and not as a sign.
constexpr int native_flags = Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER;

object int_from_buffer(std::vector<unsigned char>& buf) {
    if (buf.empty()) return py::int_(0);
    return steal(PyLong_FromUnsignedNativeBytes(buf.data(), buf.size(), Py_ASNATIVEBYTES_LITTLE_ENDIAN));
}

// The caller must have sized the buffer to hold the bit. Bit 10 goes to byte 1 as the value 4.
void set_in(std::vector<unsigned char>& buf, uint32_t bit) { buf[bit >> 3] |= static_cast<unsigned char>(1u << (bit & 7)); }

}  // namespace

// The numbers must be ascending, because the last one is taken as the largest, both to choose the
// one-word path and to size the buffer. {1, 3} gives 10; {70} takes 70 / 8 + 1 = 9 bytes. A larger
// number earlier in the list would be written past the end.
object int_from_bits(std::span<const uint32_t> bits) {
    if (!bits.empty() && bits.back() < 64) {  // one machine word, as most of a function's numbers are
        uint64_t word = 0;
        for (uint32_t b : bits) word |= uint64_t(1) << b;
        return steal(PyLong_FromUnsignedLongLong(word));
    }
    std::vector<unsigned char> buf(bits.empty() ? 0 : bits.back() / 8 + 1);
    for (uint32_t b : bits) set_in(buf, b);
    return int_from_buffer(buf);
}

// Fills `out` in ascending order; zero gives true with an empty `out`. After a false result `out`
// may already hold some of the bits, so callers must not use it.
bool bits_from_int(handle value, uint32_t limit, std::vector<uint32_t>& out) {
    out.clear();
    if (!PyLong_CheckExact(value.ptr())) return false;
    int sign = 0;
    if (PyLong_GetSign(value.ptr(), &sign) < 0) throw_error();
    if (sign == 0) return true;
    if (sign < 0) return false;
    Py_ssize_t size = PyLong_AsNativeBytes(value.ptr(), nullptr, 0, native_flags);
    if (size < 0) throw_error();
    if (static_cast<uint64_t>(size) > uint64_t(limit) / 8 + 1) return false;
    std::vector<unsigned char> buf(static_cast<size_t>(size));
    if (PyLong_AsNativeBytes(value.ptr(), buf.data(), size, native_flags) < 0) throw_error();
    // The inner loop ends once the rest of the byte is zero: a byte of 5 is left after j = 2.
    for (size_t i = 0; i < buf.size(); ++i)
        for (unsigned j = 0; buf[i] >> j; ++j)
            if ((buf[i] >> j) & 1) {
                uint32_t bit = static_cast<uint32_t>(i * 8 + j);
                if (bit >= limit) return false;
                out.push_back(bit);
            }
    return true;
}

namespace {

object int_from_set(const BitSet& set) {
    if (set.order) {
        std::vector<uint32_t> bits;
        // An ordered set need not yield its numbers in ascending order, which int_from_bits
        // requires, hence the sort.
        set.for_each([&](uint32_t b) { bits.push_back(b); });
        std::sort(bits.begin(), bits.end());
        return int_from_bits(bits);
    }
    if (!set.dense) return int_from_bits(set.numbers());
    std::vector<unsigned char> buf(set.words() * 8);
    for (size_t w = 0; w < set.words(); ++w)
        for (unsigned k = 0; k < 8; ++k) buf[w * 8 + k] = static_cast<unsigned char>(set.word(w) >> (8 * k));
    return int_from_buffer(buf);
}

}  // namespace

// Turns the lazy form into four integers, once; a block already settled is left alone. With kill
// {1}, input {1, 9} and gen {2}, the output is {2, 9}, the integer 516.
void settle_bits(BlockObject* block) {
    if (!block->bits.lazy()) return;
    const LazyBits& l = *block->bits.lazy();
    std::vector<unsigned char> kill, out;
    auto mark = [](std::vector<unsigned char>& buf, uint32_t bit) {
        if (buf.size() <= bit / 8) buf.resize(bit / 8 + 1);
        set_in(buf, bit);
    };
    for (uint32_t b : l.kill_bits()) mark(kill, b);
    for (uint32_t e : l.kill_entries())
        for (uint32_t b : (*l.entry_bits)[e]) mark(kill, b);
    // The output: (input & ~kill) | gen.
    l.input.for_each([&](uint32_t b) {
        // `kill` is only as long as its highest bit needs, so a bit beyond its end is not killed
        // and must not be looked up.
        if (b / 8 >= kill.size() || !((kill[b / 8] >> (b % 8)) & 1)) mark(out, b);
    });
    for (uint32_t b : l.gen()) mark(out, b);
    // All four integers are complete before settle is called, as `l` refers to data held by the
    // very bits being settled.
    object gen = int_from_bits(l.gen()), input = int_from_set(l.input), output = int_from_buffer(out);
    object killed = int_from_buffer(kill);
    block->bits.settle(gen, killed, input, output);
}

void settle_list(AssignmentListObject* list) {
    if (!list->numbering) return;
    // Both integers are made from the numbering before it is reset, and the reset marks the list
    // as settled.
    object bit = int_from_bits(std::vector<uint32_t>{list->entry_number}), mask = int_from_bits((*list->numbering)[list->entry_number]);
    list->numbering.reset();
    list->bit = bit;
    list->mask = mask;
}

// A negative number means there is nothing to make. The shift is done on interpreter integers, so
// the number may exceed 63; number 5 gives 32.
void settle_bit(NameAssignmentObject* record) {
    if (record->bit || record->bit_number < 0) return;
    object one = py::int_(1), shift = py::int_(record->bit_number);
    record->bit = steal(PyNumber_Lshift(one.ptr(), shift.ptr()));
    record->bit_number = -1;
}

}  // namespace tarnis::riverine
