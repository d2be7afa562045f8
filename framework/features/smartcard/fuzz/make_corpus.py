#!/usr/bin/env python3
"""Writes the seed corpus of zul_smartcard_wire_fuzzer: one valid request per
call and a few edge requests. Byte 0 is the call's index in the fuzz
target's table, byte 1 the version (minor of 1.x; 0x10 for major 0)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'wire')
CALLS = ['establish', 'release', 'list', 'connect', 'reconnect', 'disconnect', 'begin', 'end',
         'transmit', 'control', 'status', 'gsc', 'cancel', 'getattrib', 'setattrib', 'txcount',
         'devtype', 'readcache', 'writecache', 'icon']


def name(text):
    raw = text.encode() + b'\0'
    return raw + b'\0' * (128 - len(raw))


def handle(v):
    return struct.pack('<q', v)


def reader_state(text, cur, ev, atr):
    return name(text) + struct.pack('<III', cur, ev, len(atr)) + atr + b'\0' * (33 - min(len(atr), 33))


SEEDS = {
    'establish': [struct.pack('<I', 2) + bytes(12)],
    'release': [handle(0x57828ec0) + bytes(4)],
    'list': [handle(1) + bytes(8)],
    'connect': [handle(1) + name('Virtual PCD 00 00') + struct.pack('<II', 2, 3) + bytes(16),
                handle(1) + b'\xff' * 60 + b'\0' * 68 + struct.pack('<II', 2, 3) + bytes(16)],
    'reconnect': [handle(2) + struct.pack('<IIIII', 2, 3, 1, 0, 0)],
    'disconnect': [handle(2) + struct.pack('<II', 0, 0)],
    'begin': [handle(2) + bytes(4)],
    'end': [handle(2) + bytes(8)],
    'transmit': [handle(2) + struct.pack('<IIIII', 2, 14, 2, 258, 0) + bytes.fromhex('00A4040009A00000030800001000'),
                 handle(2) + struct.pack('<IIIII', 2, 0, 0xffffffff, 100000, 0)],
    'control': [handle(2) + struct.pack('<IIIII', 3400, 2, 64, 0, 0) + b'\x01\x02'],
    'status': [handle(2) + bytes(280)],
    'gsc': [handle(1) + struct.pack('<III', 1000, 2, 0) +
            reader_state('\\\\?PnP?\\Notification', 0, 0, b'') +
            reader_state('Virtual PCD 00 00', 0x10, 0, bytes([0x3b] * 40)),
            handle(1) + struct.pack('<III', 0, 0, 0)],
    'cancel': [handle(1) + bytes(4)],
    'getattrib': [handle(2) + struct.pack('<I', 0x90303) + bytes(264) + struct.pack('<II', 0xffffffff, 0)],
    'setattrib': [handle(2) + struct.pack('<I', 0x7fff0003) + b'\x05' * 10 + bytes(254) + struct.pack('<II', 10, 0)],
    'txcount': [handle(2) + bytes(8)],
    'devtype': [handle(2) + name('Virtual PCD 00 01') + bytes(8)],
    'readcache': [handle(2) + bytes(range(16)) + struct.pack('<III', 1, 0, 0) + b'Cached_CardProperty_Read Only Mode_0\0'],
    'writecache': [handle(2) + bytes(range(16)) + struct.pack('<III', 1, 3, 0) + b'\x01\x02\x03' + b'name\0'],
    'icon': [handle(2) + bytes(8) + b'Virtual PCD 00 00\0'],
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for index, call in enumerate(CALLS):
        for n, body in enumerate(SEEDS[call]):
            for version in (1, 2):
                with open(os.path.join(OUT, f'{call}-{n}-v1{version}'), 'wb') as f:
                    f.write(bytes([index, version]) + body)
    # Legacy layout of version 0.x and a short request.
    with open(os.path.join(OUT, 'setattrib-legacy-v0'), 'wb') as f:
        f.write(bytes([CALLS.index('setattrib'), 0x10]) + SEEDS['setattrib'][0])
    with open(os.path.join(OUT, 'connect-short'), 'wb') as f:
        f.write(bytes([CALLS.index('connect'), 2]) + handle(1) + b'abc')


if __name__ == '__main__':
    main()
