#!/usr/bin/python3
"""The far end of the daemon's NMEA output, read by an outside NMEA 0183 parser.

It opens a pty pair, prints "PTY <slave path>" on standard output (the daemon's NMEA port), and
then one line for every sentence that arrives, as pynmea2 (Debian's python3-nmea2) reads it with
its checksum check: "ok <sentence>" or "BAD <sentence> (<reason>)", or with --json one JSON
object per sentence: {"raw", "ok", "error", "type", "fields": {name: text}, "latitude",
"longitude"}. It stops when standard input closes.
"""
import argparse
import json
import os
import select
import sys
import tty

try:
    import pynmea2
except ImportError:  # the package is python3-nmea2
    pynmea2 = None

MAX_LINE = 4096


def describe(raw):
    text = raw.decode("ascii", errors="replace")
    entry = {"raw": text, "ok": False, "error": None, "type": None, "fields": {}}
    if pynmea2 is None:
        entry["error"] = "python3-nmea2 is not installed"
        return entry
    try:
        sentence = pynmea2.parse(text, check=True)
    except (pynmea2.ParseError, pynmea2.ChecksumError, ValueError) as error:
        entry["error"] = str(error)
        return entry
    entry["ok"] = True
    entry["type"] = sentence.sentence_type
    names = [field[1] for field in sentence.fields]
    entry["fields"] = dict(zip(names, sentence.data))
    for name in ("latitude", "longitude"):
        try:
            entry[name] = getattr(sentence, name)
        except (AttributeError, TypeError, ValueError):
            pass
    return entry


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="one JSON object per sentence")
    args = parser.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    print("PTY", os.ttyname(slave), flush=True)
    # The slave stays open here too, so that the master does not fail while the daemon has
    # closed the port between two opens.
    buffer = b""
    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select([master, stdin], [], [])
        if stdin in ready and not os.read(stdin, 4096):
            break
        if master not in ready:
            continue
        buffer += os.read(master, 4096)
        *lines, buffer = buffer.split(b"\r\n")
        if len(buffer) > MAX_LINE:
            lines.append(buffer)
            buffer = b""
        for raw in lines:
            entry = describe(raw)
            if args.json:
                print(json.dumps(entry), flush=True)
            elif entry["ok"]:
                print("ok ", entry["raw"], flush=True)
            else:
                print("BAD", entry["raw"], "(%s)" % entry["error"], flush=True)


if __name__ == "__main__":
    main()
