"""The journal as the monitor shows it over time: exported with `monitor.exe --vcd` and read
back by real viewers (sigrok-cli, GTKWave's vcd2fst), and drawn live in the monitor's diagram."""

import calendar
import datetime
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import unittest

import wine
from harness import (MONITOR, PORTCTL, PREFIXES, VIRTUAL_PORT, Run, WindowTest, poll, start_wine, stop_wine, texts,
                     windows_path, xdotool)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures"))
import make_journal  # noqa: E402

PORTHOLDER = pathlib.Path(os.environ.get("SONDAREL_PORTHOLDER", "portholder.exe"))
NOTEWRITER = pathlib.Path(os.environ.get("SONDAREL_NOTEWRITER", "notewriter.exe"))
TRACE = (0, 200, 0)
GRID = (60, 60, 60)
WRITES = 20000


def wine_env(port_folder):
    return wine.environment(PREFIXES / "p96", VIRTUALPORT_DIR=windows_path(port_folder))


def export_in(env, *arguments, cwd=None):
    """`monitor.exe --vcd ...` with `env` as it is (VIRTUALPORT_DIR any text); its exit code and standard error."""
    start_wine(env)
    result = subprocess.run(["wine", str(MONITOR), "--vcd", *arguments], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=300, cwd=cwd)
    return result.returncode, result.stderr.decode("utf-8", "replace")


def export(port_folder, *arguments, cwd=None):
    """Runs `monitor.exe --vcd ...` on the state in `port_folder`; its exit code and standard error."""
    return export_in(wine_env(port_folder), *arguments, cwd=cwd)


# A record's line as every reader of the journal takes it: the longest is 63 characters, its
# line ending aside (a number padded with zeros past that is no record).
RECORD = re.compile(rb"([0-9]+) ([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})\.([0-9]{3})Z "
                    rb"0x([0-9A-Fa-f]{4}) 0x([0-9A-Fa-f]{2})")
LONGEST_RECORD = 63


def journal_records(path):
    """(milliseconds since the epoch, value) of each 0x378 record of a journal, a last record
    without its line end included, as replay counts it."""
    records = []
    for line in path.read_bytes().split(b"\n"):
        line = line[:-1] if line.endswith(b"\r") else line
        match = RECORD.fullmatch(line)
        if match and len(line) <= LONGEST_RECORD and int(match[1]) > 0 and int(match[4], 16) == 0x378:
            when = calendar.timegm(time.strptime(match[2].decode(), "%Y-%m-%dT%H:%M:%S"))
            records.append((when * 1000 + int(match[3]), int(match[5], 16)))
    return records


def placed(records):
    """Where the export puts each record, in microseconds from the first: at its own time when
    that is later than the write before, else 1 us after it; and how many went 1 us after."""
    times, moved = [], 0
    for at, _ in records:
        own = (at - records[0][0]) * 1000
        if times and own <= times[-1]:
            own = times[-1] + 1
            moved += 1
        times.append(own)
    return times, moved


def changes(records):
    """(microseconds, value) of the first record and of each that changes the register."""
    result = []
    for at, (_, value) in zip(placed(records)[0], records):
        if not result or value != result[-1][1]:
            result.append((at, value))
    return result


def vcd_groups(vcd):
    """(time, D0-D7, WR) at each time of a VCD, read plainly."""
    codes, lines, groups = {}, 0, []
    header, _, body = vcd.read_text("ascii").partition("$enddefinitions $end")
    for fields in (line.split() for line in header.splitlines() if line.startswith("$var")):
        codes[fields[3]] = 8 if fields[4] == "WR" else int(fields[4][1:])
    for token in body.split():
        if token.startswith("#"):
            groups.append([int(token[1:]), lines])
        elif token[0] in "01" and token[1:] in codes:
            bit = codes[token[1:]]
            lines = lines & ~(1 << bit) | int(token[0]) << bit
            groups[-1][1] = lines
    return [(at, lines & 0xFF, lines >> 8) for at, lines in groups]


def vcd_changes(vcd):
    """(time, register) at each time of a VCD that changes it, and its last time, read plainly."""
    groups = vcd_groups(vcd)
    result = []
    for at, value, _ in groups:
        if not result or value != result[-1][1]:
            result.append((at, value))
    return result, groups[-1][0]


def vcd_marks(vcd):
    """The times at which WR changes level, from low before the first write."""
    marks, level = [], 0
    for at, _, wr in vcd_groups(vcd):
        if wr != level:
            marks.append(at)
            level = wr
    return marks


def sigrok_read(vcd):
    """The register's values in order as sigrok-cli reads the file, idle stretches compressed,
    and how many times WR changes level in it, from low before the first write."""
    result = subprocess.run(["sigrok-cli", "-I", "vcd:compress=10", "-i", str(vcd), "-O", "csv"], capture_output=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    values, marks, level, names = [], 0, 0, []
    for line in result.stdout.decode().splitlines():
        if line.startswith("; Channels"):
            names = line.split(": ", 1)[1].split(", ")
        elif line and not line.startswith((";", "META", "logic")):
            bits = dict(zip(names, map(int, line.split(","))))
            value = sum(bits[f"D{i}"] << i for i in range(8))
            if not values or values[-1] != value:
                values.append(value)
            if bits.get("WR", 0) != level:
                marks += 1
                level = bits["WR"]
    return values, marks


def sigrok_values(vcd):
    """The register's values in order as sigrok-cli reads the file, idle stretches compressed."""
    return sigrok_read(vcd)[0]


class TraceExport(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        stop_wine()

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="sondarel-trace-"))
        self.port = self.folder / "port"
        self.port.mkdir()
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.folder)])

    def assertStepsOfJournal(self, vcd, records):
        """The trace has each of the journal's value changes, in order, where the placing rule
        puts them, and a mark of each write on WR, as read plainly and as sigrok-cli reads it."""
        steps, last = vcd_changes(vcd)
        expected = changes(records)
        self.assertEqual(steps, expected)
        self.assertEqual(vcd_marks(vcd), placed(records)[0], "WR changes level at each write")
        self.assertEqual(last, placed(records)[0][-1] + 1000, "the last state lasts a millisecond")
        self.assertEqual(sigrok_read(vcd), ([value for _, value in expected], len(records)))

    def test_viewers_read_every_write_of_the_journal(self):
        make_journal.write(self.port / "journal.txt", 2000, seed=7)
        with open(self.port / "journal.txt", "ab") as journal:
            journal.write(b"2001 2026-03-15T00:10:00.000Z 0x0378 0x")  # a writer half-way through its line
        records = journal_records(self.port / "journal.txt")
        vcd = self.folder / "traza.vcd"
        vcd.write_text("an older trace, to be replaced whole\n")

        code, stderr = export(self.port, windows_path(vcd))
        self.assertEqual(code, 0, stderr)
        moved = placed(records)[1]
        self.assertGreater(moved, 0, "the journal has writes that share a millisecond")
        self.assertRegex(stderr, rf"^Traza guardada con {len(records)} escrituras; {moved} de ellas .* 1 µs después")
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()), ["port", "traza.vcd"], "no temporary left")
        text = vcd.read_bytes().decode("ascii")
        lines = text.split("\n")
        first = make_journal.line(*next(make_journal.records(1, seed=7))).split()[1]
        self.assertEqual(lines[0], f"$date {first} $end", "the first record's UTC time")
        self.assertRegex(lines[1], r"^\$version .+ \$end$")
        self.assertIn("$timescale 1 us $end", lines)
        self.assertIn(f"$comment {len(records)} writes, {moved} of them placed 1 us after the write before",
                      text.replace("  ", ""))
        variables = [line.split() for line in lines if line.startswith("$var")]
        self.assertEqual([v[4] for v in variables], [f"D{bit}" for bit in range(8)] + ["WR"])
        self.assertTrue(all(v[1:3] == ["wire", "1"] and v[3][0] not in "#$" and len(v[3]) == 1 for v in variables))
        self.assertEqual(len({v[3] for v in variables}), 9)
        body = lines[lines.index("$enddefinitions $end") + 1:]
        self.assertEqual(body[:2], ["#0", "$dumpvars"])
        times = [int(line[1:]) for line in body if line.startswith("#")]
        self.assertEqual(times, sorted(set(times)), "times rise, one group each")

        self.assertStepsOfJournal(vcd, records)
        fst = self.folder / "traza.fst"
        converted = subprocess.run(["vcd2fst", str(vcd), str(fst)], capture_output=True, timeout=300)
        self.assertEqual(converted.returncode, 0, converted.stderr)
        self.assertGreater(fst.stat().st_size, 0)

    def test_every_write_is_a_step_whatever_the_clock_does(self):
        start = datetime.datetime(2026, 3, 14, 10, 0, 0, tzinfo=datetime.timezone.utc)

        def at(milliseconds):
            return start + datetime.timedelta(milliseconds=milliseconds)

        def series(first, values, step=7):
            return [(at(first + i * step), value) for i, value in enumerate(values)]

        ahead = datetime.datetime(2099, 12, 31, 23, 59, 59, 999000, tzinfo=datetime.timezone.utc)
        cases = [
            # name, the writes (UTC time, value) in journal order, how the last line ends
            ("clock back 1 h", series(0, [1, 2, 3, 4]) + series(-3_600_000, [5, 6, 7, 8, 9, 10]), "\r\n"),
            ("a 2 s step back", series(0, range(1, 9), step=300) + series(2400 - 2000, range(9, 17), step=300), "\r\n"),
            ("a write dated ahead, then normal writes", series(0, [0x11]) + [(ahead, 0x22)] + series(10, range(1, 21)),
             "\r\n"),
            ("bursts inside one millisecond", series(0, [0, 1, 0], step=0) + series(5, [0xFF, 0x00, 0x0F], step=0)
             + series(6, [0x0F, 0xF0], step=0), "\r\n"),
            ("a last record without its line end", series(0, [1, 0, 1, 3]), ""),
            ("... or with its carriage return only", series(0, [1, 0, 1, 3]), "\r"),
        ]
        for name, writes, ending in cases:
            with self.subTest(name):
                port = self.folder / name.replace(" ", "-").replace(".", "")
                port.mkdir()
                journal = "".join(make_journal.line(n + 1, 0, 0x378, value, when) for n, (when, value) in enumerate(writes))
                (port / "journal.txt").write_bytes(journal[:-2].encode("ascii") + ending.encode("ascii"))
                records = journal_records(port / "journal.txt")
                self.assertEqual(len(records), len(writes))
                vcd = self.folder / (port.name + ".vcd")
                code, stderr = export(port, windows_path(vcd))
                self.assertEqual(code, 0, stderr)
                self.assertStepsOfJournal(vcd, records)
                moved = placed(records)[1]
                self.assertEqual(stderr, f"Traza guardada con {len(records)} escrituras; {moved} de ellas tenían la "
                                 "misma hora que la anterior o una hora anterior a ella, y están colocadas 1 µs después "
                                 "de la anterior.\r\n" if moved else "")

    def test_takes_what_was_whole_while_a_writer_goes_on(self):
        env = wine_env(self.port)
        start_wine(env)
        writer = subprocess.Popen(["wine", str(PORTCTL), "write", "888", "0x55", str(WRITES)], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(writer.kill)
        journal = self.port / "journal.txt"
        deadline = time.monotonic() + 60
        while (not journal.exists() or journal.stat().st_size < 20000) and time.monotonic() < deadline:
            time.sleep(0.05)
        vcd = self.folder / "traza.vcd"
        code, stderr = export(self.port, windows_path(vcd))
        self.assertEqual(code, 0, stderr)
        self.assertIsNone(writer.poll(), "the writer was still writing during the export")
        self.assertEqual(writer.wait(timeout=300), 0)
        records = journal_records(journal)
        self.assertEqual(len(records), WRITES, "every write was recorded")

        # The trace is the journal's first records, as many as were whole when it began.
        taken = int(re.search(r"\$comment (\d+) writes,", vcd.read_text("ascii")).group(1))
        self.assertLess(taken, WRITES, "the export took what there was when it started")
        self.assertStepsOfJournal(vcd, records[:taken])

    def test_never_writes_into_the_state_folder(self):
        make_journal.write(self.port / "journal.txt", 20)
        (self.port / "latch.dat").write_bytes(b"VPORTST3 the latches")
        (self.port / "notas.txt").write_bytes(b"notes kept beside the state")
        (self.port / "sub" / "deeper").mkdir(parents=True)
        (self.port / "subcarpeta-larga").mkdir()
        os.link(self.port / "latch.dat", self.folder / "enlace.dat")
        (self.folder / "enlace").symlink_to(self.port, target_is_directory=True)
        (self.folder / "enlace-sub").symlink_to(self.port / "sub", target_is_directory=True)

        def short_name(path):
            return subprocess.run(["wine", "cmd", "/c", "for", "%I", "in", f"({windows_path(path)})", "do", "@echo",
                                   "%~sI"], env=wine_env(self.port), stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=120).stdout.decode().strip()

        short, short_folder = short_name(self.port / "latch.dat"), short_name(self.port / "subcarpeta-larga")
        self.assertIn("~", short, "an 8.3 name of the folder")
        self.assertIn("~", short_folder, "an 8.3 name of the subfolder")
        port = windows_path(self.port)
        unix = "\\\\?\\unix" + str(self.port).replace("/", "\\")  # Wine's own: a slash before the name works too
        cases = [
            ("latch.dat", port + "\\latch.dat"),
            ("in other case, with slashes", port.upper().replace("\\", "/") + "/LATCH.DAT"),
            ("through ..", port + "\\..\\port\\latch.dat"),
            ("its 8.3 name", short),
            ("a hard link to it", windows_path(self.folder / "enlace.dat")),
            ("another file there", port + "\\notas.txt"),
            ("a new file there", port + "\\traza.vcd"),
            ("the state folder itself", port),
            ("a new file in a subfolder", port + "\\sub\\traza.vcd"),
            ("deeper", port + "\\sub\\deeper\\traza.vcd"),
            ("a subfolder itself", port + "\\sub"),
            ("a subfolder by its 8.3 name", short_folder + "\\traza.vcd"),
            ("through a link to the folder", windows_path(self.folder / "enlace" / "traza.vcd")),
            ("through a link to a subfolder", windows_path(self.folder / "enlace-sub" / "traza.vcd")),
            ("\\\\?\\unix, a new file", unix + "/traza.vcd"),
            ("\\\\?\\unix, latch.dat", unix + "/latch.dat"),
            ("\\\\?\\unix, unrecorded.dat not there yet", unix + "/unrecorded.dat"),
            ("\\\\?\\unix, into a subfolder", unix + "/sub/traza.vcd"),
            ("\\\\?\\unix, the folder itself", unix),
            ("a link to the folder itself", windows_path(self.folder / "enlace")),
        ]
        before = tree(self.folder)
        for name, target in cases:
            with self.subTest(name, target=target):
                code, stderr = export(self.port, target)
                self.assertEqual(code, 4, stderr)
                self.assertRegex(stderr, r"^«.*» está en la carpeta del puerto virtual o es uno de sus archivos: "
                                         r"la traza no se guarda allí\.")
                after = tree(self.folder)
                restore(self.folder, before)  # so that one case's slip does not show in the next
                self.assertEqual(after, before)

    def test_a_name_longer_than_any_buffer_is_never_cut(self):
        """A FILE of more than 4,095 characters whose first 4,095 name another file (the
        system drops a name's trailing spaces): the file named is written, or, when its full
        path is longer than any the system takes, nothing."""
        # A working folder (at most MAX_PATH) deep enough that, from it, a FILE as long as a
        # command line takes is past the longest path.
        where = self.folder / ("carpeta-" + "w" * (240 - len(windows_path(self.folder))))
        where.mkdir()
        make_journal.write(self.port / "journal.txt", 20, gaps=(5,))  # none placed after the one before: nothing said
        first = "otra.vcd".ljust(4095)
        longest = 32767 - len(windows_path(MONITOR)) - 20  # what a command line leaves for FILE
        cases = [
            # name, FILE (from `where`), exit code, what standard error says, the file written (None: nothing)
            ("a long name of a file", first + "\\..\\nombrada.vcd", 0, r"^$", where / "nombrada.vcd"),
            ("a full path past the longest", first + "n" * (longest - len(first)), 4,
             r"^La ruta del archivo de la traza es demasiado larga: tiene \d+ caracteres y no puede pasar de 32\.750\. "
             r"No se ha escrito ningún archivo\.\r$", None),
            ("a full path one past the longest", first + "n" * (32751 - len(windows_path(where)) - 1 - len(first)), 4,
             r"^La ruta del archivo de la traza es demasiado larga: tiene 32751 caracteres y no puede pasar de 32\.750\. "
             r"No se ha escrito ningún archivo\.\r$", None),
        ]
        for name, file, code, message, written in cases:
            with self.subTest(name, length=len(file)):
                (where / "otra.vcd").write_bytes(b"another file, never to be written")
                before = tree(self.folder)
                got, stderr = export(self.port, file, cwd=where)
                self.assertEqual(got, code, stderr)
                self.assertRegex(stderr, message)
                after = tree(self.folder)
                if written:
                    self.assertTrue(after.pop(written.relative_to(self.folder), b"").startswith(b"$date "), "written")
                    written.unlink(missing_ok=True)
                restore(self.folder, before)
                self.assertEqual(after, before, "no other file written")

    def test_counts_the_lines_it_cannot_read(self):
        lines = [make_journal.line(*record) for record in make_journal.records(40, seed=3)]
        lines[0] = "\ufeff" + lines[0]  # a BOM, as an editor saving UTF-8 puts it
        lines.insert(17, "17 2026-03-15T00:00:0 0x0378 0x0\r\n")  # a damaged line
        (self.port / "journal.txt").write_bytes("".join(lines).encode("utf-8"))
        records = journal_records(self.port / "journal.txt")
        self.assertEqual(len(records), len([line for line in lines if " 0x0378 " in line]) - 2)
        vcd = self.folder / "traza.vcd"
        code, stderr = export(self.port, windows_path(vcd))
        self.assertEqual(code, 0, stderr)
        self.assertTrue(stderr.endswith(" journal.txt tiene 2 líneas que no se pudieron leer: no están en la traza.\r\n"),
                        stderr)
        self.assertRegex(vcd.read_text("ascii"), rf"\$comment {len(records)} writes, \d+ of them placed 1 us after the "
                                                 r"write before; 2 lines of the journal could not be read and are left out")
        self.assertStepsOfJournal(vcd, records)

    def test_waits_out_a_brief_hold_of_the_journal(self):
        make_journal.write(self.port / "journal.txt", 50)
        records = journal_records(self.port / "journal.txt")
        env = wine_env(self.port)
        start_wine(env)
        mark = self.folder / "held"
        holder = subprocess.Popen(["wine", str(PORTHOLDER), "share", windows_path(self.port / "journal.txt"), "1000",
                                   windows_path(mark)], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.kill)
        deadline = time.monotonic() + 60
        while not mark.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(mark.exists(), "the journal was held")
        vcd = self.folder / "traza.vcd"
        code, stderr = export(self.port, windows_path(vcd))
        self.assertEqual(holder.wait(timeout=60), 0)
        self.assertEqual(code, 0, stderr)
        self.assertStepsOfJournal(vcd, records)

    def test_errors(self):
        def other_port_only(port):
            (port / "journal.txt").write_bytes(b"1 2026-03-14T10:00:00.000Z 0x037A 0x01\r\nbasura\r\n")

        def journal_folder(port):
            (port / "journal.txt").mkdir()

        def records(port):
            make_journal.write(port / "journal.txt", 20)

        cases = [
            # name, prepare the port folder, the file (relative to the test folder, None: none given), code, message
            ("no journal", lambda port: None, "t.vcd", 2, r"^No hay historial de escrituras \(journal\.txt\)"),
            ("no record of 0x378", other_port_only, "t.vcd", 2,
             r"^El historial de escrituras \(journal\.txt\) no tiene ninguna escritura del registro 0x378"),
            ("journal unreadable", journal_folder, "t.vcd", 3,
             r"^No se puede leer el historial de escrituras \(journal\.txt\): acceso denegado \(código 5\)\."),
            ("folder of the file missing", records, "falta/t.vcd", 4,
             r"^No se puede escribir la traza en «Z:.*\\falta\\t\.vcd»: la carpeta no existe \(código 3\)\. "
             r"No se ha creado ningún archivo\.\r$"),
            ("file is a folder", records, "carpeta", 4, r"^No se puede escribir la traza en «Z:.*\\carpeta»: .* \(código \d+\)"),
            ("file is the journal", records, "port/journal.txt", 4,
             r"^«Z:.*\\port\\journal\.txt» es el historial de escrituras del puerto virtual: la traza no se guarda"),
            ("no file named", records, None, 1, r"^Falta el archivo de la traza: monitor\.exe --vcd ARCHIVO"),
        ]
        for name, prepare, file, code, message in cases:
            with self.subTest(name):
                case = self.folder / name.replace(" ", "-")
                port = case / "port"
                port.mkdir(parents=True)
                (case / "carpeta").mkdir()
                prepare(port)
                before = {p: p.read_bytes() for p in case.rglob("*") if p.is_file()}
                got, stderr = export(port, *([windows_path(case / file)] if file else []))
                self.assertEqual(got, code, stderr)
                self.assertRegex(stderr, message)
                after = {p: p.read_bytes() for p in case.rglob("*") if p.is_file()}
                self.assertEqual(after, before, "nothing written, nothing left")


def tree(folder):
    """Every file (its bytes), folder and link under `folder`, links not followed."""
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = pathlib.Path(top) / name
            relative = path.relative_to(folder)
            found[relative] = ("link", os.readlink(path)) if path.is_symlink() else "folder" if name in folders \
                else path.read_bytes()
    return found


def restore(folder, before):
    """Puts back under `folder` the files `before` (from tree) had, and removes the files made since."""
    for relative, what in tree(folder).items():
        if relative not in before and isinstance(what, bytes):
            (folder / relative).unlink()
        elif isinstance(what, bytes) and before[relative] != what:
            (folder / relative).write_bytes(before[relative])


def trace_name(monitor):
    """What the diagram says of itself in words: its heading, whether it has writes, the pointer's readout."""
    return next(c for c in monitor["controls"] if c["class"] == "SondarelTrace")["text"] if monitor else ""


def edges(row):
    """Where a diagram row has an edge: the first column of each run of them."""
    return [c for c in range(len(row)) if row[c] == "E" and (c == 0 or row[c - 1] != "E")]


def port_write(run, value):
    """One write of 0x378 through the virtual port, by another program."""
    subprocess.run(["wine", str(PORTCTL), "write", "888", str(value)], env=run.env, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120, check=True)


def xdotool_output(*arguments):
    return subprocess.run(["xdotool", *arguments], capture_output=True, timeout=30).stdout.decode()


class TraceDiagram(WindowTest):
    def save_through_the_dialog(self, run, monitor, file):
        """Clicks "Guardar traza...", names `file` in the Save dialog and confirms it."""
        button = next(c for c in monitor["controls"] if c["text"] == "Guardar traza...")
        x, y, w, h = button["rect"]
        ox, oy = monitor["clientOrigin"]
        run.click_at(ox + x + w // 2, oy + y + h // 2)
        self.wait_window("^Guardar traza$", "no Save dialog", visible=False)
        # Typed keys go to the file name once the dialog is active with its box focused.
        foreground = poll(lambda: run.probe("foreground"),
                          lambda seen: seen and seen["title"] == "Guardar traza" and seen["focusClass"] == "Edit")
        self.assertEqual((foreground or {}).get("focusClass"), "Edit", f"the Save dialog's file name: {foreground}")
        subprocess.run(["xdotool", "key", "ctrl+a"], check=True, timeout=30)
        subprocess.run(["xdotool", "type", "--delay", "20", windows_path(file)], check=True, timeout=60)
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=30)

    def wait_window(self, name, failure, visible=True, within=60, count=1):
        """Waits (bounded) for `count` windows whose titles match `name`."""
        deadline = time.monotonic() + within
        while len(xdotool_output("search", *(["--onlyvisible"] if visible else []), "--name", name).split()) < count:
            if time.monotonic() > deadline:
                self.fail(failure)
            time.sleep(0.05)

    def wait_enabled(self, run):
        """The monitor once its button works again: the export has ended."""
        for _ in range(600):
            monitor = run.probe("monitor")
            if not monitor["style"] & 0x08000000:  # WS_DISABLED
                return monitor
            time.sleep(0.1)
        self.fail("the export never ended")

    def test_saves_from_the_monitor_and_a_cancelled_save_leaves_nothing(self):
        run = self.run_program(library=VIRTUAL_PORT)
        # A journal long enough for the progress window: a million writes, five times over.
        make_journal.write(run.port_folder / "block.txt", 1_000_000, seed=5, gaps=make_journal.DENSE)
        block = (run.port_folder / "block.txt").read_bytes()
        with open(run.port_folder / "journal.txt", "wb") as journal:
            for _ in range(5):
                journal.write(block)
        (run.port_folder / "block.txt").unlink()
        # One write through the port makes latch.dat agree with it, as after any real run.
        subprocess.run(["wine", str(PORTCTL), "write", "888", "1"], env=run.env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300, check=True)
        run.start_helper(MONITOR)
        monitor = run.probe("monitor")
        saved = run.folder / "guardada.vcd"
        self.save_through_the_dialog(run, monitor, saved)
        # Writes that share a millisecond: the result says how many were placed after the one before.
        # The box bears the monitor's own title: it is the second window of that name.
        self.wait_window("^Monitor del puerto virtual$", "no result shown", count=2)
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=30)
        self.wait_enabled(run)
        code, stderr = export(run.port_folder, windows_path(run.folder / "orden.vcd"))
        self.assertEqual(code, 0, stderr)
        count = (run.port_folder / "journal.txt").read_bytes().count(b" 0x0378 ")
        self.assertRegex(stderr, rf"^Traza guardada con {count} escrituras; \d+ de ellas")
        self.assertEqual(saved.read_bytes(), (run.folder / "orden.vcd").read_bytes(), "the same trace as --vcd")

        cancelled = run.folder / "cancelada.vcd"
        self.save_through_the_dialog(run, monitor, cancelled)
        self.wait_window("^Guardando la traza$", "no progress window", within=10)
        subprocess.run(["xdotool", "key", "space"], check=True, timeout=30)
        self.wait_enabled(run)
        self.assertEqual(sorted(p.name for p in run.folder.glob("*.vcd*")), ["guardada.vcd", "orden.vcd"],
                         "no half file, no temporary")

    def diagram_rows(self, run):
        """What the diagram shows of D0-D7 and WR in each column of its plot, read from the
        screen at 96 DPI: 'H' high, 'L' low, 'E' an edge (both), '.' nothing. Each row ends on
        a grid line across the plot."""
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True, timeout=30)  # no pointer line in the plot
        # The probe can miss the monitor's window for a moment on a busy machine.
        monitor = poll(lambda: run.probe("monitor"), lambda found: found is not None)
        self.assertIsNotNone(monitor, "the monitor's window")
        trace = next(c for c in monitor["controls"] if c["class"] == "SondarelTrace")
        x, y, w, h = trace["rect"]
        ox, oy = monitor["clientOrigin"]
        ppm = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{ox + x}+{oy + y}", "-depth", "8", "ppm:-"],
                             capture_output=True, check=True, timeout=60).stdout
        _, size, _, pixels = ppm.split(b"\n", 3)
        width, height = map(int, size.split())

        def colour(r, c):
            return tuple(pixels[(r * width + c) * 3:(r * width + c) * 3 + 3])

        border, label, margin = 2, 28, 6  # the client edge, the labels' column, the right margin
        plot = range(border + label, width - border - margin)
        bottoms = [r for r in range(height) if sum(colour(r, c) == GRID for c in plot) > len(plot) * 0.6]
        step = bottoms[1] - bottoms[0]
        rows = []
        for bottom in bottoms:
            high, low = bottom - step + 4, bottom - 3
            rows.append("".join("E" if colour(high, c) == TRACE and colour(low, c) == TRACE else "H" if colour(high, c) == TRACE
                                else "L" if colour(low, c) == TRACE else "." for c in plot))
        return rows

    def rows_when(self, run, done, within=30):
        """The diagram's rows once `done` holds for them, or as they are after `within` s."""
        return poll(lambda: self.diagram_rows(run), done, timeout=within)

    def monitor_when(self, run, done, within=30):
        """The monitor once `done` holds for its texts, or as it is after `within` s."""
        return poll(lambda: run.probe("monitor"), lambda monitor: monitor and done(texts(monitor)), timeout=within)

    def start_monitor(self, run):
        start_wine(run.env)
        run.start_helper(MONITOR)
        self.assertIsNotNone(self.monitor_when(run, lambda shown: True), "no monitor")

    def test_starting_over_shows_the_new_journal_only(self):
        run = Run(library=VIRTUAL_PORT)
        self.addCleanup(run.close)
        self.start_monitor(run)
        port_write(run, 1)
        self.monitor_when(run, lambda shown: "Escrituras: 1" in shown)

        # Started over as the guide says, and one write of 0: the same length of journal.
        for name in ("journal.txt", "latch.dat", "unrecorded.dat"):
            (run.port_folder / name).unlink(missing_ok=True)
        port_write(run, 0)
        shown = texts(self.monitor_when(run, lambda shown: "Registro de datos 0x378:  0x00  =  00000000" in shown))
        self.assertIn("Escrituras: 1", shown)
        rows = self.rows_when(run, lambda rows: rows[0].rstrip(".").endswith("L"))
        self.assertNotIn("H", rows[0], "D0 was never high in this journal:\n" + "\n".join(rows))
        self.assertEqual(len(edges(rows[8])), 1, "one write:\n" + "\n".join(rows))

        # Started over with nothing written since: no writes, and it says so.
        for name in ("journal.txt", "latch.dat", "unrecorded.dat"):
            (run.port_folder / name).unlink(missing_ok=True)
        monitor = self.monitor_when(run, lambda shown: "Escrituras: 0" in shown)
        rows = self.rows_when(run, lambda rows: set("".join(rows)) == {"."})
        self.assertEqual(set("".join(rows)), {"."}, "\n".join(rows))
        self.assertIn("Sin historial de escrituras (journal.txt)", trace_name(run.probe("monitor")), monitor)

    def test_the_present_is_the_clock_again_once_it_passes_a_record_dated_ahead(self):
        run = Run(library=VIRTUAL_PORT)
        self.addCleanup(run.close)
        now = datetime.datetime.now(datetime.timezone.utc)
        journal = run.port_folder / "journal.txt"
        journal.write_text(make_journal.line(1, 0, 0x378, 0x00, now - datetime.timedelta(seconds=1)), newline="",
                           encoding="ascii")
        self.start_monitor(run)
        # A writer whose clock was 12 s fast (more than the 10 s in view), then set right.
        ahead = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=12)
        with open(journal, "a", newline="", encoding="ascii") as more:
            more.write(make_journal.line(2, 0, 0x378, 0x00, ahead))
        heading = poll(lambda: trace_name(run.probe("monitor")), lambda name: "por delante del reloj" in name, timeout=8)
        # Until our clock passes that record: never less than is left, in its last second too
        # (what a paint says was left when it painted, more than at any later look).
        dated = ahead.replace(microsecond=ahead.microsecond // 1000 * 1000)  # the journal's milliseconds
        said = []
        while datetime.datetime.now(datetime.timezone.utc) < ahead + datetime.timedelta(seconds=0.5):
            shown = re.search(r"fechada (\d+) s por delante", trace_name(run.probe("monitor")))
            left = (dated - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
            if shown:
                said.append((int(shown[1]), left))
        self.assertTrue(said and all(seconds >= left for seconds, left in said), f"(said, left): {said}")
        # Then a press.
        port_write(run, 1)
        pressed = time.monotonic()

        def edge_then_high(rows):
            d0 = rows[0].rstrip(".")
            return "E" in d0 and set(d0[d0.rindex("E") + 1:]) == {"H"}

        rows = self.rows_when(run, edge_then_high)
        seen = time.monotonic() - pressed
        d0 = rows[0].rstrip(".")
        self.assertTrue(edge_then_high(rows), "the press's edge in view:\n" + "\n".join(rows))
        # The right edge is the present: the edge stands as far from it as the time since the press.
        self.assertGreater(d0.rindex("E"), len(rows[0]) * (1 - (seen + 1) / 10), f"{seen:.1f} s after:\n{d0}")
        self.assertEqual(set(d0[:d0.rindex("E")]), {"L"})
        self.assertNotIn("por delante", trace_name(run.probe("monitor")))
        self.assertRegex(heading, r"última escritura fechada 1\d s por delante del reloj", "said while ahead")

    def test_local_times_take_the_offset_of_their_own_date(self):
        for day, offset in ((datetime.date(2026, 7, 15), 2), (datetime.date(2026, 1, 15), 1)):  # Madrid's summer and winter
            with self.subTest(day=day):
                run = Run(library=VIRTUAL_PORT)
                self.addCleanup(run.close)
                run.env["TZ"] = "Europe/Madrid"
                utc = datetime.datetime.combine(day, datetime.time(12), datetime.timezone.utc)
                (run.port_folder / "journal.txt").write_text(make_journal.line(1, 0, 0x378, 0x01, utc), newline="",
                                                             encoding="ascii")
                start_wine(run.env)
                subprocess.run(["wine", str(NOTEWRITER), windows_path(run.port_folder), f"{day}T12:00:00.000Z", "1"],
                               env=run.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True)
                self.start_monitor(run)
                local = f"{day:%d/%m/%Y} {12 + offset}:00:00,000"
                unrecorded_write = "Una escritura del puerto virtual no se pudo anotar en el historial"
                shown = texts(self.monitor_when(run, lambda shown: any(unrecorded_write in text for text in shown)))
                self.assertIn(f"Última escritura (hora local): {local}", shown)
                unrecorded = next((text for text in shown if unrecorded_write in text), shown)
                self.assertIn(f"el {day:%d/%m/%Y} a las {12 + offset}:00:00,000", unrecorded)

                # The pointer over that write: the diagram shown from the journal's first write.
                monitor = run.probe("monitor")
                trace = next(c for c in monitor["controls"] if c["class"] == "SondarelTrace")
                x, y, w, h = trace["rect"]
                ox, oy = monitor["clientOrigin"]
                run.click_at(ox + x + w // 2, oy + y + h // 2)
                xdotool("key", "Home")
                xdotool("mousemove", "--sync", str(ox + x + w // 2 + 1), str(oy + y + h // 2))
                readout = r"Puntero: (\S+ \S+) UTC = (\S+ \S+) hora local"
                name = poll(lambda: trace_name(run.probe("monitor")),
                            lambda name: re.search(readout, name) and day.strftime("%d/%m/%Y") in name)
                self.assertRegex(name, readout)
                at, there = (datetime.datetime.strptime(t, "%d/%m/%Y %H:%M:%S,%f") for t in re.search(readout, name).groups())
                self.assertEqual(at.date(), day, name)
                self.assertEqual(there - at, datetime.timedelta(hours=offset), name)
                run.close()

    def test_a_line_too_long_for_a_record_is_no_write_anywhere(self):
        """Replay (the lamps), the diagram and the export agree on record lines with their numbers
        padded one character past the longest record, ended by CR LF or by LF alone."""
        run = Run(library=VIRTUAL_PORT)
        self.addCleanup(run.close)
        now = datetime.datetime.now(datetime.timezone.utc)
        lines = [make_journal.line(n + 1, 0, 0x378, value, now - datetime.timedelta(seconds=5 - n))
                 for n, value in enumerate([0x01, 0x00, 0xFF, 0x80, 0x02])]
        lines[2] = lines[2].rjust(LONGEST_RECORD + 1 + 2, "0")
        lines[3] = lines[3][:-2].rjust(LONGEST_RECORD + 1, "0") + "\n"
        journal = run.port_folder / "journal.txt"
        journal.write_text("".join(lines), newline="", encoding="ascii")
        self.start_monitor(run)
        shown = texts(self.monitor_when(run, lambda shown: "Escrituras: 3" in shown))
        self.assertIn("Registro de datos 0x378:  0x02  =  00000010", shown)
        self.assertTrue(any("journal.txt tenía 2 líneas que no se pudieron leer" in text for text in shown), shown)
        rows = self.rows_when(run, lambda rows: rows[1].rstrip(".").endswith("H"))
        self.assertNotIn("H", rows[7], "D7 never high:\n" + "\n".join(rows))
        self.assertEqual(len(edges(rows[8])), 3, "three writes:\n" + "\n".join(rows))

        vcd = run.folder / "traza.vcd"
        code, stderr = export(run.port_folder, windows_path(vcd))
        self.assertEqual(code, 0, stderr)
        self.assertEqual(stderr, "Traza guardada con 3 escrituras. journal.txt tiene 2 líneas que no se pudieron leer: "
                         "no están en la traza.\r\n")
        self.assertIn("$comment 3 writes, 0 of them placed 1 us after the write before; 2 lines of the journal could "
                      "not be read", vcd.read_text("ascii"))
        self.assertEqual(sigrok_read(vcd), ([0x01, 0x00, 0x02], 3))

    def test_each_write_is_a_mark_a_repeat_included(self):
        run = Run(library=VIRTUAL_PORT)
        self.addCleanup(run.close)
        self.start_monitor(run)
        for _ in range(3):  # ENCENDER three times
            port_write(run, 1)
        self.monitor_when(run, lambda shown: "Escrituras: 3" in shown)
        rows = self.rows_when(run, lambda rows: len(rows) > 8 and len(edges(rows[8])) == 3)
        self.assertEqual(len(edges(rows[8])), 3, "a mark a write on WR:\n" + "\n".join(rows))
        self.assertEqual(set(rows[0].strip(".")), {"H"}, "D0 high from the first write on")

        vcd = run.folder / "traza.vcd"
        code, stderr = export(run.port_folder, windows_path(vcd))
        self.assertEqual(code, 0, stderr)
        self.assertEqual(sigrok_read(vcd), ([0x01], 3), "as sigrok-cli reads it")
        self.assertEqual(len(vcd_marks(vcd)), 3)
        converted = subprocess.run(["vcd2fst", str(vcd), str(run.folder / "traza.fst")], capture_output=True, timeout=300)
        self.assertEqual(converted.returncode, 0, converted.stderr)

    def test_draws_each_line_from_its_last_write_to_the_present(self):
        now = datetime.datetime.now(datetime.timezone.utc)

        def ago(seconds):
            return now - datetime.timedelta(seconds=seconds)

        ahead = datetime.datetime(2099, 6, 1, 12, 0, 0, tzinfo=datetime.timezone.utc)
        cases = [
            # name, the writes (UTC time, value), how many columns on the right must show the last value
            ("the last write a minute before the view opened", [(ago(75), 0x00), (ago(70), 0xFF), (ago(60), 0x25)], None),
            ("a write dated ahead, then normal writes",
             [(ago(3), 0x00), (ahead, 0x5A)] + [(ago(2 - i * 0.05), 0x25 if i == 19 else i) for i in range(20)], 40),
        ]
        for name, writes, columns in cases:
            with self.subTest(name):
                run = Run(library=VIRTUAL_PORT)
                self.addCleanup(run.close)
                (run.port_folder / "journal.txt").write_text(
                    "".join(make_journal.line(n + 1, 0, 0x378, value, when) for n, (when, value) in enumerate(writes)),
                    newline="", encoding="ascii")
                start_wine(run.env)
                run.start_helper(MONITOR)
                # D0-D7 as the last write left them, WR as many writes left it
                expected = ["H" if 0x25 >> bit & 1 else "L" for bit in range(8)] + ["H" if len(writes) % 2 else "L"]
                deadline = time.monotonic() + 30
                while True:
                    rows = self.diagram_rows(run) if run.probe("monitor") else None
                    shown = rows and [set(row[-(columns or len(row)):]) for row in rows]
                    if shown == [{level} for level in expected] or time.monotonic() > deadline:
                        break
                    time.sleep(0.3)
                self.assertEqual(shown, [{level} for level in expected], "\n".join(rows or ["no monitor"]))
                run.close()

    def test_draws_the_writes_of_d0_where_they_happened(self):
        for dpi in (96, 144):  # scaled like the rest of the monitor
            with self.subTest(dpi=dpi):
                self.check_d0_drawn_where_the_writes_happened(dpi)

    def check_d0_drawn_where_the_writes_happened(self, dpi):
        run = self.run_program(library=VIRTUAL_PORT, dpi=dpi)
        run.start_helper(MONITOR)
        monitor = run.probe("monitor")
        self.assertIsNotNone(monitor)
        pauses = [0.6, 1.2, 0.6]
        for value, pause in zip([0x01, 0x00, 0x01, 0x00], pauses + [0]):
            subprocess.run(["wine", str(PORTCTL), "write", "888", str(value)], env=run.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120, check=True)
            time.sleep(pause)
        for _ in range(50):
            if "Escrituras: 4" in [c["text"] for c in monitor["controls"]]:
                break
            time.sleep(0.1)
            monitor = run.probe("monitor")
        records = journal_records(run.port_folder / "journal.txt")
        self.assertEqual([v for _, v in records], [1, 0, 1, 0])

        trace = next(c for c in monitor["controls"] if c["class"] == "SondarelTrace")
        x, y, w, h = trace["rect"]
        ox, oy = monitor["clientOrigin"]
        # The present moves on a second a step: wait (bounded) until the last write has a
        # duration drawn after it.
        for _ in range(20):
            time.sleep(0.3)
            ppm = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{ox + x}+{oy + y}", "-depth", "8", "ppm:-"],
                                 capture_output=True, check=True, timeout=60).stdout
            _, size, _, pixels = ppm.split(b"\n", 3)
            width, height = map(int, size.split())
            green = [[tuple(pixels[(r * width + c) * 3:(r * width + c) * 3 + 3]) == TRACE for c in range(width)]
                     for r in range(height)]

            # The rows' levels are the lines with long green runs: D0 high and low first, from the top.
            levels = [r for r in range(height) if sum(green[r]) > 20]
            self.assertGreaterEqual(len(levels), 3, "D0 high, D0 low and the other rows' low")
            high, low = levels[0], levels[1]
            self.assertLess(low - high, 20, "one row's two levels")
            columns = [("E" if green[high][c] and green[low][c] else "H" if green[high][c] else "L" if green[low][c] else "")
                       for c in range(width)]
            edges = [c for c in range(width) if columns[c] == "E"]
            drawn = [c for c in range(width) if columns[c]]
            if edges and drawn[-1] > edges[-1]:
                break
        # The trace starts at the first write (before it the journal knows nothing), then
        # each later write is an edge.
        self.assertEqual(len(edges), 3, "".join(col or "." for col in columns))
        edges = [drawn[0]] + edges
        self.assertEqual(columns[edges[0]], "H")
        between = [set(columns[a + 1:b]) for a, b in zip(edges, edges[1:])]
        self.assertEqual(between, [{"H"}, {"L"}, {"H"}], "high, low, high between the writes")
        self.assertEqual(set(columns[edges[-1] + 1:drawn[-1] + 1]), {"L"}, "low since the last write")
        self.assertGreater(drawn[-1] - edges[-1], 0)

        # Where the edges are: in proportion to the journal's times, one scale for all.
        times = [at for at, _ in records]
        scale = (edges[-1] - edges[0]) / (times[-1] - times[0])
        for edge, at in zip(edges, times):
            self.assertAlmostEqual(edge, edges[0] + (at - times[0]) * scale, delta=2)
        # D1 stayed low: its row has no edge.
        d1_low = levels[2]
        self.assertFalse(any(green[r][c] for c in edges for r in range(low + 2, d1_low - 2)), "no edge in D1")
        run.close()  # before the next one's desktop covers it


if __name__ == "__main__":
    unittest.main()
