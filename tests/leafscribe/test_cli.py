"""leafscribe's command line: options, usage, checks and exit codes."""
import re

import pytest

OPTION_NAMES = ["-f", "-l", "-r", "-x", "-y", "-W", "-H", "-layout", "-fixed", "-raw",
                "-remove-hyphens", "-nodiag", "-htmlmeta", "-tsv", "-enc", "-listenc", "-eol",
                "-nopgbrk", "-urls", "-bbox", "-bbox-layout", "-cropbox", "-colspacing", "-opw",
                "-upw", "-q", "-v", "-h", "-help", "--help", "-?"]


class TestUsage:
    def test_no_arguments_prints_version_and_usage(self, leafscribe):
        r = leafscribe()
        assert r.returncode == 99
        lines = r.stderr.splitlines()
        assert re.match(r"leafscribe version \S+$", lines[0])
        assert lines[1] == "Usage: leafscribe [options] <PDF-file> [<text-file>]"
        assert [l.split()[0] for l in lines[2:]] == OPTION_NAMES

    def test_usage_columns_line_up(self, leafscribe):
        lines = leafscribe("-h").stderr.splitlines()[2:]
        assert len(lines) == 31
        assert {l.index(":") for l in lines} == {26}
        assert lines[0] == "  -f <int>                : first page to convert"
        assert lines[2].startswith("  -r <fp>                 : ")
        assert lines[10].startswith("  -remove-hyphens <string>: ")
        assert lines[7] == "  -layout                 : maintain original physical layout"

    @pytest.mark.parametrize("flag", ["-h", "-help", "--help", "-?"])
    def test_help_exits_zero(self, leafscribe, flag):
        r = leafscribe(flag)
        assert r.returncode == 0
        assert "Usage: leafscribe" in r.stderr
        assert r.stderr.count("print usage information") == 4

    def test_version_only(self, leafscribe):
        r = leafscribe("-v")
        assert r.returncode == 0
        assert re.fullmatch(r"leafscribe version \S+\n", r.stderr)

    def test_too_many_arguments(self, leafscribe, ground_pdf, tmp_path):
        r = leafscribe(ground_pdf[0], tmp_path / "a.txt", tmp_path / "b.txt")
        assert r.returncode == 99
        assert "Usage:" in r.stderr

    def test_unknown_option_counts_as_argument(self, leafscribe, ground_pdf, tmp_path):
        r = leafscribe("-layuot", ground_pdf[0], tmp_path / "out.txt")
        assert r.returncode == 99

    def test_listenc(self, leafscribe, ground_pdf):
        for args in (["-listenc"], ["-listenc", ground_pdf[0]]):
            r = leafscribe(*args)
            assert r.returncode == 0
            lines = r.text.splitlines()
            assert lines[0] == "Available encodings are:"
            assert lines[1:] == sorted(lines[1:])
            assert {"UTF-8", "Latin1", "ASCII7"} <= set(lines[1:])


class TestParsing:
    def test_plus_sign_and_double_dash(self, leafscribe, ground_pdf, tmp_path):
        out = tmp_path / "o.txt"
        assert leafscribe("-f", "+1", "-l", "+1", ground_pdf[0], out).returncode == 0
        # After "--" an option name is a positional argument.
        r = leafscribe("--", "-layout", ground_pdf[0])
        assert r.returncode == 1  # "-layout" is taken as the document name

    def test_value_with_trailing_letter_fails(self, leafscribe, ground_pdf):
        r = leafscribe("-f", "3x", ground_pdf[0])
        assert r.returncode == 99
        assert "Usage:" in r.stderr

    def test_option_missing_its_value(self, leafscribe, ground_pdf):
        assert leafscribe(ground_pdf[0], "-f").returncode == 99

    def test_value_starting_with_dash_is_a_value(self, leafscribe, ground_pdf, tmp_path):
        # "-enc -layout" names an encoding "-layout", which does not exist.
        r = leafscribe("-enc", "-layout", ground_pdf[0], tmp_path / "o.txt")
        assert r.returncode == 99
        assert "Couldn't get text encoding" in r.stderr

    @pytest.mark.parametrize("value", ["2147483648", "-2147483649", "99999999999999999999"])
    def test_integer_out_of_range_is_refused(self, leafscribe, ground_pdf, tmp_path, value):
        r = leafscribe("-f", value, ground_pdf[0], tmp_path / "o.txt")
        assert r.returncode == 99
        assert "out of range" in r.stderr
        assert not (tmp_path / "o.txt").exists()

    def test_integer_limits_are_accepted(self, leafscribe, ground_pdf, tmp_path):
        r = leafscribe("-f", "-2147483648", "-l", "2147483647", ground_pdf[0], tmp_path / "o.txt")
        assert r.returncode == 0

    def test_real_forms(self, leafscribe, ground_pdf, tmp_path):
        out = tmp_path / "o.txt"
        for value in ["1e2", "72.", ".5e1", "+72"]:
            assert leafscribe("-r", value, ground_pdf[0], out).returncode == 0, value
        for value in ["1e", "1.2.3", ".e5", "abc"]:
            assert leafscribe("-r", value, ground_pdf[0], out).returncode == 99, value

    def test_password_longer_than_field_is_refused(self, leafscribe, ground_pdf, tmp_path):
        r = leafscribe("-upw", "x" * 128, ground_pdf[0], tmp_path / "o.txt")
        assert r.returncode == 99
        assert "-upw is longer than 127 bytes" in r.stderr


class TestChecks:
    @pytest.mark.parametrize("value", ["0", "-1", "10.5", "1e3"])
    def test_bogus_colspacing(self, leafscribe, ground_pdf, value):
        r = leafscribe("-colspacing", value, "-h", ground_pdf[0])
        assert r.returncode == 99
        assert "Bogus value provided for -colspacing" in r.stderr

    @pytest.mark.parametrize("mode", ["-htmlmeta", "-bbox", "-bbox-layout", "-tsv"])
    def test_urls_only_in_plain_mode(self, leafscribe, ground_pdf, mode):
        r = leafscribe("-urls", mode, ground_pdf[0])
        assert r.returncode == 99
        assert "'-urls' is only supported in plain text mode" in r.stderr

    def test_bad_eol_goes_on(self, leafscribe, ground_pdf, tmp_path):
        r = leafscribe("-eol", "amiga", ground_pdf[0], tmp_path / "o.txt")
        assert r.returncode == 0
        assert "Bad '-eol' value on command line" in r.stderr
        assert b"\r\n" in (tmp_path / "o.txt").read_bytes()

    def test_bad_hyphen_mode(self, leafscribe, ground_pdf, tmp_path):
        r = leafscribe("-remove-hyphens", "some", ground_pdf[0], tmp_path / "o.txt")
        assert r.returncode == 99
        assert "Invalid '-remove-hyphens' value" in r.stderr

    def test_wrong_page_range(self, leafscribe, ground_pdf, tmp_path):
        r = leafscribe("-f", "3", "-l", "2", ground_pdf[0], tmp_path / "o.txt")
        assert r.returncode == 99
        assert ("Wrong page range given: the first page (3) can not be after the last page (1)."
                in r.stderr)

    def test_document_without_pages(self, leafscribe, handmade, tmp_path):
        pdf = handmade(pages=())
        r = leafscribe(pdf, tmp_path / "o.txt")
        assert r.returncode == 99
        assert "the first page (1) can not be after the last page (0)" in r.stderr

    def test_missing_document(self, leafscribe, tmp_path):
        r = leafscribe(tmp_path / "nope.pdf", tmp_path / "o.txt")
        assert r.returncode == 1
        assert not (tmp_path / "o.txt").exists()

    def test_quiet(self, leafscribe, tmp_path):
        r = leafscribe("-q", tmp_path / "nope.pdf")
        assert r.returncode == 1
        assert r.stderr == ""

    def test_stdin_needs_output_name(self, leafscribe, ground_pdf):
        r = leafscribe("-", input=ground_pdf[0].read_bytes())
        assert r.returncode == 99
        assert "You have to provide an output filename when reading from stdin." in r.stderr

    def test_stdin_to_stdout(self, leafscribe, ground_pdf):
        r = leafscribe("-", "-", input=ground_pdf[0].read_bytes())
        assert r.returncode == 0
        assert "Ground truth words" in r.text


class TestOutputNames:
    @pytest.mark.parametrize("name,flags,expected", [
        ("doc.pdf", [], "doc.txt"),
        ("doc.PDF", [], "doc.txt"),
        ("doc.Pdf", [], "doc.Pdf.txt"),
        ("doc.pdf", ["-htmlmeta"], "doc.html"),
        ("doc.pdf", ["-bbox-layout"], "doc.html"),
        ("pdf", [], "pdf.txt"),
    ])
    def test_derived_name(self, leafscribe, ground_pdf, tmp_path, name, flags, expected):
        src = tmp_path / name
        src.write_bytes(ground_pdf[0].read_bytes())
        r = leafscribe(*flags, name, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / expected).exists()

    def test_second_argument_used_unchanged(self, leafscribe, ground_pdf, tmp_path):
        assert leafscribe("-htmlmeta", ground_pdf[0], tmp_path / "result").returncode == 0
        assert (tmp_path / "result").exists()

    @pytest.mark.parametrize("flags", [[], ["-htmlmeta"], ["-tsv"], ["-bbox"]])
    def test_output_equal_to_input_is_refused(self, leafscribe, ground_pdf, tmp_path, flags):
        doc = tmp_path / "same.pdf"
        data = ground_pdf[0].read_bytes()
        doc.write_bytes(data)
        (tmp_path / "link.pdf").symlink_to(doc)
        for target in (doc, tmp_path / "link.pdf", tmp_path / "." / "same.pdf"):
            r = leafscribe(*flags, doc, target)
            assert r.returncode == 99
            assert "is the document itself" in r.stderr
            assert doc.read_bytes() == data

    @pytest.mark.parametrize("flags", [[], ["-htmlmeta"], ["-bbox"], ["-bbox-layout"], ["-tsv"],
                                       ["-htmlmeta", "-tsv"]])
    def test_uncreatable_output(self, leafscribe, ground_pdf, tmp_path, flags):
        r = leafscribe(*flags, ground_pdf[0], tmp_path / "no" / "such" / "dir.txt")
        assert r.returncode == 2
        assert "Couldn't open text file" in r.stderr

    @pytest.mark.parametrize("flags", [[], ["-htmlmeta"], ["-bbox"], ["-bbox-layout"], ["-tsv"],
                                       ["-layout"]])
    def test_full_disk_is_an_error(self, leafscribe, groff_2col, flags):
        r = leafscribe(*flags, groff_2col, "/dev/full")
        assert r.returncode == 2, r.stderr
        assert "Couldn't write text file '/dev/full'" in r.stderr

    def test_full_disk_on_stdout(self, leafscribe, groff_2col):
        import subprocess
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([leafscribe.exe, str(groff_2col), "-"], stdout=full,
                                  stderr=subprocess.PIPE)
        assert proc.returncode == 2
        assert b"Couldn't write" in proc.stderr
