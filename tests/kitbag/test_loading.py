# Kitbag at load: public and private names, binding order, load-time defaults, -O and re-initialisation.
from Tarnis import Kitbag as K

PUBLIC = ["_TryFinallyGeneratorContextManager", "PACKAGE_FILES", "_build_cache_name", "_CACHE_NAME_PATTERN",
          "modification_time", "GENERATED_BY_MARKER", "GENERATED_BY_MARKER_BYTES", "try_finally_contextmanager",
          "clear_function_caches", "cached_function", "_find_cache_attributes", "clear_method_caches",
          "cached_method", "replace_suffix", "open_new_file", "castrate_file", "is_tarnis_generated_file",
          "file_generated_by_this_tarnis", "file_newer_than", "copy_file_to_dir_if_newer", "find_root_package_dir",
          "check_package_dir", "contains_init", "is_package_dir", "path_exists", "find_versioned_file",
          "decode_filename", "detect_opened_file_encoding", "skip_bom", "open_source_file", "open_source_from_loader",
          "str_to_number", "strip_py2_long_suffix", "long_literal", "captured_fd", "get_encoding_candidates",
          "prepare_captured", "print_captured", "print_bytes", "OrderedSet", "set_dedup", "add_metaclass",
          "raise_error_if_module_name_forbidden", "build_hex_version", "print_version", "write_depfile",
          "normalise_float_repr"]


NAMES_CHILD = """
from Tarnis import Kitbag as K
print(repr([k for k in vars(K) if not (k.startswith("__") and k.endswith("__"))]))
print(repr([k for k in ("os", "sys", "re", "io", "glob", "shutil", "tempfile", "cache", "wraps", "lru_cache",
                        "_registered_function_caches", "_versioned_file_findall", "_non_comment_line_match",
                        "_coding_declaration_search", "__version__") if k in vars(K)]))
"""


def test_names_in_binding_order(python_child):
    names, stray = python_child(NAMES_CHILD).stdout.splitlines()
    assert eval(names) == PUBLIC
    assert eval(stray) == []
    assert K.__doc__ == "\nTarnis -- Things that don't belong anywhere else in particular\n"


NO_FUNCTOOLS_CACHE_CHILD = """
import functools
del functools.cache
from Tarnis import Kitbag as K
assert K.lru_cache is functools.lru_cache
calls = []
f = K.cached_function(lambda x: calls.append(x) or x)
f(1); f(1)
print(calls, type(f).__name__)
"""


def test_lru_cache_where_functools_has_no_cache(python_child):
    assert python_child(NO_FUNCTOOLS_CACHE_CHILD).stdout == "[1] _lru_cache_wrapper\n"


def test_constants():
    import os
    import re
    assert K.PACKAGE_FILES == ("__init__.py", "__init__.pyc", "__init__.ovx", "__init__.ovd")
    assert K._build_cache_name("f") == "__f_cache"
    assert K._CACHE_NAME_PATTERN.pattern == "^__(.+)_cache$" and isinstance(K._CACHE_NAME_PATTERN, re.Pattern)
    assert K.modification_time is os.path.getmtime
    for f in (K.find_root_package_dir, K.check_package_dir, K.contains_init, K.path_exists, K.find_versioned_file):
        assert f.uncached.__module__ == "Tarnis.Kitbag"
    assert K.captured_fd.__name__ == "captured_fd" and K.captured_fd.__wrapped__.__name__ == "captured_fd"
    assert K.skip_bom.__doc__.startswith("\n    Read past a BOM")


OPTIMISED_CHILD = """
from Tarnis import Kitbag as K
print(K.find_versioned_file("/nonexistent", "lib", "ovd"))
"""


def test_assertions_follow_debug_flag(python_child):
    assert python_child(OPTIMISED_CHILD, "-O").stdout == "None\n"
    proc = python_child(OPTIMISED_CHILD, check=False)
    assert proc.returncode != 0 and "AssertionError" in proc.stderr


REINIT_CHILD = """
import importlib.util, sys
from Tarnis import Kitbag
spec = importlib.util.find_spec("Tarnis.Kitbag")
again = importlib.util.module_from_spec(spec)
print(again is Kitbag)
"""


def test_loaded_once_per_process(python_child):
    assert python_child(REINIT_CHILD).stdout == "True\n"
