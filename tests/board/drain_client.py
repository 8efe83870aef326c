"""A pyserial client that takes everything a port sends until the line goes
away (the board ends), into a file.

  drain_client.py LINK OUT PAUSE_AFTER PAUSE_MS

Opens LINK (a PTY link, or tcp:PORT on the loopback address), sends one byte (the program's cue to start), prints "ready",
then reads; once PAUSE_AFTER bytes have come it stops reading for PAUSE_MS
(a client that falls behind for a moment), saying "paused after N", then
reads on. When the line
goes away it writes what came to OUT and prints "got N".
"""
import socket
import sys
import time

import serial


def main():
    link, out, pause_after, pause_ms = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if link.startswith("tcp:"):
        sock = socket.create_connection(("127.0.0.1", int(link[4:])))
        sock.sendall(b"g")

        def take():
            data = sock.recv(65536)
            if not data:
                raise EOFError
            return data
    else:
        port = serial.Serial(link, 115200, timeout=1)
        port.write(b"g")
        port.flush()

        def take():
            # Only what is there, or one byte: a read that gathers more would
            # lose what it gathered when the line goes away under it.
            return port.read(max(1, port.in_waiting))
    print("ready", flush=True)
    got = bytearray()
    paused = False
    try:
        while True:
            if not paused and len(got) >= pause_after:
                paused = True
                print("paused after %d" % len(got), flush=True)
                time.sleep(pause_ms / 1000.0)
            got += take()
    except (serial.SerialException, OSError, EOFError):
        pass
    with open(out, "wb") as f:
        f.write(got)
    print("got %d" % len(got), flush=True)


if __name__ == "__main__":
    main()
