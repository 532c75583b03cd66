"""The scanner's tokens and the standard library tokenize's tokens in one comparable form.

Both sides become (type, text, (line, column)) with the tokenize type names.  Keywords and identifiers
become NAME; number texts lose their underscores; a plain string's BEGIN_STRING..END_STRING pieces join
into one STRING; a field's opening brace stands for the last brace of its run; formatted strings keep their start, middle and end tokens (middle texts of one run
joined, doubled braces as the single brace they stand for); NL, COMMENT and comment lines are dropped,
as are the scanner's END_FT_STRING_EXPR markers.  INDENT and DEDENT keep only their line.
"""

import io
import tokenize
import unicodedata

from conftest import Context, Scope
from Tarnis.Compiler import Krevasol, Scanning

LAYOUT = {"INDENT", "DEDENT"}
_NUMBER_KINDS = {"INT", "FLOAT", "IMAG"}
_STRING_BODY = {"CHARS", "ESCAPE"}


def python_context():
    return Context(future_directives=[Krevasol.print_function], language_level=3)


def scanner_for(text, name="source.py", context=None):
    descriptor = Scanning.StringSourceDescriptor(name, text)
    descriptor.set_file_type_from_name(name)
    return Scanning.OrvelScanner(io.StringIO(text), descriptor, scope=Scope(),
                                 context=context if context is not None else python_context())


def raw_scanner_tokens(text, name="source.py"):
    scanner = scanner_for(text, name)
    out = []
    while True:
        out.append((scanner.sy, scanner.systring, scanner.position()[1:]))
        if scanner.sy == "EOF":
            return out
        scanner.next()


def _where(kind, pos):
    return (pos[0], 0) if kind in LAYOUT else pos


def normalise_scanner(raw):
    out = []
    ft_prefix_stack = []
    brace_run = None  # [position, characters taken] of the run of closing braces in a formatted string
    i = 0
    while i < len(raw):
        kind, text, pos = raw[i]
        i += 1
        if kind in ("commentline", "END_FT_STRING_EXPR"):
            continue
        if ft_prefix_stack and text == "}" and kind in ("}", "CHARS"):
            # Every token of a run of closing braces carries the run's position; a field's brace stands at its
            # own place in the run, after the braces before it (a doubled one, a literal brace, takes two).
            if brace_run is None or brace_run[0] != pos:
                brace_run = [pos, 0]
            at = brace_run[1]
            brace_run[1] += 1 if kind == "}" else 2
            if kind == "}":
                out.append(("OP", "}", (pos[0], pos[1] + at)))
                continue
        else:
            brace_run = None
        if kind == "BEGIN_STRING":
            pieces = [text]
            while raw[i][0] != "END_STRING":
                pieces.append(raw[i][1])
                i += 1
            pieces.append(raw[i][1])
            i += 1
            out.append(("STRING", "".join(pieces), pos))
        elif kind == "BEGIN_FT_STRING":
            family = "TSTRING" if "t" in text.lower().rstrip("'\"") else "FSTRING"
            ft_prefix_stack.append(family)
            out.append((family + "_START", text, pos))
        elif kind == "END_FT_STRING":
            out.append((ft_prefix_stack.pop() + "_END", text, pos))
        elif ft_prefix_stack and (kind in _STRING_BODY or (kind == "NEWLINE" and text == "\n")):
            middle = ft_prefix_stack[-1] + "_MIDDLE"
            if out and out[-1][0] == middle:
                out[-1] = (middle, out[-1][1] + text, out[-1][2])
            else:
                out.append((middle, text, pos))
        elif kind == "{" and len(text) > 1:
            # A field's opening brace carries the whole run of braces; the field opens at its last one.
            out.append(("OP", "{", (pos[0], pos[1] + len(text) - 1)))
        elif kind in _NUMBER_KINDS:
            out.append(("NUMBER", text, pos))
        elif kind in ("NEWLINE", "INDENT", "DEDENT"):
            out.append((kind, "", _where(kind, pos)))
        elif kind == "EOF":
            out.append(("ENDMARKER", "", None))
        elif kind == "IDENT" or text.isidentifier():
            out.append(("NAME", text, pos))
        else:
            out.append(("OP", text, pos))
    return out


def normalise_tokenize(text):
    out = []
    for tok in tokenize.generate_tokens(io.StringIO(text).readline):
        name = tokenize.tok_name[tok.type]
        if name in ("NL", "COMMENT", "ENCODING"):
            continue
        if name.endswith("_MIDDLE"):
            piece = tok.string
            if not piece:
                continue  # tokenize marks an empty literal part (after a nested field) with an empty middle
            if out and out[-1][0] == name:
                out[-1] = (name, out[-1][1] + piece, out[-1][2])
            else:
                out.append((name, piece, tok.start))
            continue
        if name == "NUMBER":
            out.append((name, tok.string.replace("_", ""), tok.start))
        elif name == "NAME" and not tok.string.isascii():
            # Identifiers are compared as the compiler reads them, NFKC-normalised; tokenize keeps the raw text.
            out.append((name, unicodedata.normalize("NFKC", tok.string), tok.start))
        elif name in LAYOUT:
            out.append((name, "", _where(name, tok.start)))
        elif name == "NEWLINE":
            out.append((name, "", tok.start))
        elif name == "ENDMARKER":
            out.append((name, "", None))
        else:
            out.append((name, tok.string, tok.start))
    return out


def comparable(stream):
    """Positions kept only where both sides define them alike: not inside formatted-string middles, and not
    for the DEDENTs that close the input (tokenize puts them on the line after the last one even when the
    input ends without a line end; the scanner at the end of the input)."""
    out = [(t, s, None if t.endswith("_MIDDLE") else p) for t, s, p in stream]
    i = len(out) - 1
    while i >= 0 and out[i][0] in ("ENDMARKER", "DEDENT"):
        out[i] = (out[i][0], out[i][1], None)
        i -= 1
    return out
