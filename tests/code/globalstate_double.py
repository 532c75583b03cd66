"""A test double of the global state: the parts of it that the writer core reads.

It keeps the code configuration, attaches its root writer, breaks comment
delimiters in the commented source lines, numbers source files, and records
every constant request it answers (the answers are plain C names).
"""

COMMENT_CLOSER = "*[inserted by tarnis to avoid comment closer]/"
COMMENT_START = "/[inserted by tarnis to avoid comment start]*"


class Const:
    def __init__(self, cname):
        self.cname = cname


class GlobalStateDouble:
    def __init__(self, writer, module_node=None, code_config=None, common_utility_include_dir=None):
        from Tarnis.Compiler import Code

        self.code_config = code_config if code_config is not None else Code.CCodeConfig()
        self.directives = {"linetrace": False, "profile": False, "unraisable_tracebacks": True, "fast_gil": False,
                           "subinterpreters_compatible": "no"}
        self.common_utility_include_dir = common_utility_include_dir
        self.parts = {}
        self.input_file_contents = {}
        self.filename_table = {}
        self.filename_list = []
        self.requests = []
        self.codeobject_constants = []
        self.rootwriter = writer
        writer.set_global_state(self)

    def __getitem__(self, key):
        return self.parts[key]

    def commented_file_contents(self, source_desc):
        try:
            return self.input_file_contents[source_desc]
        except KeyError:
            pass
        lines = []
        for line in source_desc.get_lines(encoding="ASCII", error_handling="ignore"):
            if "/" in line:
                line = line.replace("*/", COMMENT_CLOSER).replace("/*", COMMENT_START)
            lines.append(" * " + line)
        if not lines:
            lines = [""]
        self.input_file_contents[source_desc] = lines
        return lines

    def lookup_filename(self, source_desc):
        if source_desc not in self.filename_table:
            self.filename_table[source_desc] = len(self.filename_list)
            self.filename_list.append(source_desc)
        return self.filename_table[source_desc]

    def _record(self, name, *args):
        self.requests.append((name, args))

    def get_int_const(self, str_value, longness=False):
        self._record("get_int_const", str_value, longness)
        return Const("__ovx_int_" + str_value)

    def get_float_const(self, str_value, value_code):
        self._record("get_float_const", str_value, value_code)
        return Const("__ovx_float_" + str_value.replace(".", "_"))

    def get_py_string_const(self, text, identifier=None):
        self._record("get_py_string_const", text, identifier)
        return Const(("__ovx_n_" if identifier else "__ovx_s_") + text)

    def get_string_const(self, text):
        self._record("get_string_const", text)
        return Const("__ovx_k_" + text)

    def get_pyunicode_ptr_const(self, text):
        self._record("get_pyunicode_ptr_const", text)
        return "__ovx_ustring_" + text

    def get_py_codeobj_const(self, node):
        self._record("get_py_codeobj_const", node)
        self.codeobject_constants.append(node)
        return "__ovx_codeobjtab[%d]" % self.codeobject_constants.index(node)

    def get_argument_default_const(self, type):
        self._record("get_argument_default_const", type)
        return Const("__ovx_arg_default_%d" % len(self.requests))

    def get_py_const(self, prefix, dedup_key=None):
        self._record("get_py_const", prefix, dedup_key)
        return "__ovx_%s_%d" % (prefix, len(self.requests))

    def use_utility_code(self, utility_code, used_by=None):
        self._record("use_utility_code", utility_code)

    def use_entry_utility_code(self, entry):
        self._record("use_entry_utility_code", entry)

    def get_cached_constants_writer(self, target=None):
        self._record("get_cached_constants_writer", target)
        return self.parts.get("cached_constants")
