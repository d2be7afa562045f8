#!/usr/bin/env python3
"""Writes the seed corpus of zul_input_protocol_fuzzer (corpus/input_protocol).

A seed is a list of records: options (bit 0: the payload follows, the rest of
the seed; bits 1-3: delivery flags; bits 4-7: minor version of 1.x), the
body's length (2 bytes, little-endian), the body (a ServerMessage).
"""
import os
import struct

def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)

def key(field, wire):
    return varint(field << 3 | wire)

def vint(field, value):
    return key(field, 0) + varint(value)

def msg(field, body):
    return key(field, 2) + varint(len(body)) + body

def dbl(field, value):
    return key(field, 1) + struct.pack('<d', value)

def text(field, value):
    return msg(field, value)

def record(body, minor=8, flags=0, payload=None):
    options = (minor << 4) | (flags << 1) | (1 if payload is not None else 0)
    out = bytes([options]) + struct.pack('<H', len(body)) + body
    return out + (payload or b'')

def cursor_image(id_, w, h, hx=0, hy=0, fmt=1):
    return msg(10, vint(1, id_) + vint(10, w) + vint(11, h) + vint(20, hx) + vint(21, hy) + vint(30, fmt))

def cursors(current, images, hidden=False):
    body = vint(1, current) + (vint(2, 1) if hidden else b'') + b''.join(images)
    return msg(40, body)

seeds = {
    'cursors_walk': record(cursors(5, [cursor_image(5, 2, 2), cursor_image(0, 1, 1), cursor_image(6, 1, 1)]),
                           payload=bytes(range(20))),
    'cursors_short': record(cursors(7, [cursor_image(7, 2, 2)]), payload=bytes(15)),
    'cursors_no_payload': record(cursors(7, [cursor_image(7, 1, 1)])),
    'cursors_oversized': record(cursors(8, [cursor_image(8, 2000, 1), cursor_image(9, 1, 1, 20, 20)]),
                                payload=bytes(8000 + 4)),
    'cursors_huge_dimensions': record(cursors(8, [cursor_image(8, 0xFFFFFFFF, 0xFFFFFFFF)]), payload=bytes(4)),
    'cursors_hidden': record(cursors(0, [], hidden=True)),
    'capabilities_and_status': record(msg(10, msg(1, b'\x00\x01\x07') + vint(20, 2)))
        + record(msg(50, vint(1, 1) + vint(2, 3)))
        + record(msg(50, vint(1, 3) + vint(2, 7))),
    'invalidate': record(msg(41, msg(1, b'\x01\x02'))) + record(msg(42, b'')) + record(msg(41, vint(1, 0))),
    'layout_15': record(msg(43, vint(1, 2) + text(2, b'macOS/com.apple.keylayout/German') + text(3, b'de')), minor=5),
    'layout_15_no_slash': record(msg(43, text(2, b'macOS')), minor=5),
    'layout_16': record(msg(43, vint(1, 9) + text(3, b'en') + text(7, b'us') + text(8, b'com.apple.keylayout.US')),
                        minor=6),
    'gamepad': record(msg(60, vint(1, 3) + vint(10, 2))) + record(msg(61, vint(1, 3)))
        + record(msg(62, vint(1, 0) + msg(2, vint(1, 0) + dbl(2, 0.5)) + msg(2, dbl(2, 1.7)))),
    'webauthn': record(msg(70, text(1, b'req-1') + text(2, b'{"a":1}') + vint(3, 1))) + record(msg(71, text(1, b'req-1'))),
    'webauthn_bad_utf8': record(msg(70, text(2, b'\xff'))),
    'key_injection': record(msg(80, vint(1, 1)), minor=4) + record(msg(80, vint(1, 1)), minor=3)
        + record(msg(80, vint(1, 5)), minor=8),
    'motion_ack_position': record(msg(20, vint(1, 3))) + record(msg(30, vint(1, 10) + vint(2, 20))),
    'injection_delay': record(msg(90, vint(1, 16))),
    'empty_and_unknown': record(b'') + record(vint(12, 1)),
    'lost_datagram': record(msg(30, vint(1, 1)), flags=4),
    'merge_position': record(msg(30, vint(1, 5)) + msg(30, vint(2, 7))),
    'long_key_form': record(b'\xd2\x82\x80\x80\x80\x00\x00'),
    'vibration_varint': record(msg(62, msg(2, vint(2, 1)))),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'input_protocol')
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data)
