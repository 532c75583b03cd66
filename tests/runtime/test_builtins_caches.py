"""The builtins each module caches at load, in order: a missing one fails the
import with NameError, raised by the module's own exec step."""

import pytest

# (module, the builtins its exec step looks up, in order)
BUILTINS = [
    ("Tarnis.Compiler.Glossal", ["property", "map"]),
    ("Tarnis.Ropewalk", ["all"]),
    ("Tarnis.Pressel", ["print"]),
    ("Tarnis.Kitbag", ["open", "print"]),
    ("Tarnis.Compiler.Code",
     ["staticmethod", "vars", "enumerate", "super", "zip", "map", "max", "reversed", "property"]),
    ("Tarnis.Quillet._quillet", ["open", "id", "zip", "eval", "enumerate", "print"]),
    ("Tarnis.Varnol.Transitions", ["print"]),
    ("Tarnis.Varnol.Machines", ["id", "map"]),
    ("Tarnis.Varnol.Detra", ["id"]),
    ("Tarnis.Varnol.Scanners", ["print"]),
    ("Tarnis.Compiler.Scanning", ["zip", "id"]),
    ("Tarnis.Compiler.Visitor", ["super", "print", "enumerate"]),
    ("Tarnis.Compiler.Riverine", ["super", "print", "min", "max", "reversed", "open", "enumerate"]),
    ("Tarnis.Compiler.Merrow", ["super", "sum", "enumerate", "zip"]),
    ("harrow._harrowlink", ["object", "print", "enumerate"]),
    ("harrow._harrow", ["enumerate", "print"]),
]

# Runs the module's create and exec steps straight from its file (the import
# system itself needs some of these builtins, e.g. super for its module locks)
# with the names from names[i] on removed, and reports the first missing name
# the exec step complains about; then, with every name back, imports it.
CHILD = """
import builtins, glob, importlib.util, os, sys, traceback
package, _, short = {module!r}.rpartition(".")
where = importlib.util.find_spec(package).submodule_search_locations
path = [p for d in where for p in glob.glob(os.path.join(d, short + ".*.so"))][0]
spec = importlib.util.spec_from_file_location({module!r}, path)
names = {names!r}
saved = {{n: getattr(builtins, n) for n in names}}
write = sys.stdout.write
for i in range(len(names)):
    for n in names[i:]:
        delattr(builtins, n)
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
        write("imported\\n")
    except NameError as e:
        write("%s | %s\\n" % (e, traceback.extract_tb(e.__traceback__)[-1].name))
    finally:
        for n in names:
            setattr(builtins, n, saved[n])
    sys.modules.pop({module!r}, None)
importlib.import_module({module!r})
write("imported\\n")
"""


@pytest.mark.parametrize("module, names", BUILTINS, ids=[b[0] for b in BUILTINS])
def test_missing_builtin_fails_the_import_in_list_order(python_child, module, names):
    proc = python_child(CHILD.format(module=module, names=names))
    expected = ["name '%s' is not defined | init %s" % (n, module) for n in names] + ["imported"]
    assert proc.stdout.splitlines() == expected
