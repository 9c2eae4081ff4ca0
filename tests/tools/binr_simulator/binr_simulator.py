#!/usr/bin/python3
"""A BINR GNSS receiver on a pseudo-terminal, for tests.

It opens a pty pair, prints "PTY <slave path>" on standard output and then behaves like a receiver
whose time runs --offset-ns behind the system clock (so the daemon measures that offset): it answers
configuration and data requests and, once asked, sends a navigation message (88h) and a time message
(72h) every second, shortly after the wall-clock second begins. The 1PPS edge itself is faked at the
start of every wall-clock second by the pps shim. Framing and checksum are written here from the
protocol description, independently of the daemon's code, so a shared mistake cannot hide.

It stops when standard input closes or --duration seconds have passed.
"""
import argparse
import math
import os
import select
import struct
import sys
import time
import tty

DLE, ETX, CRC_MARK = 0x10, 0x03, 0xFF
GPS_EPOCH_UNIX = 315964800  # 1980-01-06 00:00:00 UTC
WEEK_MS = 604800000


def crc16_xmodem(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def frame(packet):
    stuffed = packet.replace(b"\x10", b"\x10\x10")
    return (bytes([DLE]) + stuffed + bytes([DLE, CRC_MARK]) + struct.pack("<H", crc16_xmodem(stuffed))
            + bytes([DLE, ETX]))


class Deframer:
    """Cuts frames out of the byte stream; yields unstuffed packets whose checksum holds."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        packets = []
        while True:
            start = self.buf.find(bytes([DLE]))
            if start < 0:
                self.buf.clear()
                break
            del self.buf[:start]
            i, body = 1, bytearray()
            complete = False
            while i < len(self.buf):
                b = self.buf[i]
                if b != DLE:
                    body.append(b)
                    i += 1
                    continue
                if i + 1 >= len(self.buf):
                    break
                nxt = self.buf[i + 1]
                if nxt == DLE:
                    body += b"\x10\x10"
                    i += 2
                elif nxt == CRC_MARK:
                    if i + 6 > len(self.buf):
                        break
                    crc = struct.unpack("<H", bytes(self.buf[i + 2:i + 4]))[0]
                    if self.buf[i + 4] == DLE and self.buf[i + 5] == ETX and crc == crc16_xmodem(body):
                        packets.append(bytes(body).replace(b"\x10\x10", b"\x10"))
                    del self.buf[:i + 6]
                    complete = True
                    break
                else:
                    del self.buf[:i + 1]
                    complete = True
                    break
            if not complete:
                break
        return packets


def fp80(value):
    """The 10-byte little-endian x87 extended format of a float."""
    if value == 0:
        return bytes(10)
    sign = 0x8000 if value < 0 else 0
    mantissa, exponent = math.frexp(abs(value))  # abs(value) = mantissa * 2**exponent, 0.5 <= m < 1
    significand = int(mantissa * 2 ** 64)
    return struct.pack("<QH", significand, sign | (exponent - 1 + 16383))


def fixed_text(text, width):
    return text.encode("latin-1")[:width].ljust(width, b"\0")


class Receiver:
    def __init__(self, fd, offset_ns):
        self.fd = fd
        self.offset_ns = offset_ns
        self.periodic = False
        self.deframer = Deframer()

    def send(self, packet):
        data = frame(packet)
        while data:
            written = os.write(self.fd, data)
            data = data[written:]

    def gnss_week_ms(self, system_ns):
        gnss_ns = system_ns - self.offset_ns
        ms = (gnss_ns - GPS_EPOCH_UNIX * 10 ** 9) / 1e6
        week = int(ms // WEEK_MS)
        return week % 1024, ms - week * WEEK_MS

    def navigation(self, second_ns):
        week, ms = self.gnss_week_ms(second_ns)
        lat, lon = math.radians(55.75), math.radians(37.6167)
        return (bytes([0x88]) + struct.pack("<dddf", lat, lon, 150.0, 2.5) + fp80(ms)
                + struct.pack("<hdddfB", week, 0.0, 0.0, 0.0, 0.0, 0x01))

    def time_message(self, second_ns):
        week, ms = self.gnss_week_ms(second_ns)
        return bytes([0x72]) + fp80(ms) + struct.pack("<hBddHBH", week, 3, 0.0, 0.0, 18, 0, 0)

    def answer(self, packet):
        ident = packet[0]
        if ident == 0x1B:
            self.send(bytes([0x70]) + struct.pack("<B", 24) + fixed_text("SIM-BINR 1.0", 21)
                      + struct.pack("<I", 123456) + fixed_text("", 21) + struct.pack("<I", 0)
                      + fixed_text("", 21) + struct.pack("<I", 0))
        elif ident == 0x1E:
            self.send(bytes([0x74]) + fp80(0.0) * 5 + bytes([0x0F]))
        elif ident == 0x24:
            sats = [(1, 5, 0, 45, 120, 42), (1, 12, 0, 30, 240, 38), (2, 3, -4, 60, 10, 40)]
            self.send(bytes([0x52]) + b"".join(struct.pack("<BBbBHB", *s) for s in sats))
        elif ident == 0x21:
            self.send(bytes([0x60]) + struct.pack("<BBff", 2, 1, 1.2, 1.8))
        elif ident == 0x2B:
            self.send(bytes([0x4B]) + struct.pack("<ddIHhHHhBHdB", 0, 0, 0, 0, 18, 0, 0, 18, 1, 0, 0, 1))
        elif ident == 0xB2 and len(packet) >= 3:
            self.send(bytes([0xC2]) + packet[1:3])
        elif ident == 0xD7 and len(packet) >= 2 and packet[1] == 0x05:
            self.send(bytes([0xE7]) + packet[1:])
        elif ident in (0x27, 0x1F):
            self.periodic = True

    def tick(self, second_ns):
        if self.periodic:
            self.send(self.navigation(second_ns))
            self.send(self.time_message(second_ns))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--offset-ns", type=int, default=0,
                        help="system time minus the receiver's time, in nanoseconds")
    parser.add_argument("--phase-ms", type=int, default=150,
                        help="when in each wall-clock second the navigation message goes out")
    parser.add_argument("--duration", type=float, default=120.0)
    args = parser.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    print("PTY", os.ttyname(slave), flush=True)

    receiver = Receiver(master, args.offset_ns)
    deadline = time.monotonic() + args.duration
    next_second = (time.time_ns() // 10 ** 9 + 1) * 10 ** 9
    while time.monotonic() < deadline:
        due = next_second + args.phase_ms * 10 ** 6
        wait = max(0.0, (due - time.time_ns()) / 1e9)
        ready, _, _ = select.select([master, sys.stdin], [], [], min(wait, 0.05))
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
            break
        if master in ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                data = b""
            for packet in receiver.deframer.feed(data):
                receiver.answer(packet)
        if time.time_ns() >= due:
            # The navigation message describes the second that began at next_second.
            receiver.tick(next_second)
            next_second += 10 ** 9
    os.close(slave)
    os.close(master)


if __name__ == "__main__":
    main()
