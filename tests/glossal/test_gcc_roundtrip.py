# gcc round trip: literals made by the escaping functions are compiled as C89 with trigraphs on, run, and compared.
import random
import shutil
import subprocess

import pytest

from Tarnis.Compiler import Glossal as G

GCC = shutil.which("gcc")
pytestmark = pytest.mark.skipif(GCC is None, reason="gcc not installed")
FLAGS = ["-std=c89", "-trigraphs", "-Wall", "-Wtrigraphs", "-Werror"]

PRELUDE = """#include <stdio.h>
static void dump(const char *p, unsigned long n) {
    unsigned long i;
    for (i = 0; i < n; i++) printf("%02x", (unsigned char)p[i]);
    printf("\\n");
}
"""


def compile_and_run(tmp_path, source):
    c_file = tmp_path / "roundtrip.c"
    exe = tmp_path / "roundtrip"
    c_file.write_text(source, encoding="ascii")
    build = subprocess.run([GCC, *FLAGS, "-o", str(exe), str(c_file)], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, check=True)
    return run.stdout.splitlines()


def byte_cases():
    rng = random.Random(1234)
    cases = [bytes(range(256)), b"", b"\\" * 5001, b"a" + b"\\" * 4000 + b"z", b"?" * 4003,
             b"??=??/??'??(??)??!??<??>??-" * 200, b"???=" * 700, b"'\"" * 1500, b"\x00" + b"1" * 2000]
    for length in (1, 7, 1996, 1999, 2000, 2001, 4000, 6001):
        cases.append(bytes(rng.randrange(256) for _ in range(length)))
    for _ in range(40):
        pool = [b"?", b"??", b"=", b"/", b"\\", b"\\\\", b"0", b"7", b"\x7f", b"\x80", b"\xff", b"\x00", b"\n", b'"', b"'"]
        cases.append(b"".join(rng.choice(pool) for _ in range(rng.randrange(1, 3000))))
    # put escapes right at the cutting points
    for offset in range(1990, 2001):
        cases.append(b"a" * offset + b"\\\x80\x01??=" + b"b" * 10)
    return cases


def test_escaped_byte_strings(tmp_path):
    cases = byte_cases()
    lines = [PRELUDE]
    for i, data in enumerate(cases):
        literal = G.split_string_literal(G.escape_byte_string(data))
        lines.append(f'static const char s{i}[] = "{literal}";')
    literal = G.bytes_literal(cases[-1], "ascii").as_c_string_literal()
    lines.append(f"static const char via_class[] = {literal};")
    text = "\u00e9t\u00e9 ??= \U0001F600 \\"
    lines.append(f"static const char via_text[] = {G.encoded_string(text, None).as_c_string_literal()};")
    lines.append("int main(void) {")
    for i in range(len(cases)):
        lines.append(f"    dump(s{i}, sizeof(s{i}) - 1);")
    lines.append("    dump(via_class, sizeof(via_class) - 1);")
    lines.append("    dump(via_text, sizeof(via_text) - 1);")
    lines.append("    return 0;\n}")
    out = compile_and_run(tmp_path, "\n".join(lines))
    expected = [c.hex() for c in cases] + [cases[-1].hex(), text.encode("utf8").hex()]
    assert len(out) == len(expected)
    for i, (got, want) in enumerate(zip(out, expected)):
        assert got == want, f"case {i}"


def test_escaped_chars(tmp_path):
    chars = ", ".join(f"'{G.escape_char(bytes([b]))}'" for b in range(256))
    source = PRELUDE + f"static const char c[256] = {{ {chars} }};\nint main(void) {{ dump(c, 256); return 0; }}\n"
    assert compile_and_run(tmp_path, source) == [bytes(range(256)).hex()]


def test_code_unit_arrays(tmp_path):
    texts = ["abc", "", "A\U0001F600", "\U00010000\uffff\U0010FFFF x", "\u00e9\u20ac", "\ud800"]
    lines = ["#include <stdio.h>"]
    for i, text in enumerate(texts):
        utf16, utf32 = G.encode_pyunicode_string(text)
        lines.append(f"static const unsigned long u32_{i}[] = {{{utf32}}};")
        if utf16 is not None:
            lines.append(f"static const unsigned short u16_{i}[] = {{{utf16}}};")
    lines.append("static void show(const unsigned long *p) { while (*p) printf(\"%lx \", *p++); printf(\"|\\n\"); }")
    lines.append("static void show16(const unsigned short *p) { while (*p) printf(\"%x \", *p++); printf(\"|\\n\"); }")
    lines.append("int main(void) {")
    expected = []
    for i, text in enumerate(texts):
        lines.append(f"    show(u32_{i});")
        expected.append("".join(f"{ord(c):x} " for c in text) + "|")
        if G.encode_pyunicode_string(text)[0] is not None:
            lines.append(f"    show16(u16_{i});")
            units = text.encode("utf-16-le", "surrogatepass")
            expected.append("".join(f"{int.from_bytes(units[k:k + 2], 'little'):x} "
                                    for k in range(0, len(units), 2)) + "|")
    lines.append("    return 0;\n}")
    assert compile_and_run(tmp_path, "\n".join(lines)) == expected
