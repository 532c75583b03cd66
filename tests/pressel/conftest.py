# Shared helpers for the Pressel tests: the reference model on the import path.
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
