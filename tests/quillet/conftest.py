# Shared helpers for the Quillet tests: the pure-Python lexer models on the import path.
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
