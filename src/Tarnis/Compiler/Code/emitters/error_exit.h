// error_goto in two steps, so that a caller can write the exit's text into a longer line.
#pragma once

#include "../writer.h"
#include "text_pieces.h"

namespace code {

struct ErrorExit {
    object label;        // the function's error label
    object index, line;  // the position's file index and line; null when there is no position
};
// error_goto's work before its text: the label marked used (use_label, by name), the position
// flags set, the file looked up (lookup_filename, by name).
ErrorExit error_exit(WriterObject* self, handle pos, bool used);
// Its text, as error_goto returns it: "goto <label>;" or "__OVX_ERR(<index>, <line>, <label>)".
object error_exit_text(const ErrorExit& e);
// The same text appended to `line`; false when a part is neither an exact str nor an exact int
// (the caller then formats its line as before, and drops `line`).
bool add_error_exit(TextPieces& line, const ErrorExit& e);
// Whether a call of the writer's error_goto by name would run our own with its default `used`, and its value.
bool own_error_goto(WriterObject* self, bool& used);

}  // namespace code
