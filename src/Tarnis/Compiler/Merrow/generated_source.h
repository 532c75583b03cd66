// Writing the dispatcher's source text: fragments for put_chunk, writer calls, and the checks that
// every value read from the outer compiler fits the place it takes in the generated source.
#pragma once

#include "Merrow/merrow.h"

#include <string>
#include <string_view>
#include <utility>

namespace tarnis::merrow {

// A multi-line fragment for put_chunk: a line break, its lines under a common margin (four blanks
// per depth), then a final line of blanks only.
class Chunk {
public:
    Chunk() { text_.reserve(512); }
    Chunk& line(int depth, std::string_view text) {
        text_.append(margin + 4 * static_cast<size_t>(depth), ' ');
        text_ += text;
        text_ += '\n';
        return *this;
    }
    // A line with no text (and no indentation).
    Chunk& empty() {
        text_ += '\n';
        return *this;
    }
    // The finished text, moved out of the chunk: taken once.
    std::string text() {
        text_.append(margin, ' ');
        return std::move(text_);
    }

private:
    static constexpr size_t margin = 8;
    std::string text_ = "\n";
};

// str(obj) as UTF-8 (lone surrogates pass through), and back.
std::string text_of(handle obj);
object str_of(const std::string& text);

// The text of a fragment that never changes (make() gives the same Chunk every time), made at its
// first use and kept for the life of the process; one per function.
template <Chunk (*make)()>
handle kept_text() {
    static PyObject* const text = str_of(make().text()).release().ptr();
    return text;
}

// Writer operations of OvxCodeWriter, by method name.
void put_chunk(handle writer, Chunk& chunk);  // takes the chunk's text
void put_chunk(handle writer, handle text);
void putln(handle writer, const std::string& line);
void indent(handle writer);
void dedent(handle writer);
// writer[name]: a named insertion point.
object named_point(handle writer, handle name);

// `with writer.indenter(line): body()`; an error of body goes to the context's exit first.
template <class F>
void with_indenter(handle writer, const std::string& line, F&& body);

// The checks of inserted values.  Each returns the value's text unchanged when it fits its place and
// raises the outer compiler's InternalError naming the value (`what`) when it does not.
std::string identifier_text(handle value, const char* what);   // an identifier
std::string dotted_name_text(handle value, const char* what);  // identifiers joined by dots
std::string literal_text(handle value, const char* what);      // inside a quoted literal
std::string comment_text(handle value, const char* what);      // on a comment line
std::string type_text(handle value, const char* what);         // a C type text
std::string decimal_text(handle value, const char* what);      // an integer, in decimal

// --- template implementation ---------------------------------------------------

// Calls the context's exit with the error (or none); true when the exit suppresses the error.
bool exit_context(handle context, py::error_already_set* error);

template <class F>
void with_indenter(handle writer, const std::string& line, F&& body) {
    object context = call_method(writer, S(strs::indenter), str_of(line));
    call_method(context, S(strs::__enter__));
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!exit_context(context, &e)) throw;
        return;
    }
    exit_context(context, nullptr);
}

}  // namespace tarnis::merrow
