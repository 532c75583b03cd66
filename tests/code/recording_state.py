"""The global state the writer tests attach to: the real class, with the directives the outer compiler gives a
module, recording the utility-code requests the writers make.

A request is handed on to the real class once the file's parts exist (initialize_main_c_code); a writer tested
on its own has none for the code to go to.
"""

from Tarnis.Compiler import Code

DIRECTIVES = {"linetrace": False, "profile": False, "unraisable_tracebacks": True, "fast_gil": False,
              "subinterpreters_compatible": "no"}


class RecordingGlobalState(Code.GlobalState):
    def __init__(self, writer, module_node=None, code_config=None, common_utility_include_dir=None):
        super().__init__(writer, module_node, Code.CCodeConfig() if code_config is None else code_config,
                         common_utility_include_dir)
        self.directives = dict(DIRECTIVES)
        self.requests = []

    def use_utility_code(self, utility_code, used_by=None):
        self.requests.append(("use_utility_code", (utility_code,)))
        if "utility_code_def" in self.parts:
            super().use_utility_code(utility_code, used_by)

    def use_entry_utility_code(self, entry):
        self.requests.append(("use_entry_utility_code", (entry,)))
        if "utility_code_def" in self.parts:
            super().use_entry_utility_code(entry)
