"""Peak memory of a measured step, each measurement in a process of its own.

A process's peak resident size only grows, so a benchmark that measured several sizes in
one process would show the largest so far.  In the measuring process, `Peak.reset` marks
the resident size once the input is built and resets the kernel's high-water mark;
`Peak.mb` is then the peak the step reached above the mark.  `report` prints a case's
figures for the parent.  `in_own_process` runs the benchmark script again with
`--measure CASE` under an address-space cap (the machine is shared: a case that outgrows
the cap fails with MemoryError in its own process, instead of the kernel killing whatever
is largest) and returns what the child reported, or None.
"""

import json
import os
import re
import resource
import subprocess
import sys

# The address-space cap of a measuring process, in MB (BENCH_MEMORY_CAP_MB overrides it).
CAP_MB = int(os.environ.get("BENCH_MEMORY_CAP_MB", "6000"))
MARK = "measured: "


def _status_kb(field):
    with open("/proc/self/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+)", f.read(), re.M).group(1))


class Peak:
    def __init__(self):
        self.base = 0

    def reset(self):
        self.base = _status_kb("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:  # the high-water mark back to the present resident size
            f.write("5")

    def mb(self):
        return max(0, _status_kb("VmHWM") - self.base) / 1024


def report(figures):
    print(MARK + json.dumps(figures), flush=True)


def _cap():
    limit = CAP_MB * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def in_own_process(script, case):
    """The figures `report` printed in `script --measure case`, run under the cap; None when it failed."""
    done = subprocess.run([sys.executable, str(script), "--measure", case], capture_output=True, text=True,
                          preexec_fn=_cap)
    for line in done.stdout.splitlines():
        if line.startswith(MARK):
            return json.loads(line[len(MARK):])
    return None


def mb(figures, key="peak_mb"):
    return f"{figures[key]:.0f}" if figures else "-"


def growth(now, before, key):
    """How `key` grew from one size's figures to the next's, or nothing when either is missing."""
    return f"{now[key] / before[key]:.2f}" if now and before and before[key] > 0 else ""
