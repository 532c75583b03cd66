"""sub, the trowel renderer, coerce_text and the fill_command command line (run in a child interpreter)."""

import os
import subprocess
import sys

import pytest

from Tarnis.Quillet import _quillet as q


def test_sub():
    assert q.sub("{{x}}", x=1) == "1"
    assert q.sub("{{__name}}", __name="t") == "t"
    with pytest.raises(NameError, match="in file t$"):
        q.sub("{{nope}}", __name="t")
    with pytest.warns(DeprecationWarning):
        assert q.sub("<%x%><%locals().get('delimeters')%>", delimeters=("<%", "%>"), x=2) == "2"
    assert q.sub("[[x]]", delimiters=("[[", "]]"), x=3) == "3"


def test_trowel_renderer_fills_the_mapping():
    variables = {"x": 1}
    assert q.trowel_script_template_renderer("{{x}}{{py:y = 2}}", variables, "f.tmpl") == "1"
    assert variables == {"x": 1, "y": 2, "__template_name__": "f.tmpl"}


def test_coerce_text():
    s = "abc"
    assert q.coerce_text(s) is s and q.coerce_text(5) == "5" and q.coerce_text(b"x") == "b'x'"
    with pytest.raises(TypeError):
        q.coerce_text(v=1)


def fill(*args, stdin=b"", env_extra=None, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.update(env_extra or {})
    code = "from Tarnis.Quillet._quillet import fill_command; fill_command()"
    return subprocess.run([sys.executable, "-c", code, *args], input=stdin, capture_output=True, env=env,
                          cwd=cwd, timeout=60)


def test_usage_errors_exit_with_status_2():
    r = fill()
    assert (r.returncode, r.stdout) == (2, b"You must give a template filename\n")
    r = fill("-", "x")
    assert (r.returncode, r.stdout) == (2, b"Bad argument: 'x'\n")
    r = fill("--help")
    assert r.returncode == 0 and b"Use py:arg=value to set a Python value" in r.stdout


def test_assignments_and_stdin():
    r = fill("-", "a=b=c", "n=5", "py:m=5", "py:p=sys.platform",
             stdin="{{a}}|{{repr(n)}}|{{repr(m)}}|{{p}}".encode())
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("b=c|'5'|5|%s" % sys.platform).encode()


def test_stdin_name_in_errors():
    r = fill("-", stdin=b"{{nope}}")
    assert r.returncode == 1 and b"in file <stdin>" in r.stderr


def test_env_and_overrides():
    r = fill("--env", "-", "QUILLET_B=arg", stdin=b"{{QUILLET_A}} {{QUILLET_B}}",
             env_extra={"QUILLET_A": "from env", "QUILLET_B": "env"})
    assert (r.returncode, r.stdout) == (0, b"from env arg")


def test_output_file_holds_the_exact_bytes(tmp_path):
    template = tmp_path / "page.txt"
    template.write_bytes("é {{v}} ✓\n".encode("utf8"))
    out = tmp_path / "out.txt"
    r = fill(str(template), "v=ü", "-o", str(out))
    assert (r.returncode, r.stdout) == (0, b"")
    assert out.read_bytes() == "é ü ✓\n".encode("utf8")
    r = fill(str(template), "v=ü")
    assert r.stdout == "é ü ✓\n".encode("utf8")


def test_inheritance_needs_a_loader(tmp_path):
    # the command builds its template without get_template, so an inherit statement is refused
    (tmp_path / "base.txt").write_bytes(b"[{{self.body}}]")
    (tmp_path / "page.txt").write_bytes("{{inherit 'base.txt'}}ö".encode("utf8"))
    r = fill(str(tmp_path / "page.txt"))
    assert r.returncode == 1 and r.stdout == b""
    assert b"You cannot use inheritance without passing in get_template in " in r.stderr


@pytest.mark.parametrize("template", ["{{nope}}", "{{if x}}", "{{'\\udc80'}}"])
def test_failures_leave_an_existing_output_file_untouched(tmp_path, template):
    (tmp_path / "page.txt").write_text(template)
    out = tmp_path / "out.txt"
    out.write_bytes(b"keep me")
    r = fill(str(tmp_path / "page.txt"), "-o", str(out))
    assert r.returncode != 0 and out.read_bytes() == b"keep me"


def test_missing_template_file(tmp_path):
    r = fill(str(tmp_path / "missing.txt"))
    assert r.returncode == 1 and b"FileNotFoundError" in r.stderr


def test_fill_command_takes_an_argument_list(capsys, tmp_path):
    (tmp_path / "t.txt").write_text("{{x}}!")
    q.fill_command([str(tmp_path / "t.txt"), "x=1"])
    assert capsys.readouterr().out == "1!"
    with pytest.raises(SystemExit) as info:
        q.fill_command([])
    assert info.value.code == 2


def test_usage_text():
    assert q._fill_command_usage == ("%prog [OPTIONS] TEMPLATE arg=value\n\n"
                                     "Use py:arg=value to set a Python value; otherwise all values are\nstrings.\n")
