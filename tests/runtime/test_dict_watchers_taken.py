"""Modules that keep a dict watcher import and work when the interpreter has none left to give."""

TAKE_EVERY_WATCHER = """
import ctypes
callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes, add_watcher.restype = [callback_type], ctypes.c_int
kept = [callback_type(lambda *args: 0)]
taken = []
try:
    while True:
        taken.append(add_watcher(kept[0]))
except RuntimeError:
    pass
assert taken, "the interpreter gave no dict watcher at all"
"""


def test_modules_work_without_a_free_dict_watcher(python_child):
    code = TAKE_EVERY_WATCHER + """
import io
from Tarnis.Varnol import Scanners
from Tarnis.Varnol.Lexicons import Lexicon
from Tarnis.Varnol.Skellarn import Any, AnyBut, Eol, Rep1
from Tarnis.Varnol import Actions
lexicon = Lexicon([(Rep1(AnyBut(" \\n")), "W"), (Rep1(Any(" \\n")), Actions.IGNORE), (Eol, Actions.IGNORE)])
scanner = Scanners.Scanner(lexicon, io.StringIO("ab cd\\nef"), "f")
tokens = [scanner.read() for _ in range(4)]
assert tokens == [("W", "ab"), ("W", "cd"), ("W", "ef"), (None, "")], tokens

from Tarnis.Compiler import Code
Code.read_utilities_hook = lambda path: ["///// Hit /////\\n", "x;\\n"]
first = Code.UtilityCode.load_cached("Hit", "hits.c")
assert Code.UtilityCode.load_cached("Hit", "hits.c") is first

import harrow._harrowlink, harrow._harrow
print("ok")
"""
    assert python_child(code).stdout.strip() == "ok"
