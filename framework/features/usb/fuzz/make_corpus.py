#!/usr/bin/env python3
"""Writes the USB fuzz targets' seeds into corpus/ beside this script."""
import os
import struct

os.chdir(os.path.dirname(os.path.abspath(__file__)))


def varint(v):
    v &= (1 << 64) - 1
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def write(kind, name, data):
    os.makedirs(os.path.join("corpus", kind), exist_ok=True)
    with open(os.path.join("corpus", kind, name), "wb") as f:
        f.write(data)


def control(*texts):
    return b"".join(b"%04X" % len(t) + t for t in texts)


PIECES = b"\x03\x11\x01\x40"
write("notification", "device_added_info", PIECES + control(
    b"device_added 1-2.3,7,Flash Drive",
    b"device_info 1-2.3,1,8,6,80,0,2385,5734,0,Flash Drive,Maker,SN\\,1,2",
    b"plugged_eol"))
write("notification", "shared_acquired", PIECES + control(
    b"shared ,,7700,usb1,1-2.3,Flash Drive,Flash Drive,,,,,,id=5",
    b"acquired ,,7700,usb1,1-2.3,Flash Drive,Flash Drive,,,,,,id=-1",
    b"unshared ,,7700,usb1,1-2.3,Flash Drive,Flash Drive,,,,,", b"released x"))
write("notification", "errors", PIECES + control(
    b"error not_authorized denied", b"error not_authorized", b"error something", b"version 1.2.3",
    b"device_removed ", b"bogus word"))
write("notification", "short_info", PIECES + control(b"device_info a,b,c,d,e,f,g,h,i,j,k,l"))
write("notification", "lower_hex", PIECES + b"000aversion 12" + b"+00Bunshare_all")
write("notification", "bad_header", PIECES + b"zzzzplugged_eol")
write("notification", "too_long", PIECES + b"FFFF" + b"x" * 10)

def data_frame(dev, payload):
    body = struct.pack("<i", dev) + payload
    return struct.pack("<I", len(body)) + body

write("data_frame", "two_frames", PIECES + data_frame(3, b"\x01" * 96) + data_frame(-1, b"\x02" * 200))
write("data_frame", "short_99", PIECES + struct.pack("<I", 99) + b"\0" * 99 + data_frame(0, b"\0" * 96))
write("data_frame", "too_long", PIECES + struct.pack("<I", 4194305) + b"\0" * 8)
write("data_frame", "partial", PIECES + struct.pack("<I", 1000) + b"\0" * 50)

entry = (field(1, 2, b"Cam") + field(2, 0, 14) + field(3, 0, 1) + field(4, 0, -1) + field(5, 0, 1133)
         + field(6, 0, -1) + field(7, 0, 1) + field(8, 0, 0))
write("server_message", "handshake", field(1, 2, field(1, 0, 42)))
write("server_message", "allowlist", field(2, 2, field(1, 2, entry) + field(1, 2, field(1, 2, b"Any"))))
write("server_message", "allowlist_empty", field(2, 2, b""))
write("server_message", "data_packet", field(3, 2, field(1, 0, 7)))
write("server_message", "add_response", field(4, 2, field(1, 0, 3) + field(2, 0, 1) + field(3, 2, b"refused")))
write("server_message", "remove_response", field(5, 2, field(1, 0, 3)))
write("server_message", "no_member", b"")
write("server_message", "unknown_field", field(9, 0, 1))
write("server_message", "truncated", field(2, 2, field(1, 2, entry))[:-3])
write("server_message", "bad_utf8", field(2, 2, field(1, 2, field(1, 2, b"\xff\xfe"))))

# Control answers: a flag byte (1 speed patching, 2 descriptor patching),
# then the URB and its data.
def control_answer(function, setup, descriptors, pipe=0x9999):
    urb = bytearray(136)
    struct.pack_into("<HH", urb, 0, 136, function)
    struct.pack_into("<Q", urb, 24, pipe)
    urb[128:136] = setup
    return bytes(urb) + descriptors

CONFIG = bytes([9, 2, 55, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 80, 0, 7, 5, 0x81, 2, 0, 4, 0,
                7, 5, 2, 2, 0, 4, 0, 9, 4, 1, 0, 0, 3, 0, 0, 0, 9, 4, 1, 1, 1, 3, 0, 0, 0, 7, 5, 0x83, 3, 8, 0, 10])
DEVICE = bytes([18, 1, 0x20, 3, 0, 0, 0, 9, 0x51, 9, 0x66, 0x16, 0, 1, 1, 2, 3, 1])
write("control_answer", "config", b"\x01" + control_answer(0x0B, bytes([0x80, 6, 0, 2, 0, 0, 0xff, 0]), CONFIG))
write("control_answer", "config_zero_length", b"\x00" + control_answer(
    0x0B, bytes([0x80, 6, 0, 2, 0, 0, 0xff, 0]), CONFIG[:18] + b"\x00" + CONFIG[19:]))
write("control_answer", "device_patched", b"\x02" + control_answer(0x08, bytes([0x80, 6, 0, 1, 0, 0, 18, 0]), DEVICE))
sel = bytearray(40 + 72)
struct.pack_into("<H", sel, 0, len(sel))
struct.pack_into("<Q", sel, 32, 0x77)
struct.pack_into("<HxxxxxxxxxxxxxxI", sel, 40, 72, 2)
sel[40 + 24 + 2] = 0x81
sel[40 + 48 + 2] = 0x02
write("control_answer", "select_configuration", b"\x00" + bytes(sel))
short = bytearray(40 + 48)
struct.pack_into("<H", short, 0, len(short))
struct.pack_into("<Q", short, 32, 0x77)
struct.pack_into("<H", short, 40, 20)
write("control_answer", "select_short_record", b"\x00" + bytes(short))
seli = bytearray(32 + 48)
struct.pack_into("<HH", seli, 0, len(seli), 1)
struct.pack_into("<H", seli, 32, 48)
seli[34], seli[35] = 1, 1
struct.pack_into("<I", seli, 48, 1)
write("control_answer", "select_interface", b"\x00" + bytes(seli))

# Channel dispatch: records of two bytes of body length, a payload flag and
# the body, made of the server message seeds above.
def record(name, payload):
    with open(os.path.join("corpus", "server_message", name), "rb") as f:
        body = f.read()
    return struct.pack("<H", len(body)) + bytes([payload]) + body

write("channel_dispatch", "sequence", record("allowlist", 0) + record("data_packet", 1) + record("data_packet", 0)
      + record("add_response", 0) + record("remove_response", 0) + record("handshake", 0)
      + record("allowlist_empty", 0))
write("channel_dispatch", "no_member", record("no_member", 0) + record("unknown_field", 0))
write("channel_dispatch", "broken", record("truncated", 0) + record("bad_utf8", 1))
