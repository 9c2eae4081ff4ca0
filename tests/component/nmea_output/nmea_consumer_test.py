"""The NMEA sender's output on a serial line, read back by a common NMEA 0183 consumer (pynmea2)."""
import os
import pty
import select
import subprocess
import sys
import time
import unittest

try:
    import pynmea2
except ImportError:  # pragma: no cover - the package is python3-nmea2
    pynmea2 = None

RUN = os.environ.get("NMEA_OUTPUT_RUN")
TICKS = 2


def run_sender():
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    proc = subprocess.Popen([RUN, path, str(TICKS)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    data = b""
    deadline = time.monotonic() + TICKS + 10
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            data += os.read(master, 4096)
        elif proc.poll() is not None:
            break
    proc.wait(timeout=5)
    os.close(slave)
    os.close(master)
    if proc.returncode != 0:
        raise AssertionError("sender failed: %s" % proc.stderr.read().decode())
    return data


@unittest.skipIf(pynmea2 is None, "python3-nmea2 is not installed")
@unittest.skipIf(not RUN, "NMEA_OUTPUT_RUN is not set")
class NmeaConsumerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = run_sender()
        cls.lines = cls.data.split(b"\r\n")

    def test_every_line_is_a_checked_sentence(self):
        self.assertTrue(self.data.endswith(b"\r\n"))
        self.assertEqual(self.lines[-1], b"")
        for raw in self.lines[:-1]:
            with self.subTest(line=raw):
                self.assertNotIn(b"\n", raw)
                self.assertNotIn(b"\r", raw)
                pynmea2.parse(raw.decode("ascii"), check=True)

    def test_each_tick_sends_the_six_kinds_in_order(self):
        kinds = [raw[3:6].decode() for raw in self.lines[:-1]]
        tick = ["RMC", "VTG", "ZDA", "GGA", "GLL", "GSV", "GSV"]
        # The first tick may be cut short by the start of reading; whole ticks follow it.
        self.assertGreaterEqual(len(kinds), len(tick))
        self.assertEqual(kinds[-len(tick):], tick)
        self.assertTrue(all(raw.startswith(b"$GN") for raw in self.lines[:-1]))

    def test_consumer_reads_our_values(self):
        sentences = [pynmea2.parse(raw.decode("ascii")) for raw in self.lines[:-1]]
        by_type = {}
        for s in sentences:
            by_type.setdefault(s.sentence_type, []).append(s)

        for s in by_type["RMC"] + by_type["GGA"] + by_type["GLL"]:
            self.assertAlmostEqual(s.latitude, -33.8568, places=4)
            self.assertAlmostEqual(s.longitude, 151.2153, places=4)
        rmc = by_type["RMC"][-1]
        self.assertEqual(rmc.status, "A")
        self.assertEqual(by_type["GGA"][-1].num_sats, "04")
        self.assertEqual(by_type["GGA"][-1].gps_qual, 1)
        self.assertEqual(by_type["GLL"][-1].status, "A")

        zda = by_type["ZDA"][-1]
        self.assertEqual(zda.timestamp, rmc.timestamp)
        gsv = by_type["GSV"][-2:]
        self.assertEqual([g.msg_num for g in gsv], ["1", "2"])
        self.assertEqual({g.num_messages for g in gsv}, {"2"})
        self.assertEqual({g.num_sv_in_view for g in gsv}, {"07"})
        self.assertEqual(gsv[1].sv_prn_num_3, "70")
        self.assertEqual(gsv[1].azimuth_3, "300")


if __name__ == "__main__":
    sys.exit(unittest.main())
