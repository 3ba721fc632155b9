"""The virtual port's monitor beside the real program, both driven from outside."""

import time
import unittest

from harness import MONITOR, PORTCTL, VIRTUAL_PORT, WindowTest

LAMP_ON, LAMP_OFF = (0, 200, 0), (64, 64, 64)


def lamp(image, bit):
    """The colour at the centre of data line `bit`'s lamp (geometry at 96 DPI)."""
    return image[38][30 + (7 - bit) * 43]


def texts(monitor):
    return [c["text"] for c in monitor["controls"]]


class Monitor(WindowTest):
    def open_monitor(self, run, expected_writes):
        run.start_helper(MONITOR)
        for _ in range(100):  # the monitor follows within its 50 ms poll; allow for Wine
            monitor = run.probe("monitor")
            if monitor and f"Escrituras: {expected_writes}" in texts(monitor):
                return monitor
            time.sleep(0.1)
        self.fail(f"monitor never showed {expected_writes} writes: {monitor and texts(monitor)}")

    def wait_for(self, run, writes):
        for _ in range(50):
            monitor = run.probe("monitor")
            if f"Escrituras: {writes}" in texts(monitor):
                return monitor
            time.sleep(0.1)
        self.fail(f"monitor did not follow to {writes} writes: {texts(monitor)}")

    def test_shows_the_latch_a_run_left_and_follows_the_next_one(self):
        first = self.run_program(library=VIRTUAL_PORT)
        first.click("ENCENDER")
        first.key("alt+F4")
        self.assertEqual(first.wait_exit(), 0)

        second = self.run_program(library=VIRTUAL_PORT, port_folder=first.port_folder)
        monitor = self.open_monitor(second, 1)
        self.assertIn("Registro de datos 0x378:  0x01  =  00000001", texts(monitor))
        image = second.screenshot(monitor)
        self.assertEqual(lamp(image, 0), LAMP_ON, "D0 is on after ENCENDER, though that program has ended")
        self.assertTrue(all(lamp(image, bit) == LAMP_OFF for bit in range(1, 8)))

        second.click("APAGAR")
        monitor = self.wait_for(second, 2)
        self.assertIn("Registro de datos 0x378:  0x00  =  00000000", texts(monitor))
        self.assertEqual(lamp(second.screenshot(monitor), 0), LAMP_OFF, "and off after APAGAR")
        self.assertWrites(second, [(0x378, 1), (0x378, 0)], "the monitor wrote nothing")

    def test_follows_writes_from_two_programs_at_once(self):
        run = self.run_program(library=VIRTUAL_PORT)
        self.open_monitor(run, 0)
        writers = [run.start_helper(PORTCTL, "write", "888", "0x81", "301"),
                   run.start_helper(PORTCTL, "write", "888", "0x02", "300")]
        for writer in writers:
            self.assertEqual(writer.wait(timeout=120), 0)
        monitor = self.wait_for(run, 601)
        value = run.latch()
        self.assertIn(f"Registro de datos 0x378:  0x{value:02X}  =  {value:08b}", texts(monitor))
        image = run.screenshot(monitor)
        for bit in range(8):
            self.assertEqual(lamp(image, bit), LAMP_ON if value >> bit & 1 else LAMP_OFF, bit)


if __name__ == "__main__":
    unittest.main()
