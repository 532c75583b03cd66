"""Pressel against zlib level 9 on a real string table: every identifier and
string constant of the interpreter's standard library."""

import ast
import pathlib
import sysconfig
import time
import zlib

from Tarnis.Pressel import pressel_compress


def stdlib_string_table(limit=2_000_000):
    seen = {}
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(root.glob("*.py")):
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Name):
                seen.setdefault(node.id, None)
            elif isinstance(node, ast.Constant) and isinstance(node.value, str):
                seen.setdefault(node.value, None)
        if sum(map(len, seen)) > limit:
            break
    return "".join(seen).encode("utf-8", "surrogatepass")


def best_of(fn, data, runs=3):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        out = fn(data)
        best = min(best, time.perf_counter() - t)
    return best, len(out)


def main():
    for size in (50_000, 500_000, 2_000_000):
        data = stdlib_string_table(size)[:size]
        tp, np_ = best_of(pressel_compress, data)
        tz, nz = best_of(lambda d: zlib.compress(d, 9), data)
        print(f"{len(data):>9} bytes  pressel {np_ / len(data):6.1%} in {tp * 1e3:7.1f} ms   "
              f"zlib-9 {nz / len(data):6.1%} in {tz * 1e3:7.1f} ms   "
              f"size ratio {np_ / nz:5.2f}  time ratio {tp / tz:5.2f}")


if __name__ == "__main__":
    main()
