#!/usr/bin/python3
"""drvuart_example.py: the steps of drvuart_example.c from Python, with
os.open, os.read/os.write and fcntl.ioctl on "/dev/drvuart".

    drvuart_example.py [-p PORT] [-r READ_PORT] [-m MODE] [-s SPEED_CODE]
                       [-t TIMEOUT_MS] [-d DEBUG_TEXT] MESSAGE

Against the virtual board (Debian's python3):
    drvuart-board --uart1 loop run -- /usr/bin/python3 drvuart_example.py hello
"""
import argparse
import ctypes
import fcntl
import os
import struct
import sys
import time

DEVICE = "/dev/drvuart"
MAX_TRANSFER = 1024

# The device's control commands are plain numbers.
UART_IOCTL_SET_PORT = 1
UART_IOCTL_SET_MODE = 2
UART_IOCTL_SET_BAUDRATE = 4
UART_IOCTL_WRITE_MULTI_DATA = 16
UART_IOCTL_GET_PARAMETER = 128
UART_IOCTL_SET_TIMEOUT = 136

RS_232_SPEED_115200 = 16

failed = False


def command(fd, cmd, arg):
    """One control command with a plain value; prints "ioctl CMD ret R [errno E]"."""
    global failed
    try:
        ret = fcntl.ioctl(fd, cmd, arg)
        print(f"ioctl {cmd} ret {ret}")
        return ret
    except OSError as e:
        print(f"ioctl {cmd} ret -1 errno {e.errno}")
        failed = True
        return -1


def open_port(port, mode, speed, timeout_ms):
    fd = os.open(DEVICE, os.O_RDWR)
    print(f"open fd {fd}")
    # The port first: the speed command programs the port of the current setting.
    command(fd, UART_IOCTL_SET_PORT, port)
    command(fd, UART_IOCTL_SET_MODE, mode)
    command(fd, UART_IOCTL_SET_BAUDRATE, speed)
    command(fd, UART_IOCTL_SET_TIMEOUT, timeout_ms)
    return fd


def read_all(fd, want, timeout_ms):
    """A read through the rings returns at once with what has arrived: repeat
    until everything is there or the time-out has passed."""
    got = b""
    deadline = time.monotonic() + timeout_ms / 1000
    while len(got) < want:
        part = os.read(fd, want - len(got))
        got += part
        if len(got) >= want or time.monotonic() >= deadline:
            break
        if not part:
            time.sleep(0.002)
    return got


def quoted(data):
    out = ""
    for b in data:
        c = chr(b)
        out += c if 0x20 <= b < 0x7F and c not in '"\\' else f"\\x{b:02x}"
    return f'"{out}"'


def main():
    global failed
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-p", type=lambda s: int(s, 0), default=1, dest="port")
    ap.add_argument("-r", type=lambda s: int(s, 0), default=None, dest="read_port")
    ap.add_argument("-m", type=lambda s: int(s, 0), default=1, dest="mode")
    ap.add_argument("-s", type=lambda s: int(s, 0), default=RS_232_SPEED_115200, dest="speed")
    ap.add_argument("-t", type=lambda s: int(s, 0), default=5000, dest="timeout")
    ap.add_argument("-d", default="drvuart_example\r\n", dest="debug_text")
    ap.add_argument("message")
    a = ap.parse_args()
    message = a.message.encode()
    if not 1 <= len(message) <= MAX_TRANSFER:
        sys.exit(f"drvuart_example.py: MESSAGE must have 1 to {MAX_TRANSFER} bytes")
    read_port = a.port if a.read_port is None else a.read_port

    try:
        fd = open_port(a.port, a.mode, a.speed, a.timeout)
        rfd = fd if read_port == a.port else open_port(read_port, a.mode, a.speed, a.timeout)
    except OSError as e:
        print(f"open {DEVICE} failed: {e.strerror}")
        return 1

    wrote = os.write(fd, message)
    print(f"write ret {wrote}")
    failed |= wrote != len(message)

    got = read_all(rfd, len(message), a.timeout)
    print(f"read ret {len(got)}" + (f" {quoted(got)}" if got else ""))
    failed |= got != message

    # Command 16: {UINT32 length, pointer} in this program's own layout; the
    # pointer names a buffer that stays alive across the call.
    text = a.debug_text.encode()
    data = ctypes.create_string_buffer(text, len(text))
    record = struct.pack("@IP", len(text), ctypes.addressof(data))
    try:
        fcntl.ioctl(fd, UART_IOCTL_WRITE_MULTI_DATA, record)
        print(f"ioctl {UART_IOCTL_WRITE_MULTI_DATA} ret 0")
    except OSError as e:
        print(f"ioctl {UART_IOCTL_WRITE_MULTI_DATA} ret -1 errno {e.errno}")
        failed = True

    # Command 128: four 32-bit codes written into a buffer of this program.
    setup = bytearray(b"\xff" * 16)
    try:
        ret = fcntl.ioctl(fd, UART_IOCTL_GET_PARAMETER, setup, True)
        print(f"ioctl {UART_IOCTL_GET_PARAMETER} ret {ret} setup " + " ".join(str(v) for v in struct.unpack("<4I", setup)))
        failed |= ret != 0
    except OSError as e:
        print(f"ioctl {UART_IOCTL_GET_PARAMETER} ret -1 errno {e.errno}")
        failed = True

    if rfd != fd:
        os.close(rfd)
    os.close(fd)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
