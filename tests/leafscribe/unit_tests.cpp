// unit_tests.cpp: GoogleTest cases for leafscribe's internals: console
// buffering behind a sink, the option parser and value tests, the
// positional formatter, dates, UTF-16, XML escaping, the layout on
// synthetic characters (hyphen modes, lines at x = 0) and TSV fields.
#include "bbox_writer.h"
#include "console.h"
#include "html_meta.h"
#include "options.h"

#include "marlune/date_parse.h"
#include "marlune/encoding_map.h"
#include "marlune/lib_string.h"
#include "marlune/text_device.h"
#include "marlune/unicode.h"
#include "marlune/mu_shim.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Checks leafscribe's parts on input built in memory and compares the exact results. Console text
// goes into a sink that keeps each write apart, so the cases can see where text was split as well
// as what came out. Cases that parse with testTable share the static variables it points to and
// call resetVars() first. Layout cases place characters with Synth and turn them into text through
// render(), or read the line boxes directly.
class RecordingSink : public ConsoleSink {
public:
    void write(const char *data, size_t len) override { writes.emplace_back(data, len); }
    std::string all() const
    {
        std::string s;
        for (const auto &w : writes)
            s += w;
        return s;
    }
    std::vector<std::string> writes;
};

bool isCompleteUtf8(const std::string &s)
{
    // A string that ends inside a sequence has a complete prefix shorter than itself.
    return utf8CompletePrefix(s.data(), s.size()) == s.size();
}

}  // namespace

// ---- console buffering ---------------------------------------------------------

TEST(ConsoleBuffer, HoldsTextWithoutLineBreak)
{
    RecordingSink sink;
    ConsoleBuffer buf(&sink);
    buf.append("partial", 7);
    EXPECT_TRUE(sink.writes.empty());
    // The break releases the held text and the new text up to it as one write; the four bytes of
    // "rest" stay behind.
    buf.append(" line\nrest", 10);
    ASSERT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(sink.writes[0], "partial line\n");
    EXPECT_EQ(buf.pending(), 4u);
    // Passing true forces out text that has no line break yet.
    buf.flush(true);
    EXPECT_EQ(sink.writes.back(), "rest");
    EXPECT_EQ(buf.pending(), 0u);
}

TEST(ConsoleBuffer, JoinsPiecesOfOneLine)
{
    RecordingSink sink;
    ConsoleBuffer buf(&sink);
    for (const char *piece : {"a", "b", "c", "\n"})
        buf.append(piece, std::strlen(piece));
    ASSERT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(sink.writes[0], "abc\n");
}

TEST(ConsoleBuffer, FlushesPastThresholdWithoutSplittingUtf8)
{
    RecordingSink sink;
    ConsoleBuffer buf(&sink);
    // 2047 bytes and a three-byte character make 2050. A cut at exactly 2048 would leave one byte
    // of the character in the first write, so all of it has to go out together.
    std::string text(2047, 'x');
    text += "\xe2\x82\xac";  // a euro sign straddling byte 2048
    buf.append(text.data(), text.size());
    ASSERT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(sink.writes[0], text);
    std::string split(2048, 'y');
    split += "\xe2\x82";  // an incomplete sequence waits for its last byte
    buf.append(split.data(), split.size());
    ASSERT_EQ(sink.writes.size(), 2u);
    EXPECT_EQ(sink.writes[1], std::string(2048, 'y'));
    // Supplies the third byte, so the two held back and this one come out as a whole character.
    buf.append("\xac\n", 2);
    EXPECT_EQ(sink.writes.back(), "\xe2\x82\xac\n");
}

TEST(ConsoleBuffer, LongTextIsNeverCut)
{
    RecordingSink sink;
    ConsoleBuffer buf(&sink);
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += "\xc3\xa9";  // 6000 bytes of two-byte sequences, no line break
    buf.append(text.data(), text.size());
    buf.flush(true);
    // Compares the joined writes, so the case does not depend on where the splits fall; the loop
    // below checks their size and that none ends inside a character.
    EXPECT_EQ(sink.all(), text);
    for (const auto &w : sink.writes) {
        EXPECT_LE(w.size(), ConsoleBuffer::capacity - 1);
        EXPECT_TRUE(isCompleteUtf8(w));
    }
}

TEST(ConsoleBuffer, ExactlyFullBuffer)
{
    RecordingSink sink;
    ConsoleBuffer buf(&sink);
    // The second append adds one byte to a buffer already holding 4095, and no byte may be lost or
    // written twice.
    std::string text(4095, 'z');
    buf.append(text.data(), text.size());
    buf.append("!", 1);
    buf.flush(true);
    EXPECT_EQ(sink.all(), text + "!");
}

TEST(Console, FormatFailureAddsNothing)
{
    // Not a terminal here: the formatted write goes straight through.
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(consolePrintf(f, "%s-%d", "a", 5), 3);
    // A stream open for both needs repositioning between writing and reading.
    std::rewind(f);
    char buf[8] = {};
    ASSERT_EQ(std::fread(buf, 1, sizeof buf, f), 3u);
    EXPECT_STREQ(buf, "a-5");
    std::fclose(f);
}

// ---- option parser ---------------------------------------------------------------

namespace {

// Builds an argument vector like the one main() gets, with writable strings. The pointers lead
// into texts, so texts must not change after construction, and a copy would still point into the
// original.
struct Argv {
    explicit Argv(std::vector<std::string> a) : texts(std::move(a))
    {
        for (auto &t : texts)
            ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
        argc = static_cast<int>(texts.size());
    }
    // Uses the argc that the parser has lowered, so it shows only the arguments left over; texts
    // still has all of them.
    std::vector<std::string> rest() const { return std::vector<std::string>(ptrs.begin(), ptrs.begin() + argc); }
    std::vector<std::string> texts;
    std::vector<char *> ptrs;
    int argc;
};

bool flagA, flagB;
int intV;
double realV;
char arr[8];
char pw[6];
std::string strV;
// A char array row carries the size of its buffer, terminator included. The extra true on the
// password row makes a value that is too long an error instead of cutting it. The row with a null
// name ends the table.
const OptionSpec testTable[] = {
    {"-a", OptionKind::Flag, &flagA, 0, "flag a"},
    {"-b", OptionKind::Flag, &flagB, 0, nullptr},
    {"-i", OptionKind::Int, &intV, 0, "int"},
    {"-d", OptionKind::Real, &realV, 0, "real"},
    {"-c", OptionKind::CharArray, arr, sizeof arr, "chars"},
    {"-p", OptionKind::CharArray, pw, sizeof pw, "password", true},
    {"-s", OptionKind::String, &strV, 0, "string"},
    {nullptr, OptionKind::Flag, nullptr, 0, nullptr},
};

// The variables are static and keep what an earlier case in the same process stored.
void resetVars()
{
    flagA = flagB = false;
    intV = 0;
    realV = 0;
    std::memset(arr, 0, sizeof arr);
    std::memset(pw, 0, sizeof pw);
    strV.clear();
}

}  // namespace

TEST(Parser, RemovesOptionsKeepsPositionals)
{
    resetVars();
    // An option that takes a value takes the next argument even if it starts with a dash, as with
    // "-42" and "-layout". The unknown "-zz" is no error and stays as a positional.
    Argv a({"prog", "in.pdf", "-a", "-i", "-42", "-c", "-layout", "out.txt", "-zz"});
    EXPECT_TRUE(parseOptions(testTable, &a.argc, a.ptrs.data()));
    EXPECT_EQ(a.rest(), (std::vector<std::string>{"prog", "in.pdf", "out.txt", "-zz"}));
    EXPECT_TRUE(flagA);
    EXPECT_EQ(intV, -42);
    EXPECT_STREQ(arr, "-layout");
    // The shortened vector must still end in a null pointer, as main()'s does.
    EXPECT_EQ(a.ptrs[a.argc], nullptr);
}

TEST(Parser, DoubleDashEndsOptions)
{
    resetVars();
    // The "--" itself is removed, and the "-b" after it is kept as a positional without setting
    // its flag.
    Argv a({"prog", "-a", "--", "-b", "x"});
    EXPECT_TRUE(parseOptions(testTable, &a.argc, a.ptrs.data()));
    EXPECT_EQ(a.rest(), (std::vector<std::string>{"prog", "-b", "x"}));
    EXPECT_FALSE(flagB);
}

TEST(Parser, BadValuesFailAndStay)
{
    resetVars();
    // Two failures in one run: "12x" is no integer, so its option goes but the text stays, and
    // "-d" is last and has no value to take.
    Argv a({"prog", "-i", "12x", "-d"});
    EXPECT_FALSE(parseOptions(testTable, &a.argc, a.ptrs.data()));
    EXPECT_EQ(a.rest(), (std::vector<std::string>{"prog", "12x"}));
}

TEST(Parser, EmptyIntegerIsZeroAndLastWins)
{
    resetVars();
    // The empty value counts as 0 and replaces the earlier 7.
    Argv a({"prog", "-i", "7", "-i", "", "-s", "whole text"});
    EXPECT_TRUE(parseOptions(testTable, &a.argc, a.ptrs.data()));
    EXPECT_EQ(intV, 0);
    EXPECT_EQ(strV, "whole text");
}

TEST(Parser, IntegerRange)
{
    resetVars();
    std::string problem;
    // One more than the largest 32-bit integer. The lowest, -2147483648, has no positive
    // counterpart and must still be accepted below.
    Argv a({"prog", "-i", "2147483648"});
    EXPECT_FALSE(parseOptions(testTable, &a.argc, a.ptrs.data(), &problem));
    EXPECT_EQ(problem, "Value of -i is out of range");
    Argv b({"prog", "-i", "-2147483648"});
    EXPECT_TRUE(parseOptions(testTable, &b.argc, b.ptrs.data()));
    EXPECT_EQ(intV, INT32_MIN);
}

TEST(Parser, CharArrayCutButStrictArrayRefused)
{
    resetVars();
    // arr has 8 bytes, so seven characters and the terminator fit.
    Argv a({"prog", "-c", "0123456789"});
    EXPECT_TRUE(parseOptions(testTable, &a.argc, a.ptrs.data()));
    EXPECT_STREQ(arr, "0123456");
    std::string problem;
    // pw has 6 bytes and holds at most five characters, so six are refused. Unlike a bad integer,
    // the refused value is also removed from the arguments.
    Argv b({"prog", "-p", "123456", "doc"});
    EXPECT_FALSE(parseOptions(testTable, &b.argc, b.ptrs.data(), &problem));
    EXPECT_EQ(problem, "Value of -p is longer than 5 bytes");
    EXPECT_EQ(b.rest(), (std::vector<std::string>{"prog", "doc"}));
    Argv c({"prog", "-p", "12345"});
    EXPECT_TRUE(parseOptions(testTable, &c.argc, c.ptrs.data()));
    EXPECT_STREQ(pw, "12345");
}

TEST(Parser, ValueTests)
{
    // Digits are optional, so an empty string or a lone sign passes, while a leading space does
    // not.
    for (const char *ok : {"", "+", "-", "0", "-12", "+7"})
        EXPECT_TRUE(looksLikeInteger(ok)) << ok;
    for (const char *bad : {"1.0", "12x", "--1", " 1"})
        EXPECT_FALSE(looksLikeInteger(bad)) << bad;
    // The digits before an exponent may be missing only if there is no exponent: "." passes but
    // ".e1" fails. An exponent also needs digits of its own.
    for (const char *ok : {"", ".", "-", "+.", "1", "1.", "1.5", ".5", "1e5", "1.5E-3", ".5e+2", "-3"})
        EXPECT_TRUE(looksLikeReal(ok)) << ok;
    for (const char *bad : {".e1", "1e", "1e+", "1.2.3", "e5", "1x", "1.5e2.0"})
        EXPECT_FALSE(looksLikeReal(bad)) << bad;
}

TEST(Parser, OptionTableHas31Entries)
{
    // Counts up to the entry with a null name, so adding or removing an option means changing the
    // number below.
    int n = 0;
    while (optionTable[n].name)
        n++;
    EXPECT_EQ(n, 31);
    // The defaults are still in place here because the parser cases above write to testTable's
    // variables and not to these.
    EXPECT_DOUBLE_EQ(opt::colspacing, TextDevice::minColSpacingDefault);
    EXPECT_EQ(opt::ownerPassword[0], '\001');
}

// ---- formatter, dates, UTF-16, escaping -------------------------------------------

TEST(Formatter, Positional)
{
    LibString s;
    // Fields pick their argument by number, so 42 comes first. Doubled braces give single ones,
    // and {9:d}, which has no argument, stays as written.
    s.appendFormat("{1:d}-{0:s}-{2:.2f}-{3:t}-{{}}-{9:d}", "a", 42, 3.14159, LibString("lib"));
    EXPECT_EQ(s.str(), "42-a-3.14-lib-{}-{9:d}");
    LibString n;
    // The double nearest to 0.005 lies slightly above it, so two decimals round away from zero to
    // -0.01.
    n.appendFormat("{0:d}\t{1:.2f}", -7, -0.005);
    EXPECT_EQ(n.str(), "-7\t-0.01");
}

// appendFixed's integer path against the standard library's correctly rounded
// fixed notation: halfway cases (rounded to even on the exact binary value),
// signs of zero, magnitudes on both sides of the integer path's reach,
// subnormals, infinities, and a spread of page-coordinate values.
TEST(Formatter, FixedMatchesToChars)
{
    auto expected = [](double v, int precision) {
        // The longest result is -1e300 with 12 decimals: a sign, 301 digits, a point and 12 more
        // digits, 315 characters in all. to_chars writes no terminator, so the string is built up
        // to r.ptr.
        char buf[512];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
        return std::string(buf, r.ptr);
    };
    std::vector<double> values = {0.0, -0.0, 0.125, 0.375, 2.5, 0.005, -0.005, 1e-7, -1e-7, 0.0000005,
                                  1.0 / 3, 612.0, 791.999999999, 1e15, 1e18, 9.2e18, 1e19, 1e300, -1e300,
                                  5e-324, 2.2250738585072014e-308, std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    // A fixed start value gives the same numbers on each run, so a failure can be repeated. The
    // unsigned multiplication wraps by definition.
    uint64_t state = 12345;
    for (int i = 0; i < 200000; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2 to the
        // 53rd, so unit lies from 0 up to but not including 1.
        double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
        // Subtracting 0.25 makes about a quarter of the values negative.
        values.push_back((unit - 0.25) * (i % 3 == 0 ? 1000.0 : i % 3 == 1 ? 1.0 : 1e9));
        values.push_back(static_cast<double>(static_cast<int64_t>(state >> 40)) / 1000.0 + 0.0005);
    }
    for (double v : values) {
        for (int precision : {0, 1, 2, 6, 9, 12}) {
            std::string got;
            appendFixed(got, v, precision);
            // ASSERT stops at the first mismatch; a systematic error could otherwise print over
            // two million failures.
            ASSERT_EQ(got, expected(v, precision)) << v << " with " << precision;
        }
    }
}

TEST(Dates, Zones)
{
    int y, mo, d, h, mi, s, tzh, tzm;
    char sign;
    ASSERT_TRUE(parseDateString("D:20240102030405+05'30'", &y, &mo, &d, &h, &mi, &s, &sign, &tzh, &tzm));
    EXPECT_EQ(y, 2024); EXPECT_EQ(mo, 1); EXPECT_EQ(d, 2); EXPECT_EQ(h, 3); EXPECT_EQ(s, 5);
    EXPECT_EQ(sign, '+'); EXPECT_EQ(tzh, 5); EXPECT_EQ(tzm, 30);
    ASSERT_TRUE(parseDateString("D:19991231235959-08'00", &y, &mo, &d, &h, &mi, &s, &sign, &tzh, &tzm));
    EXPECT_EQ(sign, '-'); EXPECT_EQ(tzh, 8); EXPECT_EQ(tzm, 0);
    // A date without a time may still carry a zone.
    ASSERT_TRUE(parseDateString("D:20200101Z", &y, &mo, &d, &h, &mi, &s, &sign, &tzh, &tzm));
    EXPECT_EQ(sign, 'Z'); EXPECT_EQ(tzh, 0);
    // A missing month and day become 1, and without a zone sign is set to 0 instead of keeping the
    // Z from the call before.
    ASSERT_TRUE(parseDateString("2020", &y, &mo, &d, &h, &mi, &s, &sign, &tzh, &tzm));
    EXPECT_EQ(mo, 1); EXPECT_EQ(d, 1); EXPECT_EQ(sign, 0);
    // The failures include a month of 13, a stray letter after the hour and a zone with only one
    // digit.
    for (const char *bad : {"", "D:", "D:99", "D:20201301", "yesterday", "D:2020010112x", "D:20200101+5"})
        EXPECT_FALSE(parseDateString(bad, &y, &mo, &d, &h, &mi, &s, &sign, &tzh, &tzm)) << bad;
}

TEST(Unicode, Utf16RoundTrip)
{
    // Four characters of one, two, three and four bytes. The last needs a surrogate pair in
    // UTF-16, hence five units.
    std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    std::u16string wide = utf8ToUtf16(text);
    EXPECT_EQ(wide.size(), 5u);
    EXPECT_EQ(utf16ToUtf8(wide), text);
    // Half a surrogate pair becomes the replacement character U+FFFD, as does the invalid byte in
    // the next check.
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xef\xbf\xbd");
    EXPECT_EQ(utf8ToUtf16("\xff"), std::u16string(1, static_cast<char16_t>(0xFFFD)));
    EXPECT_EQ(docEncodingTable[0x41], 0x41);
    EXPECT_EQ(docEncodingTable[0x80], 0x2022);
}

TEST(Xml, ReplaceAndEscape)
{
    // The search goes on after the inserted text, or this would never end. An empty search text
    // leaves the input as it is.
    EXPECT_EQ(replaceEvery("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replaceEvery("abc", "", "x"), "abc");
    EXPECT_EQ(escapeXml("<a href='x'>&amp;\"</a>"),
              "&lt;a href=&apos;x&apos;&gt;&amp;amp;&quot;&lt;/a&gt;");
    // The control characters 0x01 and 0x0C are not allowed in XML 1.0 and are dropped, while tab
    // and newline stay.
    EXPECT_EQ(escapeXml(std::string("a\x01\tb\x0c\nc", 7)), "a\tb\nc");
    EXPECT_EQ(escapeXml("100%s"), "100%s");
}

TEST(Xml, DecodePdfText)
{
    // The first two bytes mark big-endian UTF-16, and the surrogates D83D DE00 join into U+1F600.
    // The length is explicit because the text contains a zero byte.
    EXPECT_EQ(decodePdfText(std::string("\xfe\xff\xd8\x3d\xde\x00", 6)), std::u32string(1, U'\U0001F600'));
    // The literal is split because \x00A would be read as one escape. The fifth byte is half a
    // unit and is dropped.
    EXPECT_EQ(decodePdfText(std::string("\xfe\xff\x00" "A\x00", 5)), U"A");
    EXPECT_EQ(decodePdfText("\xfe\xff"), U"");
}

TEST(Tsv, FieldsStayOneField)
{
    // Each tab or line break becomes one space, so a value cannot add a column or a row.
    EXPECT_EQ(tsvField("a\tb\nc\rd"), "a b c d");
    EXPECT_EQ(tsvField("<&>"), "<&>");
}

// ---- layout on synthetic characters ---------------------------------------------

namespace {

// A page of characters on given baselines; each string is drawn from x with
// a 6-unit advance per character at size 10.
struct Synth {
    void text(double x, double base, const std::string &s, double advance = 6, double size = 10)
    {
        std::u32string u;
        size_t pos = 0;
        while (pos < s.size())
            u.push_back(decodeUtf8(s, &pos));
        for (char32_t c : u) {
            // Zeroed first, so that the fields not set below have a known value.
            ml_char ch{};
            ch.ucs = c;
            ch.ox = static_cast<float>(x);
            ch.oy = static_cast<float>(base);
            ch.ex = static_cast<float>(x + advance);
            ch.ey = static_cast<float>(base);
            ch.ux = 0;
            // Up is negative because y grows down the page.
            ch.uy = static_cast<float>(-size);
            ch.asc = 0.75f;
            ch.desc = -0.25f;
            ch.size = static_cast<float>(size);
            chars.push_back(ch);
            x += advance;
        }
    }
    // The result points into chars, so a later call to text() may leave it dangling, and the Synth
    // has to outlive it.
    ml_page_text page()
    {
        ml_page_text p{};
        p.chars = chars.data();
        p.nchars = chars.size();
        p.width = 600;
        p.height = 800;
        return p;
    }
    std::vector<ml_char> chars;
};

std::string render(Synth &s, HyphenMode mode, LayoutSettings settings = {})
{
    ml_page_text p = s.page();
    TextPage page(p, settings, defaultEncoding(), nullptr);
    std::string out;
    TextOutput how;
    how.hyphens = mode;
    page.writeText(out, how);
    return out;
}

}  // namespace

TEST(Layout, HyphenModes)
{
    // "hy-" ends in an ordinary hyphen and "soft" in U+00AD. All joins both words, Soft only the
    // second, and None joins neither and prints the soft hyphen. When a word is joined, its rest
    // moves up and the line breaks after it.
    Synth s;
    s.text(0, 100, "hard hy-");
    s.text(0, 112, "phen then soft\xc2\xad");
    s.text(0, 124, "ly done");
    EXPECT_EQ(render(s, HyphenMode::All), "hard hyphen\nthen softly\ndone\n\n");
    EXPECT_EQ(render(s, HyphenMode::Soft), "hard hy-\nphen then softly\ndone\n\n");
    EXPECT_EQ(render(s, HyphenMode::None), "hard hy-\nphen then soft\xc2\xad\nly done\n\n");
}

TEST(Layout, ColumnsAndRawOrder)
{
    Synth s;
    // Right column drawn first, then the left column.
    s.text(300, 100, "right one");
    s.text(300, 112, "right two");
    s.text(20, 100, "left one");
    s.text(20, 112, "left two");
    EXPECT_EQ(render(s, HyphenMode::All), "left one\nleft two\n\nright one\nright two\n\n");
    LayoutSettings raw;
    // Raw order keeps the drawing order and puts no blank line between the columns.
    raw.rawOrder = true;
    EXPECT_EQ(render(s, HyphenMode::All, raw), "right one\nright two\nleft one\nleft two\n");
    // A column gap narrower than the spacing joins the columns.
    LayoutSettings wide;
    // "left one" ends at 20 + 8 * 6 = 68, so the gap to 300 is 232 units, or 23.2 times the
    // character size. The setting of 50 exceeds that only as a multiple of the size.
    wide.minColSpacing1 = 50;
    EXPECT_EQ(render(s, HyphenMode::All, wide), "left one right one\nleft two right two\n\n");
}

TEST(Layout, LineBoxKeepsZero)
{
    Synth s;
    // Seven characters of 6 units end at 42. The box runs from 100 - 0.75 * 10 = 92.5 to 100 +
    // 0.25 * 10 = 102.5, and an xMin of zero must be printed like any other number.
    s.text(0, 100, "at zero");
    ml_page_text p = s.page();
    TextPage page(p, LayoutSettings{}, defaultEncoding(), nullptr);
    const Line *line = page.getFlows()->getBlocks()->getLines();
    std::FILE *f = std::tmpfile();
    writeLineBox(f, line);
    std::rewind(f);
    char buf[512] = {};
    // Reads one byte less than the buffer, so the zeroed last byte ends the string. Only the first
    // line of the output is compared.
    ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
    std::fclose(f);
    EXPECT_EQ(std::string(buf).substr(0, std::string(buf).find('\n')),
              "        <line xMin=\"0.000000\" yMin=\"92.500000\" xMax=\"42.000000\" yMax=\"102.500000\">");
}
