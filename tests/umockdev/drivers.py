#!/usr/bin/python3
"""Run as PROGRAM under `drvuart-board run --` by the tests: each driver starts
device_probe programs (which inherit the node through the environment) and
prints what they reported, one line per step.

  drivers.py race PROBE ROUNDS        two programs claim uart1 at once, ROUNDS times
  drivers.py release PROBE SIGNAL MS  a program in a polled read of uart1 is ended by SIGNAL;
                                      then uart1 must be free for a new program
  drivers.py outlive PROBE N          a program in a slow polled write of N bytes to uart1, ended
                                      by the test; then uart1 must be free for a new program
  drivers.py order PROBE EXAMPLE      a program blocked in a read of uart0 while another
                                      one runs the C example on uart1
"""
import os
import signal
import subprocess
import sys
import time

DEADLINE = float(os.environ.get("DRVUART_TEST_DEADLINE", "60"))


def claim(probe):
    return subprocess.Popen([probe, "claim", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def race(probe, rounds):
    for r in range(int(rounds)):
        a, b = claim(probe), claim(probe)
        results = sorted([a.stdout.readline().strip(), b.stdout.readline().strip()])
        # Both hold their files until both have tried.
        for p in (a, b):
            p.stdin.close()
            p.wait()
        print(f"round {r}: {results[0]} | {results[1]}", flush=True)
    return 0


def claim_after(probe, victim):
    victim.wait()
    print(f"victim status {victim.returncode}", flush=True)
    # A request in progress runs to its end (a read to its time-out); then
    # the port is free.
    until = time.monotonic() + DEADLINE
    tries = 0
    while time.monotonic() < until:
        tries += 1
        c = claim(probe)
        got = c.stdout.readline().strip()
        c.stdin.close()
        c.wait()
        if got == "claim ret 0":
            print(f"claimed after the victim ended (try {tries})", flush=True)
            return 0
        time.sleep(0.01)  # a new try every 10 ms: the port is polled, not waited on
    print(f"uart1 still held {DEADLINE} s after the victim ended", flush=True)
    return 1


def release(probe, signame, ms):
    victim = subprocess.Popen([probe, "hold-read", "1", "0", ms], stdout=subprocess.PIPE, text=True)
    line = victim.stdout.readline().strip()
    print(f"victim: {line}", flush=True)
    if not line.startswith("reading "):
        return 1
    victim.send_signal(getattr(signal, signame))
    return claim_after(probe, victim)


def outlive(probe, n):
    victim = subprocess.Popen([probe, "slow-write", "1", n], stdout=subprocess.PIPE, text=True)
    line = victim.stdout.readline().strip()
    print(f"victim: {line}", flush=True)
    if not line.startswith("writing "):
        return 1
    return claim_after(probe, victim)


def order(probe, example):
    # Mode 0 on the debug port: the read waits for a character (up to the
    # time-out) inside the board.
    blocked = subprocess.Popen([probe, "hold-read", "0", "0", "600000", "1"], stdout=subprocess.PIPE, text=True)
    print(f"blocked: {blocked.stdout.readline().strip()}", flush=True)
    ex = subprocess.run([example, "-p", "1", "hello"], stdout=subprocess.PIPE, text=True, timeout=DEADLINE)
    print(f"example status {ex.returncode}: {ex.stdout.splitlines()[-3:] if ex.stdout else []}", flush=True)
    # The test sends a character to uart0 once it has seen this line.
    print("example done", flush=True)
    print(f"blocked: {blocked.stdout.readline().strip()}", flush=True)
    blocked.wait()
    return 0 if ex.returncode == 0 else 1


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "race":
        return race(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 5 and sys.argv[1] == "release":
        return release(sys.argv[2], sys.argv[3], sys.argv[4])
    if len(sys.argv) == 4 and sys.argv[1] == "outlive":
        return outlive(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 4 and sys.argv[1] == "order":
        return order(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
