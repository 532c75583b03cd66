"""The utility-file format and its section parser in plain Python.

A utility file holds named sections::

    ////////////// Name.kind //////////////
    //@requires: Other
    code lines

Titles are 5 to 30 comment characters ("#" in .ovx/.py/.ovd/.ovi files, "/" elsewhere)
around a dotted name; tag lines are comment characters followed by "@".  `parse` turns the
lines of one file into the utility table {name: [proto, impl, {kind or tag: text or set}]}
with the same texts, tag sets and error messages as `UtilityCodeBase.load_utilities_from_file`.
Tests and benchmarks check the compiled parser and the shipped utility files against it.
"""

import os
import re
import string
from collections import defaultdict

ACCEPTED_TAGS = ("requires", "substitute", "proto_block", "init_block")
HASH_EXTENSIONS = (".ovx", ".py", ".ovd", ".ovi")

_tag_value = re.compile(r"\S+(\{[^\}]*\})?$").match
match_section_title = re.compile(
    r"(.+)[.](proto(?:[.]\S+)?|impl|init|cleanup|module_state_decls"
    r"|module_state_traverse|module_state_clear|export)$"
).match


def comment_char_and_cleaners(path):
    """(comment character, comment remover, trailing cleaner) chosen by the extension."""
    if os.path.splitext(path)[1] in HASH_EXTENSIONS:
        remove_comments = re.compile(r"^\s*#(?!\s*tarnis\s*:).*").sub
        return "#", lambda line: remove_comments("", line), str.rstrip
    remove_comments = re.compile(r"^\s*//.*|/\*[^*]*\*/").sub
    strip_trailing = re.compile(r"\s+(\\?)$").sub
    return "/", lambda line: remove_comments("", line), lambda line: strip_trailing(r"\1", line)


def special_comment_matcher(comment_char):
    c = re.escape(comment_char)
    return re.compile(
        r"^%(C)s{5,30}  \s*  (?P<name> (?:\w|\.)+ )  \s*  %(C)s{5,30} |^%(C)s+  @(?P<tag> .+)"
        % {"C": c},
        re.VERBOSE,
    ).match


def add_section(utility, name, kind, lines, begin_lineno, tags=None, naming=None):
    """Store one finished section into its entry (None: lines before the first title)."""
    if utility is None:
        return
    code = "\n".join(lines)
    if tags and "substitute" in tags and "naming" in tags["substitute"]:
        try:
            new_code = string.Template(code).substitute(naming if naming is not None else {})
        except (KeyError, ValueError) as e:
            raise RuntimeError(
                f"Error parsing templated utility code '{name}.{kind}' at line {begin_lineno}: {e}"
            ) from e
        if new_code == code:
            raise RuntimeError(
                "Found useless 'substitute: naming' declaration without replacements. "
                f"({name}.{kind}:{begin_lineno})"
            )
        code = new_code
    code = "\n" * begin_lineno + code
    if kind == "proto":
        utility[0] = code
    elif kind == "impl":
        utility[1] = code
    else:
        utility[2][kind] = code
    if tags:
        all_tags = utility[2]
        for tag, values in tags.items():
            all_tags.setdefault(tag, set()).update(values)


def parse(path, lines, naming=None):
    """The utility table of `lines` (the file `path`'s lines); `naming` maps the names
    that "substitute: naming" sections may use."""
    comment_char, remove_comments, strip_trailing = comment_char_and_cleaners(path)
    match_special = special_comment_matcher(comment_char)
    utilities = defaultdict(lambda: [None, None, {}])
    section_lines = []
    tags = defaultdict(set)
    utility = name = kind = None
    begin_lineno = 0

    for lineno, line in enumerate(lines):
        m = match_special(line)
        if m is None:
            section_lines.append(strip_trailing(remove_comments(line)))
        elif m.group("name"):
            add_section(utility, name, kind, section_lines, begin_lineno, tags, naming)
            begin_lineno = lineno + 1
            del section_lines[:]
            tags.clear()
            name = m.group("name")
            title = match_section_title(name)
            if title:
                name, kind = title.groups()
            else:
                kind = "impl"
            utility = utilities[name]
        else:
            tag = m.group("tag")
            if ":" not in tag:
                raise RuntimeError(f"Found invalid tag '{tag}' in utility section {name}.{kind}")
            tag_name, _, value = tag.partition(":")
            tag_name = tag_name.rstrip()
            if tag_name == "feature":
                continue
            if tag_name not in ACCEPTED_TAGS:
                raise RuntimeError(
                    f"Found unknown tag name '{tag_name}' in utility section {name}.{kind}"
                )
            value = value.strip()
            if not _tag_value(value):
                raise RuntimeError(
                    f"Found invalid tag value '{value}' in utility section {name}.{kind}"
                )
            tags[tag_name].add(value)
            section_lines.append("")

    if utility is None:
        raise ValueError("Empty utility code file")
    add_section(utility, name, kind, section_lines, begin_lineno, tags, naming)
    return dict(utilities)


def parse_file(path, naming=None):
    """`parse` over a file on disk, read as the default hook reads it (UTF-8, lines kept)."""
    with open(path, encoding="utf-8-sig", newline=None) as f:
        return parse(os.path.basename(path), f.readlines(), naming)
