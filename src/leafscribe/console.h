// console.h: the console output layer, on POSIX stdio.
//
// On Windows the layer re-reads the command line as UTF-8 and writes
// console text as UTF-16.  Here the argument vector is already bytes and a
// terminal takes UTF-8, so the layer keeps the interface and the line
// buffering for terminals (isatty) and passes everything else straight
// through.  The buffering lives in ConsoleBuffer, behind a ConsoleSink, so
// that it can be tested without a terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// Receives the text that the buffer decides to write.
class ConsoleSink {
public:
    virtual ~ConsoleSink() = default;
    virtual void write(const char *data, size_t len) = 0;
};

// Pending console text.  Writes whole lines, or everything pending (up to
// the last complete UTF-8 sequence) once more than flushThreshold bytes
// wait.  Text longer than the room left is never cut: the buffer is
// drained and the rest appended.
class ConsoleBuffer {
public:
    static constexpr size_t capacity = 4096;       // including a terminator
    static constexpr size_t flushThreshold = 2048;

    explicit ConsoleBuffer(ConsoleSink *sink) : sink_(sink) { buf_[0] = '\0'; }

    void append(const char *data, size_t len);
    // With all set, writes everything pending.
    void flush(bool all);
    size_t pending() const { return fill_; }
    const char *data() const { return buf_; }

private:
    void writeOut(size_t n);

    ConsoleSink *sink_;
    char buf_[capacity];
    size_t fill_ = 0;
};

class ConsoleBridge {
public:
    // Keeps the run time's argument vector (already UTF-8 bytes); copies it
    // so that the caller may rearrange the vector freely.
    ConsoleBridge(int &argc, char **&argv);
    ~ConsoleBridge();
    ConsoleBridge(const ConsoleBridge &) = delete;
    ConsoleBridge &operator=(const ConsoleBridge &) = delete;

private:
    std::unique_ptr<char *[]> args_;
    std::unique_ptr<std::string[]> texts_;
};

// Formatted write; terminal-bound standard streams go through the buffer.
// Returns the number of bytes formatted, or a negative value when the
// format failed (nothing is then written).
int consolePrintf(std::FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
size_t consoleWrite(const void *data, size_t size, size_t count, std::FILE *stream);
void flushConsole(bool all);
