#!/usr/bin/env python3
# Writes the seed corpus of zul_filestorage_server_message_fuzzer: records
# of two bytes of body length (little-endian) and a ServerMessage body. The
# stand-in tables hold a listing (id 1), a one-shot command (2), a download
# (3), an upload waiting for READY (4) and one transferring (5).
import os

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)

def field(num, wire, payload):
    key = varint((num << 3) | wire)
    if wire == 2:
        return key + varint(len(payload)) + payload
    return key + payload

def s(num, text):
    return field(num, 2, text if isinstance(text, bytes) else text.encode())

def u(num, n):
    return field(num, 0, varint(n))

def env(num, body):
    return field(num, 2, body)

def rec(body):
    return len(body).to_bytes(2, "little") + body

def result(rid, code, msg=""):
    return env(10, u(10, rid) + u(20, code) + (s(30, msg) if msg else b""))

def info(kind, name):
    return u(10, kind) + s(20, name) + s(21, name) + s(30, "2026-01-02T03:04:05Z") + u(40, 7) + s(50, "text/plain")

def batch(rid, entries):
    return env(20, u(10, rid) + b"".join(field(20, 2, info(k, n)) for k, n in entries))

def ack(rid, n):
    return env(30, u(1, rid) + u(2, n))

def status(service, value):
    return env(1, u(1, service) + u(2, value))

seeds = {
    "listing_ok": rec(batch(1, [(0, "a"), (1, "b"), (0, "c")])) + rec(batch(1, [(0, "d"), (0, "e")])) + rec(result(1, 10)),
    "listing_not_found": rec(batch(1, [(0, "a")])) + rec(result(1, 52, "gone")),
    "listing_bad_type": rec(batch(1, [(7, "x")])) + rec(result(1, 10)),
    "stray_batch_for_oneshot": rec(batch(2, [(0, "a")])) + rec(result(2, 10)) + rec(result(2, 10)),
    "download_error": rec(result(3, 50, "no")) + rec(result(3, 10)),
    "upload_ready_then_ack": rec(result(4, 15)) + rec(ack(4, 16384)) + rec(result(4, 15)) + rec(result(4, 10)),
    "upload_refused": rec(result(4, 51, "exists")) + rec(result(5, 25, "full")),
    "transfer_acks": rec(ack(5, 1)) * 5 + rec(ack(9, 1)) + rec(result(5, 20)),
    "statuses": rec(status(0, 1)) + rec(status(1, 0)) + rec(status(7, 1)) + rec(status(0, 9)),
    "codes": b"".join(rec(result(2, c)) for c in (0, 53, 15, 30, 40, 51)),
    "push_open": rec(env(40, u(10, 1) + s(20, "r") + s(30, "f") + u(40, 9))),
    "no_member": rec(u(2, 1)) + rec(b""),
    "truncated": rec(batch(1, [(0, "a")])[:-4]),
    "bad_utf8": rec(batch(1, [(0, b"\xc3\x28")])),
    # Numbers outside each enumeration, negative ones too (ten-byte varints).
    "out_of_range_enums": rec(batch(1, [((1 << 64) - 1, "neg"), (0x7FFFFFFF, "big")])) + rec(result(1, (1 << 64) - 5))
    + rec(status((1 << 64) - 1, (1 << 64) - 2)) + rec(result(2, (1 << 64) - 1)),
    "many_batches": b"".join(rec(batch(1, [(0, "f%d" % i) for i in range(40)])) for _ in range(20)),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "server_message")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
