"""Figures of the trace export, not a test: `monitor.exe --vcd` on journals of 100,000 and
1,000,000 writes, its time and peak memory (/usr/bin/time -v of the Wine process), and what
sigrok-cli decodes of the larger trace.

    python3 tests/e2e/trace_bench.py [BUILD]     (default build/mingw-i686; run scripts/setup.sh first)
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

root = pathlib.Path(__file__).resolve().parents[2]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build" / "mingw-i686").resolve()
for name, value in {"SONDAREL_EXE": build / "sondarel.exe", "SONDAREL_PROBE": build / "tests/e2e/probe.exe",
                    "SONDAREL_VIRTUAL_PORT": build / "virtualport/inpout32.dll",
                    "SONDAREL_LIBRARY_WITHOUT_OUT32": build / "tests/channel/fake_inp32_only.dll",
                    "SONDAREL_MONITOR": build / "virtualport/monitor.exe",
                    "SONDAREL_PORTCTL": build / "tests/virtualport/portctl.exe",
                    "SONDAREL_WINE_PREFIXES": build / "wine"}.items():
    os.environ.setdefault(name, str(value))
sys.path.insert(0, str(root / "tests" / "e2e"))

import trace_test  # noqa: E402
from harness import MONITOR, start_wine, stop_wine, windows_path  # noqa: E402

make_journal = trace_test.make_journal


def measure(folder, count):
    port = folder / f"port{count}"
    port.mkdir()
    make_journal.write(port / "journal.txt", count, seed=3, gaps=make_journal.DENSE)
    vcd = folder / f"traza{count}.vcd"
    env = trace_test.wine_env(port)
    start_wine(env)
    result = subprocess.run(["/usr/bin/time", "-v", "wine", str(MONITOR), "--vcd", windows_path(vcd)], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    report = result.stderr.decode()
    elapsed = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", report).group(1)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
    journal_size = (port / "journal.txt").stat().st_size
    print(f"{count:>9,} writes, journal {journal_size / 1e6:.1f} MB: exit {result.returncode}, "
          f"{elapsed} (m:ss), peak resident {peak / 1024:.1f} MiB, trace {vcd.stat().st_size / 1e6:.1f} MB", flush=True)
    return port, vcd


def main():
    with tempfile.TemporaryDirectory(prefix="sondarel-trace-bench-") as name:
        folder = pathlib.Path(name)
        for count in (100_000, 1_000_000):
            port, vcd = measure(folder, count)
        started = time.monotonic()
        samples = trace_test.decoded(vcd)
        records = trace_test.journal_records(port / "journal.txt")
        start = records[0][0]
        expected = {}
        for at, value in records:
            expected[at - start] = value
        wrong = sum(1 for at, value in expected.items() if at >= len(samples) or samples[at] != value)
        print(f"sigrok-cli decoded {len(samples):,} samples at 1 kHz ({len(samples) / 1000:.0f} s) in "
              f"{time.monotonic() - started:.0f} s; {len(records):,} records of 0x378 in {len(expected):,} "
              f"milliseconds, {wrong} of them differing; changes per line: "
              + ", ".join(f"D{bit} {sum(1 for a, b in zip(samples, samples[1:]) if (a ^ b) >> bit & 1):,}"
                          for bit in range(8)))
        stop_wine()


if __name__ == "__main__":
    main()
