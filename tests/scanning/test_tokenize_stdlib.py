"""Every standard-library source file scans to the tokens the standard library's tokenize finds in it.

The streams are compared after the normalisation of token_streams.  Files whose indentation mixes tabs
and spaces are refused by the scanner by design; for them the test checks that refusal.
"""

import pathlib
import re
import sysconfig
import tokenize

import pytest

from Tarnis.Compiler import Vostrane

from token_streams import comparable, normalise_scanner, normalise_tokenize, raw_scanner_tokens

STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])
FILES = sorted(p for p in STDLIB.rglob("*.py") if "site-packages" not in p.parts and "dist-packages" not in p.parts)

_MIXED_INDENT = re.compile(r"^(?: +\t|\t+ )", re.M)


def readable(path):
    try:
        with tokenize.open(path) as f:
            text = f.read()
        list(tokenize.generate_tokens(iter(text.splitlines(True)).__next__))
        return text
    except (SyntaxError, UnicodeDecodeError, tokenize.TokenError):
        return None


def tokens_of(text):
    return list(tokenize.generate_tokens(iter(text.splitlines(True)).__next__))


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


@pytest.mark.parametrize("path", FILES, ids=lambda p: str(p.relative_to(STDLIB)))
def test_file_tokens_match_tokenize(path):
    text = readable(path)
    if text is None:
        # Sources tokenize itself refuses (test data with deliberate errors) have nothing to compare.
        return
    try:
        ours = normalise_scanner(raw_scanner_tokens(text, path.name))
    except Vostrane.CompileError as e:
        if str(e) == "Unrecognized character":
            # tokenize passes any run of non-ASCII characters as a NAME; the scanner only real identifiers.
            assert any(t.type == tokenize.NAME and not t.string.isidentifier() for t in tokens_of(text)), path
            return
        assert str(e) == "Mixed use of tabs and spaces", (path, e)
        assert len(indentation_chars(text)) > 1 or _MIXED_INDENT.search(text), path
        return
    theirs = normalise_tokenize(text)
    ours, theirs = comparable(ours), comparable(theirs)
    if ours != theirs:
        for n, (a, b) in enumerate(zip(ours, theirs)):
            if a != b:
                raise AssertionError("%s: token %d differs: ours %r, tokenize %r" % (path, n, a, b))
        raise AssertionError("%s: %d tokens against %d" % (path, len(ours), len(theirs)))
