#!/usr/bin/python3
"""The simulator's framing against the protocol's own worked examples."""
import struct
import unittest

import binr_simulator as sim


class FramingTest(unittest.TestCase):
    def test_crc_check_value(self):
        self.assertEqual(sim.crc16_xmodem(b"123456789"), 0x31C3)

    def test_frames_of_worked_examples(self):
        cases = [("1b", "101b10ff5aa31003"), ("2701", "10270110ff508f1003"),
                 ("1b10", "101b101010ffd0a21003")]
        for packet, wire in cases:
            with self.subTest(packet=packet):
                self.assertEqual(sim.frame(bytes.fromhex(packet)).hex(), wire)

    def test_deframer_skips_junk_and_unstuffs(self):
        stream = b"\x00\x42" + sim.frame(bytes([0x1B, 0x10, 0x05])) + sim.frame(bytes([0x27, 0x01]))
        deframer = sim.Deframer()
        packets = deframer.feed(stream[:7]) + deframer.feed(stream[7:])
        self.assertEqual(packets, [bytes([0x1B, 0x10, 0x05]), bytes([0x27, 0x01])])

    def test_deframer_drops_bad_checksum(self):
        wire = bytearray(sim.frame(bytes([0x27, 0x01])))
        wire[-4] ^= 0x01
        self.assertEqual(sim.Deframer().feed(bytes(wire)), [])

    def test_fp80_layout(self):
        self.assertEqual(sim.fp80(1.0).hex(), "0000000000000080ff3f")
        self.assertEqual(sim.fp80(-2.0).hex(), "000000000000008000c0")
        self.assertEqual(sim.fp80(0.0), bytes(10))

    def test_message_sizes(self):
        receiver = sim.Receiver(None, 0)
        self.assertEqual(len(receiver.navigation(0)), 1 + 69)
        self.assertEqual(len(receiver.time_message(0)), 1 + 34)

    def test_navigation_time_runs_offset_behind(self):
        receiver = sim.Receiver(None, 250_000_000)
        second = (sim.GPS_EPOCH_UNIX + 7 * 86400) * 10 ** 9
        week, ms = receiver.gnss_week_ms(second)
        self.assertEqual(week, 0)
        self.assertAlmostEqual(ms, sim.WEEK_MS - 250.0, places=3)
        packet = receiver.navigation(second)
        self.assertEqual(struct.unpack_from("<h", packet, 1 + 36 + 10)[0], 0)


if __name__ == "__main__":
    unittest.main()
