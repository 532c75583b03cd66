// Rows read ahead from DB-Library without the interpreter lock, handed out one by one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifndef MSDBLIB
#define MSDBLIB 1
#endif
#include <sybdb.h>

namespace harrowlink {

// A call of the message or error handler that arrived while rows were read
// ahead; it runs when the row code it came with is handed out.
struct DeferredCall {
    bool is_error;
    int a, b, c, d;  // message: number, state, severity, line; error: severity, dberr, oserr
    std::string s1, s2, s3;
    bool has1, has2, has3;
};

// How a copied value was decoded while the lock was released: the form
// says which interpreter value get_row makes from it with the lock held.
// `raw`: not decoded; convert_db_value reads the bytes.
enum class CellForm : uint8_t { raw, boolean, integer, real, ascii, utf8, decimal, date, time, datetime, datetimeoffset };

struct CellDate {
    int32_t year, us, tzone;
    uint8_t month, day, hour, minute, second;
};

struct BatchCell {
    uint32_t offset;  // into RowBatch::bytes
    DBINT length;
    bool null;
    CellForm form;
    union {
        int64_t i;
        double d;
        CellDate date;
        struct {
            uint32_t offset, length;  // into RowBatch::text
        } text;
    } v;
};

struct BatchEntry {
    STATUS code;
    uint32_t first_cell;
    uint32_t first_call, call_count;
    // The row is still DB-Library's current row and is read from there (a
    // compute row, or one too large to copy).
    bool live;
};

// What dbnextrow returned ahead of the interpreter: row codes in order, the
// values of regular rows, and the handler calls made meanwhile. A batch ends
// at the first code that is not a regular row, at a handler call, at a row
// read in place, or at its size bounds.
struct RowBatch {
    std::vector<BYTE> bytes;
    std::vector<BatchCell> cells;
    std::vector<BatchEntry> entries;
    std::vector<DeferredCall> calls;
    std::vector<int> types;  // column types of the batch's regular rows
    std::vector<char> text;  // decimal texts of the decoded cells
    // The connection's character set is UTF-8: text is decoded as such.
    bool utf8 = false;
    bool text_as_bytes = false;  // no character set: text is returned as bytes
    size_t next = 0;
    // Entries before this one are plain rows (see plain_row), read ahead
    // and needing nothing but their values.
    size_t plain_end = 0;
    int ncols = 0;
    // The row handed out last, which get_row reads; null: DB-Library's current row.
    const BatchEntry* current = nullptr;

    bool pending() const { return next < entries.size(); }
    void clear() {
        bytes.clear();
        cells.clear();
        entries.clear();
        calls.clear();
        text.clear();
        next = 0;
        plain_end = 0;
        current = nullptr;
    }
};

}  // namespace harrowlink
