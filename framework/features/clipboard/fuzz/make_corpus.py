#!/usr/bin/env python3
# Writes the seed corpus of zul_clipboard_server_message_fuzzer: records of
# two bytes of body length (little-endian) and a ServerMessage body.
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

handshake = env(1, u(1, 42))
supported = env(10, s(1, "zul/text") + s(2, "zul/text") + s(2, "zul/raw-windows"))
update = env(20, s(1, "zul/text") + s(1, "CF_UNICODETEXT"))
request = env(30, s(1, "zul/text") + u(2, 7))
data_ok = env(40, s(1, "zul/text") + u(2, 7))
data_err7 = env(40, s(1, "zul/text") + u(2, 7) + u(3, 7))

seeds = {
    "iteration": rec(handshake) + rec(supported) + rec(update) + rec(request) + rec(data_ok),
    "two_handshakes": rec(handshake) + rec(supported) + rec(handshake) + rec(env(1, u(1, 43))) + rec(supported),
    "update_before_targets": rec(update) + rec(handshake) + rec(env(10, s(2, "zul/text"))) + rec(update),
    "error_out_of_range": rec(data_err7) + rec(env(40, u(3, 2))),
    "unknown_member": rec(field(50, 0, varint(1))) + rec(b""),
    "unknown_inner_fields": rec(env(30, s(1, "zul/html") + u(9, 1) + field(15, 5, b"\0\0\0\0") + u(2, 1))),
    "bad_utf8": rec(env(20, s(1, b"\xc3\x28"))),
    "truncated": rec(env(20, s(1, "zul/text"))[:-3]),
    "empty_update": rec(env(20, b"")),
    "many_targets": rec(env(20, b"".join(s(1, "t%d" % i) for i in range(300)))),
    "raw_mode_case": rec(env(10, s(1, "x") + s(2, "ZUL/RAW-WINDOWS") + s(2, "zul/raw-windows "))),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "server_message")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
