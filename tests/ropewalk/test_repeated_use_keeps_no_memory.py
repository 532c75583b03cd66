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
    # Up to 350 bytes a call pass: the interpreter's allocator may take a new arena (1 MiB) in a round.
    assert_no_growth(round_, count=3000, warm=3000, slack_bytes=35000)
