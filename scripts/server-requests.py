"""The Wine server requests of a program's main thread from its start to input idle, read
from the trace of a fresh server (wineserver -f -d2): the first thread of the trace's
first process, up to its first get_message that finds the queue empty, where Wine marks
the process idle for WaitForInputIdle.
    server-requests.py TRACE             prints the count and each request's count (JSON),
                                          or nothing before idle
    server-requests.py --row NAME GOAL-PERCENT PROGRAM.json... -- FLOOR.json...
                                          prints the benchmark's row"""

import collections
import json
import re
import statistics
import sys

REQUEST = re.compile(r"^([0-9a-f]{4}): ([a-z_0-9]+)\((?!\) = )")


def requests_to_idle(lines):
    main = None
    names = collections.Counter()
    for line in lines:
        match = REQUEST.match(line)
        if main is None:
            if match and match.group(2) == "init_first_thread":
                main = match.group(1)
            else:
                continue
        if match and match.group(1) == main:
            names[match.group(2)] += 1
        elif line.startswith(f"{main}: get_message() = PENDING"):
            return names
    return None


def row(name, goal_percent, programs, floors):
    program = statistics.median(sum(run.values()) for run in programs)
    floor = statistics.median(sum(run.values()) for run in floors)
    limit = floor * (1 + goal_percent / 100)
    # The requests whose counts differ, in the runs nearest the medians.
    near = lambda runs, middle: min(runs, key=lambda run: abs(sum(run.values()) - middle))  # noqa: E731
    a, b = near(programs, program), near(floors, floor)
    differ = sorted(((a[n] - b[n], n) for n in set(a) | set(b) if a[n] != b[n]), key=lambda d: (-abs(d[0]), d[1]))
    spread = lambda runs: f"{min(sum(r.values()) for r in runs)}..{max(sum(r.values()) for r in runs)}"  # noqa: E731
    print(f"{name:<44} {program:9.0f} | {floor:9.0f} requests    | {program / floor:6.3f} "
          f"[{spread(programs)} | {spread(floors)}] ({len(programs)}+{len(floors)} runs)"
          f"  goal <= floor's + {goal_percent:g} %: {'met' if program <= limit else 'worse'}")
    print(f"{'  requests that differ (program - floor)':<44} " +
          (", ".join(f"{n} {d:+d}" for d, n in differ) if differ else "none"))


if __name__ == "__main__":
    if sys.argv[1] == "--row":
        split = sys.argv.index("--")
        load = lambda paths: [collections.Counter(json.load(open(p))) for p in paths]  # noqa: E731
        row(sys.argv[2], float(sys.argv[3]), load(sys.argv[4:split]), load(sys.argv[split + 1:]))
    else:
        with open(sys.argv[1], errors="replace") as trace:
            names = requests_to_idle(trace)
        if names is not None:
            print(json.dumps(names))
