"""The far end of a board port for the tests: a pyserial client on a PTY.

Reads commands on standard input, one per line, and answers each with one
line on standard output:
  send HEX        write the bytes       -> "ok"
  recv N MS       read up to N bytes, waiting at most MS milliseconds
                                        -> "got HEX"
  quit            close the port and end
It prints "ready" once the port is open.
"""
import sys
import time

import serial


def main():
    port = serial.Serial(sys.argv[1], 115200, timeout=0.05)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "send":
            port.write(bytes.fromhex(words[1] if len(words) > 1 else ""))
            port.flush()
            print("ok", flush=True)
        elif words[0] == "recv":
            want = int(words[1])
            until = time.monotonic() + int(words[2]) / 1000.0
            got = b""
            while len(got) < want and time.monotonic() < until:
                got += port.read(want - len(got))
            print("got " + got.hex(), flush=True)
        elif words[0] == "quit":
            break
    port.close()


if __name__ == "__main__":
    main()
