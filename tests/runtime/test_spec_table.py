"""A module's table of function specs takes specs only while the module loads: one made at run time would be
kept for the life of the process, once per call."""

import pytest

import _probe_guard as probe


def test_a_spec_made_at_run_time_is_refused():
    for _ in range(2):  # every time
        with pytest.raises(SystemError, match="_probe_guard made the function 'late' at run time"):
            probe.make_function_now()
    assert probe.note(3, [("builtin", "len")])  # the module goes on working
