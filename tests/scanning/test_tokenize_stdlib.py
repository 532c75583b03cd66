"""Every standard-library source file, and every file of the interpreter's own test suite, scans to the
tokens the standard library's tokenize finds in it.

The streams are compared after the normalisation of token_streams.  Files whose indentation mixes tabs
and spaces are refused by the scanner by design; for them the test checks that refusal.  Files that
tokenize itself refuses (test data with deliberate errors) have nothing to compare.  The files are
compared in chunks, so that parallel test runs spread them.
"""

import pathlib
import re
import sysconfig
import tokenize

import pytest

from Tarnis.Compiler import Vostrane

from token_streams import comparable, normalise_scanner, normalise_tokenize, raw_scanner_tokens

STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])
TEST_SUITE = STDLIB / "test"  # the interpreter's test suite, a package of the build root
FILES = sorted(p for p in STDLIB.rglob("*.py")
               if "site-packages" not in p.parts and "dist-packages" not in p.parts and TEST_SUITE not in p.parents)
TEST_SUITE_FILES = sorted(TEST_SUITE.rglob("*.py"))
CHUNK = 25


def chunks(files):
    return [files[i:i + CHUNK] for i in range(0, len(files), CHUNK)]


def chunk_id(files):
    return "%s+%d" % (files[0].relative_to(STDLIB), len(files) - 1)


_MIXED_INDENT = re.compile(r"^(?: +\t|\t+ )", re.M)


def readable(path):
    try:
        with tokenize.open(path) as f:
            text = f.read()
        list(tokenize.generate_tokens(iter(text.splitlines(True)).__next__))
        return text
    except (SyntaxError, UnicodeDecodeError, tokenize.TokenError):
        return None


def indentation_chars(text):
    """The characters the indentation of code lines starts with (blank and comment lines left out)."""
    firsts = set()
    for line in text.splitlines():
        stripped = line.lstrip(" \t\f")
        if stripped and not stripped.startswith("#") and line[:1] in " \t":
            firsts.add(line[0])
    return firsts


def test_there_are_files_to_compare():
    assert len(FILES) > 500
    assert len(TEST_SUITE_FILES) > 1000


def refused_by_the_interpreter(text, path):
    try:
        compile(text, str(path), "exec", dont_inherit=True)
    except SyntaxError as e:
        return "invalid character" in str(e)
    return False


def difference(path):
    """None when the file scans to tokenize's tokens (or is refused as it must be), else what differs."""
    text = readable(path)
    if text is None:
        return None
    try:
        ours = normalise_scanner(raw_scanner_tokens(text, path.name))
    except Vostrane.CompileError as e:
        if str(e) == "Mixed use of tabs and spaces" and (len(indentation_chars(text)) > 1 or _MIXED_INDENT.search(text)):
            return None
        if str(e) == "Unrecognized character" and refused_by_the_interpreter(text, path):
            return None  # tokenize passes some characters on that no Python source may hold
        return "%s: refused: %s" % (path, e)
    ours, theirs = comparable(ours), comparable(normalise_tokenize(text))
    if ours == theirs:
        return None
    for n, (a, b) in enumerate(zip(ours, theirs)):
        if a != b:
            return "%s: token %d differs: ours %r, tokenize %r" % (path, n, a, b)
    return "%s: %d tokens against %d" % (path, len(ours), len(theirs))


@pytest.mark.parametrize("files", chunks(FILES) + chunks(TEST_SUITE_FILES), ids=chunk_id)
def test_file_tokens_match_tokenize(files):
    differences = [d for d in map(difference, files) if d]
    assert not differences, "\n".join(differences)
