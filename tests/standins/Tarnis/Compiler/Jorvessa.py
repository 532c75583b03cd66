"""Test stand-in for the compiler's token lexicon: Python 3.14's lexical grammar on the Varnol machines.

make_lexicon() builds one FastMachine with the states the source scanner switches between: "" (code),
"INDENT" (the start of a line), the four string-body states, their formatted variants ("_FT", "_FTR")
and "FT_STRING_EXPR_PRESCAN" (a replacement field's expression).  Layout, brackets and strings go to
the scanner's token actions by method name.
"""

import functools
import itertools

from Tarnis.Varnol import Actions
from Tarnis.Varnol.Lexicons import Lexicon, State
from Tarnis.Varnol.Skellarn import EOF, RE, Any, AnyBut, CharSet, Eof, Eol, Opt, Range, Rep, Rep1, Str

IDENT = "IDENT"
any_string_prefix = "uUbBrR"
ft_string_prefixes = "fFtT"

IGNORE = Actions.IGNORE
TEXT = Actions.TEXT
Method = Actions.Method


class _EofEvent(RE):
    """The EOF event alone, for the end of the input after a token took the last EOL."""

    def build(self, m, start, end):
        start.add_transition(EOF, end)

    def __repr__(self):
        return "EofEvent"


def _code_ranges(test):
    """Half-open code-point ranges of the characters passing test."""
    ranges, start = [], None
    for code in range(0x110000):
        if test(chr(code)):
            if start is None:
                start = code
        elif start is not None:
            ranges.append((start, code))
            start = None
    if start is not None:
        ranges.append((start, 0x110000))
    return ranges


@functools.cache
def _identifier_classes():
    start = CharSet(_code_ranges(str.isidentifier), "XidStart")
    cont = CharSet(_code_ranges(lambda c: ("a" + c).isidentifier()), "XidContinue")
    return start, cont


def _case_variants(prefixes):
    out = set()
    for p in prefixes:
        for letters in itertools.product(*[(c.lower(), c.upper()) for c in p]):
            out.add("".join(letters))
    return sorted(out, key=lambda s: (-len(s), s))


_PLAIN_PREFIXES = _case_variants(["r", "u", "b", "br", "rb"])
_FT_PREFIXES = _case_variants(["f", "fr", "rf", "t", "tr", "rt"])
_QUOTES = {"'": "SQ_STRING", '"': "DQ_STRING", "'''": "TSQ_STRING", '"""': "TDQ_STRING"}

_OPERATORS = [
    "**=", "//=", ">>=", "<<=", "...", "->", ":=", "==", "!=", "<=", ">=", "**", "//", "<<", ">>", "+=", "-=",
    "*=", "/=", "%=", "@=", "&=", "|=", "^=", "+", "-", "*", "/", "%", "@", "&", "|", "^", "~", "<", ">", "=",
    ".", ",", ";", "!",
]


def _code_rules():
    """The rules of code: the default state and a replacement field's expression."""
    letter, namechar = _identifier_classes()
    digit = Range("09")
    decimal = digit + Rep(Opt(Str("_")) + digit)

    def based(marks, digits):
        return Str("0") + Any(marks) + Rep1(Opt(Str("_")) + Any(digits))

    integer = decimal | based("xX", "0123456789abcdefABCDEF") | based("oO", "01234567") | based("bB", "01")
    exponent = Any("Ee") + Opt(Any("+-")) + decimal
    pointfloat = (decimal + Str(".") + Opt(decimal)) | (Str(".") + decimal)
    floating = (pointfloat + Opt(exponent)) | (decimal + exponent)
    imaginary = (decimal | floating) + Any("jJ")
    quote = Str(*_QUOTES)
    comment = Str("#") + Rep(AnyBut("\n"))
    rules = [
        (letter + Rep(namechar), Method("normalize_ident")),
        (integer, Method("strip_underscores", symbol="INT")),
        (floating, Method("strip_underscores", symbol="FLOAT")),
        (imaginary, Method("strip_underscores", symbol="IMAG")),
        (Opt(Str(*_PLAIN_PREFIXES)) + quote, Method("begin_string_action")),
        (Str(*_FT_PREFIXES) + quote, Method("begin_ft_string_action")),
        (Any("(["), Method("open_bracket_action")),
        (Any(")]"), Method("close_bracket_action")),
        (Str("{"), Method("open_brace_action")),
        (Str("}"), Method("close_brace_action")),
        (Str(":"), Method("colon_action")),
        (Str(*_OPERATORS), TEXT),
        (Rep1(Any(" \t\f")), IGNORE),
        (Str("\\") + Str("\n"), IGNORE),
        (comment, IGNORE),
        # A line end; at the end of the input the last EOL ends the last line.
        (Str("\n") | Eol, Method("newline_action")),
        (_EofEvent(), Method("eof_action")),
    ]
    return rules


def _indent_rules():
    blanks = Rep(Any(" \t\f"))
    comment = Str("#") + Rep(AnyBut("\n"))
    end = Eof | _EofEvent()
    return [
        (Rep(Any(" \t")), Method("indentation_action")),
        (Rep(Any(" \t")) + Rep1(Str("\f")), IGNORE),  # a form feed starts the indentation again
        (blanks + Str("\n"), IGNORE),
        (blanks + comment, Method("commentline")),
        (blanks + Opt(comment) + end, Method("eof_action")),
    ]


def _string_rules(quote, formatted, raw):
    single = len(quote) == 1
    q = quote[0]
    special = q + "\\\n" + ("{}" if formatted else "")
    rules = [(Rep1(AnyBut(special)), "CHARS")]
    escape_kind = "CHARS" if raw and formatted else "ESCAPE"
    if formatted and not raw:
        rules.append((Str("\\N{") + Rep1(AnyBut("}\n'\"")) + Str("}"), "ESCAPE"))
    rules.append((Str("\\") + AnyBut("\n" + ("{}" if formatted else "")), escape_kind))
    rules.append((Str("\\") + Str("\n"), escape_kind))
    if formatted:
        rules.append((Str("\\"), escape_kind))  # before a brace, which then counts on its own
        rules.append((Rep1(Str("{")), Method("open_ft_string_brace_action")))
        rules.append((Rep1(Str("}")), Method("close_ft_string_brace_action")))
    rules.append((Str(quote), Method("end_ft_string_action" if formatted else "end_string_action")))
    if not single:
        rules.append((Str(q), "CHARS"))
        rules.append((Str("\n"), "NEWLINE"))
    else:
        rules.append((Str("\n"), Method("unclosed_string_action")))
    rules.append((Eof | _EofEvent(), Method("unclosed_string_action")))
    return rules


def make_lexicon():
    states = [State("INDENT", _indent_rules()), State("FT_STRING_EXPR_PRESCAN", _code_rules())]
    for quote, name in _QUOTES.items():
        states.append(State(name, _string_rules(quote, False, False)))
        states.append(State(name + "_FT", _string_rules(quote, True, False)))
        states.append(State(name + "_FTR", _string_rules(quote, True, True)))
    return Lexicon(_code_rules() + states)
