"""Reference code the tests and the benchmarks share: pure-Python models of what the
compiled modules compute, known encodings, and the C++ self-test programs.

`tests/conftest.py` and `bench/run.py` put `tests/` on the import path, so this is
`import reference.pressel` and so on, from any test or benchmark.
"""
