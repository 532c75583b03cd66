# Building, reading and resetting trees of buffers over and over, bad uses included, keeps no memory per round.
import io

import pytest
from growth import assert_no_growth

from Tarnis.Ropewalk import Ropewalk


def round_():
    a = Ropewalk()
    a.write("first\n")
    b = a.insertion_point()
    a.write("third\n")
    b.write("second\n")
    b.markers.append(("src", 1))
    b.commit()
    c = Ropewalk()
    b.insert(c)
    c.write("inserted\n")
    out = io.StringIO()
    a.copyto(out)
    assert a.getvalue() == out.getvalue() == "first\nsecond\ninserted\nthird\n"
    a.reset()
    with pytest.raises(TypeError):
        a.write(5)
    bad = Ropewalk()
    bad.insert("not a tree")
    with pytest.raises(TypeError):
        bad.getvalue()


def test_repeated_use_keeps_no_memory():
    # Up to 300 bytes a call pass: the C heap in use may jump by an allocator arena or two (1 MiB each) in a round.
    assert_no_growth(round_, count=8000, warm=3000, slack_bytes=30000)
