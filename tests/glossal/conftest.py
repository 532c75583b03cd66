# Shared helpers for the Glossal tests: the pure-Python reference on the import path.
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
