"""The monitor beside the real program while another program stalls holding the
virtual port's lock or latch.dat: the click comes back, the writes it could not record
are shown while the hold lasts and taken into latch.dat once it ends, whatever the
monitor is busy with meanwhile."""

import datetime
import os
import pathlib
import struct
import subprocess
import time
import unittest

from harness import EXPECTED_WITHIN, MONITOR, VIRTUAL_PORT, MovingMouse, WindowTest, poll, texts, windows_path

PORTHOLDER = pathlib.Path(os.environ["SONDAREL_PORTHOLDER"])

UNRECORDED = (r"^Una escritura del puerto virtual no se pudo anotar en el historial de escrituras, "
              r"el \d\d/\d\d/\d{4} a las \d\d:\d\d:\d\d,\d{3}: 0x0378 = 0x00, tras la escritura anotada n\.º 1 "
              r"\(archivo bloqueado por otro programa, código 33\)\.$")

# What the monitor says while each hold lasts, and the code of the writes it kept out.
DURING = {
    "latch.dat": (r"^No se puede abrir latch\.dat: archivo en uso por otro programa \(código 32\)\. "
                  r"Las escrituras no se anotan\.$", 32),
    "lock": (r"^La última escritura \(0x0378 = 0x01\) no se pudo anotar en latch\.dat: archivo bloqueado "
             r"por otro programa \(código 33\)\.$", 33),
}
TWO_NOTED = (2, 0x00, 0x01)  # APAGAR then ENCENDER, neither recorded


def after_the_hold(code, recorded=1):
    """What the monitor says of APAGAR and ENCENDER kept out by a hold after `recorded`
    recorded writes, once the hold has ended."""
    return (r"^No se pudieron anotar en el historial 2 escrituras del puerto virtual\. "
            rf"La primera, el [^:]+:\d\d:\d\d,\d{{3}}: 0x0378 = 0x00, tras la escritura anotada n\.º {recorded} "
            rf"\([^,]+, código {code}\)\. "
            rf"La última, el [^:]+:\d\d:\d\d,\d{{3}}: 0x0378 = 0x01, tras la escritura anotada n\.º {recorded} "
            rf"\([^,]+, código {code}\)\.$",
            rf"^La última escritura \(0x0378 = 0x01\) no se pudo anotar en latch\.dat: .* \(código {code}\)\.$")


def write_long_journal(path, records):
    """A journal of `records` recorded writes to 0x378, one every 10 ms from 2026-01-01."""
    start = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    with open(path, "w", newline="", encoding="ascii") as journal:
        for second in range(records // 100):
            stamp = f"{start + datetime.timedelta(seconds=second):%Y-%m-%dT%H:%M:%S}"
            first = second * 100 + 1
            journal.write("".join(f"{n} {stamp}.{(n - first) * 10:03d}Z 0x0378 0x{n % 256:02X}\r\n"
                                  for n in range(first, first + 100)))


def screen(left, top, width, height):
    """The screen's pixels in a rectangle, as they are now, as PPM bytes."""
    return subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{left}+{top}", "-depth", "8", "ppm:-"],
                          capture_output=True, check=True, timeout=60).stdout


def settled(grab, lasting=2, timeout=120):
    """What `grab` gives once it has stayed the same for `lasting` s; None if it never did
    within `timeout` s."""
    deadline = time.monotonic() + timeout
    since, previous = time.monotonic(), grab()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = grab()
        if now != previous:
            since, previous = time.monotonic(), now
        elif time.monotonic() - since >= lasting:
            return now
    return None


def noted_in_latch(run):
    """What latch.dat itself says of the writes never recorded: how many, the first's value
    and the last's (None while it is missing or short). Read from outside Wine, which
    costs the monitor nothing."""
    try:
        header = (run.port_folder / "latch.dat").read_bytes()[:128]
    except OSError:
        return None
    if len(header) < 128:
        return None
    return struct.unpack_from("<Q", header, 64)[0], header[94], header[118]


class BusyDesktop(WindowTest):
    def hold(self, run, hold):
        """portholder holding the port's lock ("lock") or latch.dat without sharing, once it holds it."""
        mark = run.folder / "held"
        target = run.port_folder if hold == "lock" else run.port_folder / "latch.dat"
        holder = run.start_helper(PORTHOLDER, "lock" if hold == "lock" else "share", windows_path(target), "-1",
                                  windows_path(mark))
        for _ in range(300):
            if mark.exists():
                break
            time.sleep(0.1)
        self.assertTrue(mark.exists(), "the holder never took hold")
        return holder

    def closed_during_a_hold(self, run, hold, monitor_open=True):
        """APAGAR and ENCENDER while another program holds latch.dat or the lock, then
        Sondarel closed, the hold still on and the monitor (opened now if it was not)
        saying so; the holder."""
        holder = self.hold(run, hold)
        for button in ("APAGAR", "ENCENDER"):
            run.click(button)
            # Once the click has given up on the port, not before: a write still waiting
            # when the hold ends would be recorded.
            self.assertIsNotNone(run.answering(), "the window answers again")
        if monitor_open:
            self.wait_for_texts(run, DURING[hold][0], r"^No se pudieron anotar en el historial 2 escrituras ")
        self.assertTrue(run.form_when(active=True)["active"], "Sondarel in front for its closing key")
        run.key("alt+F4")
        self.assertEqual(run.wait_exit(), 0)
        if not monitor_open:
            run.start_helper(MONITOR)
            self.wait_for_texts(run, DURING[hold][0], r"^No se pudieron anotar en el historial 2 escrituras ")
        self.assertIsNone(holder.poll(), "Sondarel ended before the hold")
        self.assertEqual(noted_in_latch(run)[0], 0, "latch.dat has none of them while the hold lasts")
        return holder

    def recorded_after_a_long_journal(self, run, records):
        """ENCENDER recorded after a journal of `records` writes with no latch.dat: latch.dat
        made from the journal, and the write after it. The write replays the journal within
        its call's bound, which a loaded machine can miss, and then notes itself unrecorded,
        as it should; the folder is then started over, as the guide says, and tried again."""
        journal = run.port_folder / "journal.txt"
        for attempt in range(1, 6):
            for name in ("journal.txt", "latch.dat", "unrecorded.dat"):
                (run.port_folder / name).unlink(missing_ok=True)
            write_long_journal(journal, records)
            run.click("ENCENDER")
            self.assertIsNotNone(run.answering(), "the window answers again")
            with open(journal, "rb") as lines:
                lines.seek(-100, os.SEEK_END)
                last = lines.read().splitlines()[-1]
            if (noted_in_latch(run) or (None,))[0] == 0 and last.startswith(b"%d " % (records + 1)):
                print(f"[ figures  ] the write after a journal of {records:,} writes recorded at attempt {attempt}")
                return
        self.fail(f"no write after a journal of {records:,} writes was recorded in {attempt} attempts")

    def end_hold_and_wait_for_the_note(self, holder, run):
        """Ends the hold; latch.dat's note once the monitor has taken the writes in (or as
        it is after the wait), and how long after the hold's end that was."""
        holder.kill()
        holder.wait()
        ended = time.monotonic()
        noted = poll(lambda: noted_in_latch(run), lambda noted: noted == TWO_NOTED, every=0.02)
        return noted, time.monotonic() - ended, ended

    def test_a_write_held_up_by_a_stalled_lock_is_shown_and_stays_shown(self):
        run = self.program_and_monitor()
        holder = self.hold(run, "lock")
        run.click("APAGAR")
        # The window answers again once the click has given up on the lock.
        self.assertIsNotNone(run.answering())
        self.assertIsNone(holder.poll(), "the lock was still held")
        self.assertEqual(run.writes(count=1, settle=0.5), [(0x378, 1)], "the write was not recorded")
        holder.kill()
        holder.wait()

        run.click("ENCENDER")
        self.assertWrites(run, [(0x378, 1), (0x378, 1)])
        self.wait_for_texts(run, r"^Escrituras: 2$", UNRECORDED)
        run.click("APAGAR")
        self.assertWrites(run, [(0x378, 1), (0x378, 1), (0x378, 0)])
        monitor = self.wait_for_texts(run, r"^Escrituras: 3$", UNRECORDED)
        self.assertIn("Registro de datos 0x378:  0x00  =  00000000", texts(monitor))

    def test_writes_of_a_program_closed_during_a_hold_are_shown_once_it_ends(self):
        """Sondarel's writes while another program holds latch.dat without sharing, or holds
        the port's lock, then Sondarel closed before the hold ends: the monitor says a file
        is held, and why, while it lasts, and every unrecorded write within about a second
        of its end; latch.dat then has them too."""
        for hold, (_, code) in DURING.items():
            with self.subTest(hold):
                run = self.program_and_monitor()
                try:
                    holder = self.closed_during_a_hold(run, hold)
                    noted, taken_after, ended = self.end_hold_and_wait_for_the_note(holder, run)
                    # Nothing in the folder wakes the monitor: only its own next look takes them in.
                    self.assertEqual(noted, TWO_NOTED, "latch.dat has them too")
                    monitor = self.wait_for_texts(run, *after_the_hold(code))
                    shown_after = time.monotonic() - ended
                    print(f"[ figures  ] {hold}: unrecorded writes taken into latch.dat {taken_after:.2f} s after "
                          f"the hold ended, and shown by {shown_after:.2f} s (a probe included)")
                    self.assertLess(shown_after, 10, "shown once the hold ended, with no write to wake it")
                    self.assertFalse([t for t in texts(monitor) if t.startswith("No se puede abrir")])
                    self.assertEqual(run.writes(count=1, settle=0), [(0x378, 1)], "and the journal only what was recorded")
                finally:
                    run.close()  # its monitor too, before the next one opens

    def test_a_holds_end_is_taken_in_while_the_mouse_moves_over_the_monitor(self):
        """The monitor's look after a hold keeps its own time: a pointer moving over the
        diagram, a message every few milliseconds, does not put it off."""
        run = self.program_and_monitor()
        holder = self.closed_during_a_hold(run, "latch.dat")
        monitor = run.probe("monitor")
        x, y, w, h = next(c for c in monitor["controls"] if c["id"] == 301)["rect"]  # the diagram
        ox, oy = monitor["clientOrigin"]
        with MovingMouse((ox + x + w // 3, oy + y + h // 2), (ox + x + 2 * w // 3, oy + y + h // 2)) as mouse:
            noted, taken_after, ended = self.end_hold_and_wait_for_the_note(holder, run)
            still_moving = mouse.moving()
        print(f"[ figures  ] latch.dat: unrecorded writes taken in {taken_after:.2f} s after the hold ended, "
              f"the pointer moving over the diagram every 20 ms ({mouse.moves} moves)")
        self.assertEqual(noted, TWO_NOTED, f"taken into latch.dat within {EXPECTED_WITHIN} s, the pointer still moving")
        self.assertTrue(still_moving, "the pointer moved all along")
        monitor = self.wait_for_texts(run, *after_the_hold(32))
        self.assertFalse([t for t in texts(monitor) if t.startswith("No se puede abrir")])

    def test_a_holds_end_is_taken_in_while_the_diagram_reads_a_long_journal(self):
        """The diagram reads a long journal a piece every tick of its timer, for seconds: the
        monitor's look after a hold does not wait for it to finish."""
        run = self.run_program(library=VIRTUAL_PORT)
        self.recorded_after_a_long_journal(run, 5_000_000)
        holder = self.closed_during_a_hold(run, "latch.dat", monitor_open=False)
        monitor = run.probe("monitor")
        x, y, w, _ = next(c for c in monitor["controls"] if c["id"] == 301)["rect"]
        ox, oy = monitor["clientOrigin"]
        header = (ox + x + 2, oy + y + 2, w - 4, 18)  # the diagram's top line, inside its edge, at 96 DPI
        noted, taken_after, _ = self.end_hold_and_wait_for_the_note(holder, run)
        when_taken = screen(*header)
        # Said how far the reading has got until the end: then it stays as it is.
        finished = settled(lambda: screen(*header))
        print(f"[ figures  ] latch.dat: unrecorded writes taken in {taken_after:.2f} s after the hold ended, "
              "the diagram reading a journal of 5,000,000 writes")
        self.assertEqual(noted, TWO_NOTED, f"taken into latch.dat within {EXPECTED_WITHIN} s")
        self.assertIsNotNone(finished, "the diagram read the whole journal")
        self.assertTrue(when_taken != finished, "taken in while the diagram was still reading the journal")
        monitor = self.wait_for_texts(run, *after_the_hold(32, recorded=5000001))
        self.assertFalse([t for t in texts(monitor) if t.startswith("No se puede abrir")])


if __name__ == "__main__":
    unittest.main()
