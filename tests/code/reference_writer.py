"""A pure-Python writer with the same output rules as CCodeWriter, over io.StringIO.

It serves as the model in the property tests and as the peer in the benchmark:
the same text, the same marker records, the same markers and #line directives.
"""

import io

NO_MARKER = (None, 0)
ARROW = "             # <<<<<<<<<<<<<<"


def c_string_body(text):
    text = str(text)
    out = []
    i = 0
    while i < len(text):
        ch = text[i]
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "?" and text[i + 1:i + 2] == "?":  # a pair that could start a trigraph
            out.append("\\077\\077")
            i += 1
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\%03o" % ord(ch))
        else:
            out.append(ch)
        i += 1
    return "".join(out)


def neutral_comment(text):
    return (str(text).replace("*/", "*[inserted by tarnis to avoid comment closer]/")
            .replace("/*", "/[inserted by tarnis to avoid comment start]*"))


class Rope:
    def __init__(self):
        self.children = []
        self.stream = io.StringIO()
        self.write = self.stream.write
        self.markers = []

    def commit(self):
        if self.stream.tell():
            child = Rope()
            child.stream, child.write, child.markers = self.stream, self.write, self.markers
            self.children.append(child)
            self.markers = []
            self.stream = io.StringIO()
            self.write = self.stream.write

    def insertion_point(self):
        self.commit()
        child = Rope()
        self.children.append(child)
        return child

    def insert(self, other):
        self.commit()
        self.children.append(other)

    def _collect(self, pieces, markers):
        for child in self.children:
            child._collect(pieces, markers)
        pieces.append(self.stream.getvalue())
        markers.extend(self.markers)

    def getvalue(self):
        pieces = []
        self._collect(pieces, [])
        return "".join(pieces)

    def allmarkers(self):
        markers = []
        self._collect([], markers)
        return markers


class Config:
    def __init__(self, emit_linenums=True, emit_code_comments=True):
        self.emit_linenums = emit_linenums
        self.emit_code_comments = emit_code_comments


class RefWriter:
    def __init__(self, globalstate, buffer=None, create_from=None, copy_formatting=False):
        self.buffer = buffer if buffer is not None else Rope()
        self.globalstate = globalstate
        self.code_config = globalstate.code_config
        self.last_pos = self.last_marked_pos = None
        self.level, self.bol = 0, 1
        if create_from is not None:
            if copy_formatting:
                self.level, self.bol = create_from.level, create_from.bol
            self.last_pos, self.last_marked_pos = create_from.last_pos, create_from.last_marked_pos

    def insertion_point(self):
        return RefWriter(self.globalstate, self.buffer.insertion_point(), self, True)

    def new_writer(self):
        return RefWriter(self.globalstate, None, self)

    def insert(self, other):
        self.buffer.insert(other.buffer)

    def getvalue(self):
        return self.buffer.getvalue()

    def write(self, s):
        if "\n" in s:
            self._write_lines(s)
        else:
            self.buffer.write(s)

    def _write_lines(self, s):
        record = self.last_marked_pos[:2] if self.last_marked_pos else NO_MARKER
        self.buffer.markers.extend([record] * s.count("\n"))
        self.buffer.write(s)

    def indent(self):
        self.buffer.write("  " * self.level)

    def put_safe(self, code):
        self.write(code)
        self.bol = 0

    def put(self, code):
        fix_indent = False
        dl = code.count("{") if "{" in code else 0
        if "}" in code:
            dl -= code.count("}")
            if dl < 0:
                self.level += dl
            elif dl == 0 and code[0] == "}":
                fix_indent = True
                self.level -= 1
        if self.bol:
            self.indent()
        self.write(code)
        self.bol = 0
        if dl > 0:
            self.level += dl
        elif fix_indent:
            self.level += 1

    def putln(self, code="", safe=False):
        if self.last_pos and self.bol:
            self.emit_marker()
        if self.code_config.emit_linenums and self.last_marked_pos:
            source_desc, line, _ = self.last_marked_pos
            self._write_lines('\n#line %d "%s"\n' % (line, c_string_body(source_desc.get_escaped_description())))
        if code:
            if safe:
                self.put_safe(code)
            else:
                self.put(code)
        self._write_lines("\n")
        self.bol = 1

    def begin_block(self):
        self.putln("{")
        self.level += 1

    def end_block(self):
        self.level -= 1
        self.putln("}")

    def mark_pos(self, pos, trace=True):
        if pos is None:
            return
        if self.last_marked_pos and self.last_marked_pos[:2] == pos[:2]:
            return
        self.last_pos = (pos, trace)

    def emit_marker(self):
        pos, trace = self.last_pos
        self.last_marked_pos = pos
        self.last_pos = None
        self._write_lines("\n")
        if self.code_config.emit_code_comments:
            self.indent()
            self._write_lines(self._build_marker(pos))

    def _build_marker(self, pos):
        source_desc, line, col = pos
        contents = self.globalstate.commented_file_contents(source_desc)
        lines = contents[max(0, line - 3):line]
        lines[-1] += ARROW
        lines += contents[line:line + 2]
        return '/* "%s":%d\n%s\n*/\n' % (neutral_comment(source_desc.get_escaped_description()), line,
                                         "\n".join(lines))


class RefTemps:
    """Temporaries of one function: LIFO reuse per kind among names of the same static flag, zombies kept out."""

    def __init__(self, prefix="__ovx_t_"):
        self.prefix = prefix
        self.count = 0
        self.free = {}      # kind -> (reuse list, free set)
        self.kind = {}
        self.static = {}
        self.zombies = set()
        self.allocated = []

    def allocate_temp(self, type, manage_ref, static=False, reusable=True):
        manage_ref = bool(manage_ref) and bool(type.needs_refcounting)
        kind = (type, manage_ref)
        pair = self.free.get(kind)
        if reusable and pair is not None:
            names = pair[0]
            for i in range(len(names) - 1, -1, -1):
                if self.static[names[i]] == bool(static):
                    name = names.pop(i)
                    pair[1].remove(name)
                    self.kind[name] = kind
                    return name
        self.count += 1
        name = "%s%d" % (self.prefix, self.count)
        self.allocated.append((name, type, manage_ref, bool(static)))
        self.static[name] = bool(static)
        if not reusable:
            self.zombies.add(name)
        self.kind[name] = kind
        return name

    def release_temp(self, name):
        kind = self.kind[name]
        pair = self.free.get(kind)
        if pair is None:
            pair = self.free[kind] = ([], set())
        if name in pair[1]:
            raise RuntimeError("Temp %s freed twice!" % name)
        if name not in self.zombies:
            pair[0].append(name)
        pair[1].add(name)

    def in_use(self):
        return [name for name, type, manage_ref, _ in self.allocated
                if name not in self.free.get((type, manage_ref), ((), ()))[1]]
