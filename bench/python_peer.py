#!/usr/bin/env python3
"""The straightforward Python peer of loader_update_bench: the same bytes as the C peer, one
write per message, then a blocking read of the one-byte answer, checked against the expected
answer. Usage: python_peer.py PORT MESSAGES; MESSAGES holds, per message, its length (two
bytes, big-endian), the bytes and the expected answer byte. Prints "ok WALL CPU" in seconds,
measured from the first command byte to the last answer, or "failed"."""
import os
import sys
import time


def read_messages(path):
    with open(path, "rb") as f:
        data = f.read()
    messages, at = [], 0
    while at < len(data):
        size = int.from_bytes(data[at:at + 2], "big")
        messages.append((data[at + 2:at + 2 + size], data[at + 2 + size]))
        at += 3 + size
    return messages


def main():
    port, path = sys.argv[1], sys.argv[2]
    messages = read_messages(path)
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    wall, cpu = time.perf_counter(), time.process_time()
    for message, expected in messages:
        os.write(fd, message)
        answer = os.read(fd, 1)
        if answer != bytes([expected]):
            print("failed")
            return 1
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    os.close(fd)
    print("ok %.6f %.6f" % (wall, cpu))
    return 0


if __name__ == "__main__":
    sys.exit(main())
