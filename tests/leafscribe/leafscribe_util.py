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
