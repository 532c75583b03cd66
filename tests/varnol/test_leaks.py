"""Building a lexicon and scanning with it, errors included, keeps no memory per call."""

import io

from growth import assert_no_growth
from Tarnis.Varnol import Actions, Scanners
from Tarnis.Varnol.Lexicons import Lexicon
from Tarnis.Varnol.Skellarn import Any, AnyBut, Eol, Rep1, Str
from Tarnis.Varnol.Vostrane import UnrecognizedInput


def _operation():
    lexicon = Lexicon([(Str("ab"), "AB"), (Rep1(AnyBut(" \n!")), "W"), (Rep1(Any(" \n")), Actions.IGNORE),
                       (Eol, Actions.IGNORE)])
    scanner = Scanners.Scanner(lexicon, io.StringIO("ab abc x\ny !"), "n")
    try:
        while scanner.read() != (None, ""):
            pass
    except UnrecognizedInput:
        pass


def test_lexicon_build_and_scan_keep_nothing_per_call():
    assert_no_growth(_operation)
