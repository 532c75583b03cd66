"""The main job before leafscribe exists: import every built module and report."""

import importlib
import pathlib
import sys

STAGE = pathlib.Path(__import__("os").environ["TARNIS_BUILD_DIR"]) / "stage"


def built_modules():
    for path in sorted(STAGE.rglob("*.so")):
        rel = path.relative_to(STAGE)
        if rel.parts[0].startswith("_probe"):
            continue
        name = ".".join(rel.parts[:-1] + (rel.name.split(".")[0],))
        yield name


def main():
    failed = 0
    for name in built_modules():
        try:
            module = importlib.import_module(name)
        except Exception as exc:  # report every module, then fail
            failed += 1
            print(f"FAILED  {name}: {type(exc).__name__}: {exc}")
            continue
        public = sorted(n for n in vars(module) if not n.startswith("_"))
        print(f"loaded  {name:36} {len(public):3} public names")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
