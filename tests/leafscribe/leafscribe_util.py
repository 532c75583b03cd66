"""Helpers shared by the leafscribe tests (imported by name; the tests'
conftest puts this folder on the path)."""
import difflib
import re
import subprocess

HELV_ASCENT = 0.718
HELV_DESCENT = -0.207
LONG_PASSWORD = "p" * 20 + "q" * 20  # 40 bytes: more than the old 32-byte field


def words_of(text):
    return re.findall(r"\S+", text)


def similarity(a, b):
    """Word-sequence similarity of two texts (0..1)."""
    return difflib.SequenceMatcher(None, words_of(a), words_of(b), autojunk=False).ratio()


def mutool_text(pdf):
    proc = subprocess.run(["mutool", "draw", "-q", "-F", "txt", str(pdf)], capture_output=True)
    return proc.stdout.decode("utf-8", "replace")


def utf16(text):
    return b"\xfe\xff" + text.encode("utf-16-be")


# Right-to-left lines: the logical words, and what the page draws left to
# right (Arabic as the shaped presentation forms, as shaping producers do).
RTL_LINES = [
    # (logical words, visual text drawn left to right)
    (["\u0641\u0627\u0635\u0644\u0647", "\u0633\u0644\u0627\u0645"],
     "\ufee1\ufefc\ufeb3 \ufeea\ufee0\ufebb\ufe8e\ufed3"),
    (["\u05e9\u05dc\u05d5\u05dd", "\u05e2\u05d5\u05dc\u05dd"], "\u05dd\u05dc\u05d5\u05e2 \u05dd\u05d5\u05dc\u05e9"),
    (["Price", "42", "\u05e9\u05e7\u05dc", "today"], "Price 42 \u05dc\u05e7\u05e9 today"),
    (["\u0639\u0627\u0645", "2024"], "2024 \ufee1\ufe8e\ufecb"),
]
# A word drawn glyph by glyph leftwards, in logical content order.
RTL_LEFTWARDS = ("\u0641\u0627\u0635\u0644\u0647", "\ufeea\ufee0\ufebb\ufe8e\ufed3")
