"""Scanner reads, errors included, keep no memory per call."""

from growth import assert_no_growth

from conftest import make_scanner, tokens

SOURCE = "def f(a, b=1):\n    return f'{a!r:>{b}}' + \"x\\n\" + 0x1_0\nif a:\n  pass\n"
BAD = ["x = $\n", "'unclosed\n", "if a:\n  b\n c\n", "(\n"]


def _operation():
    tokens(make_scanner(SOURCE))
    for source in BAD:
        try:
            tokens(make_scanner(source))
        except Exception:  # noqa: BLE001 - the errors are part of what is repeated
            pass


def test_scanner_reads_keep_nothing_per_call(reports):
    assert_no_growth(lambda: (_operation(), reports.issued.clear(), reports.issued_errors.clear(),
                              reports.issued_warnings.clear()))
