// console.cpp: console output layer on POSIX.
#include "console.h"

#include "marlune/unicode.h"

#include <cstdarg>
#include <cstring>
#include <unistd.h>
#include <vector>

// ---- ConsoleBuffer -----------------------------------------------------------

void ConsoleBuffer::writeOut(size_t n)
{
    if (n == 0)
        return;
    if (sink_)
        sink_->write(buf_, n);
    std::memmove(buf_, buf_ + n, fill_ - n);
    fill_ -= n;
    buf_[fill_] = '\0';
}

void ConsoleBuffer::append(const char *data, size_t len)
{
    while (len > 0) {
        size_t room = capacity - 1 - fill_;
        if (room == 0) {
            // Full: drain up to the last complete UTF-8 sequence.
            size_t n = utf8CompletePrefix(buf_, fill_);
            writeOut(n ? n : fill_);
            continue;
        }
        size_t take = len < room ? len : room;
        std::memcpy(buf_ + fill_, data, take);
        fill_ += take;
        buf_[fill_] = '\0';
        data += take;
        len -= take;
        flush(false);
    }
}

void ConsoleBuffer::flush(bool all)
{
    if (fill_ == 0)
        return;
    if (all) {
        writeOut(fill_);
        return;
    }
    if (fill_ > flushThreshold) {
        size_t n = utf8CompletePrefix(buf_, fill_);
        writeOut(n ? n : fill_);
        return;
    }
    const void *nl = nullptr;
    for (size_t i = fill_; i > 0; i--)
        if (buf_[i - 1] == '\n') {
            nl = buf_ + i - 1;
            break;
        }
    if (nl)
        writeOut(static_cast<size_t>(static_cast<const char *>(nl) - buf_) + 1);
}

// ---- the process-wide console state -----------------------------------------

namespace {

class TerminalSink final : public ConsoleSink {
public:
    void write(const char *data, size_t len) override
    {
        if (!stream)
            return;
        std::fwrite(data, 1, len, stream);  // a failed console write is ignored
        std::fflush(stream);
    }
    std::FILE *stream = nullptr;
};

struct ConsoleState {
    TerminalSink sink;
    ConsoleBuffer buffer{&sink};
    bool stdoutIsConsole = false;
    bool stderrIsConsole = false;
    bool initialised = false;

    void init()
    {
        if (initialised)
            return;
        initialised = true;
        stdoutIsConsole = isatty(STDOUT_FILENO) == 1;
        stderrIsConsole = isatty(STDERR_FILENO) == 1;
        sink.stream = stdoutIsConsole ? stdout : stderrIsConsole ? stderr : nullptr;
    }

    bool buffered(std::FILE *stream)
    {
        init();
        return (stream == stdout && stdoutIsConsole) || (stream == stderr && stderrIsConsole);
    }
};

ConsoleState &console()
{
    static ConsoleState state;
    return state;
}

}  // namespace

ConsoleBridge::ConsoleBridge(int &argc, char **&argv)
{
    console().init();
    if (argc <= 0 || !argv)
        return;
    texts_ = std::make_unique<std::string[]>(static_cast<size_t>(argc));
    args_ = std::make_unique<char *[]>(static_cast<size_t>(argc) + 1);
    for (int i = 0; i < argc; i++) {
        texts_[i] = argv[i] ? argv[i] : "";
        args_[i] = texts_[i].data();
    }
    args_[argc] = nullptr;
    argv = args_.get();
}

ConsoleBridge::~ConsoleBridge()
{
    flushConsole(true);
}

int consolePrintf(std::FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (!console().buffered(stream)) {
        int n = std::vfprintf(stream, format, args);
        va_end(args);
        return n;
    }
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        // A failed format adds nothing to the pending text.
        va_end(copy);
        return n;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        console().buffer.append(small, static_cast<size_t>(n));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        console().buffer.append(big.data(), static_cast<size_t>(n));
    }
    va_end(copy);
    return n;
}

size_t consoleWrite(const void *data, size_t size, size_t count, std::FILE *stream)
{
    if (!console().buffered(stream))
        return std::fwrite(data, size, count, stream);
    console().buffer.append(static_cast<const char *>(data), size * count);
    return 0;
}

void flushConsole(bool all)
{
    console().buffer.flush(all);
}
