# Shared helpers for the location-table tests: the oracle on the import path.
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
