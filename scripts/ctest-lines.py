"""Reads CTest's output and prints it short: a line a test (its result, time and name),
a failure's output in full, and the total with the time. ctest-lines.py PRESET"""

import re
import sys

preset = sys.argv[1]
result = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.+?) \.+\s*(.*?)\s+([\d.]+) sec$")
total = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)")
ran = False
for line in sys.stdin:
    line = line.rstrip("\n")
    if re.match(r"^\s*Start\s+\d+: ", line) or line.startswith("Test project") or not line.strip():
        continue
    if match := result.match(line):
        ran = True
        name, status, seconds = match.groups()
        status = status.strip("*") or "Passed"
        print(f"{preset}  {status:<8} {float(seconds):6.1f} s  {name}", flush=True)
    elif line.startswith("No tests were found"):
        pass  # said below
    elif match := total.match(line):
        failed, count = match.groups()
        print(f"{preset}  {count} tests, {'all passed' if failed == '0' else failed + ' FAILED'}", end="", flush=True)
    elif line.startswith("Total Test time (real)"):
        print(f" in {float(line.split('=')[1].split()[0]):.0f} s", flush=True)
    else:
        print(f"{preset}  {line}", flush=True)
if not ran:
    print(f"{preset}  no test matches", flush=True)
