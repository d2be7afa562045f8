#!/usr/bin/env python3
"""Writes the seed corpora of the frame-pipeline fuzzers.

    framework/display/fuzz/make_corpus.py [corpus folder]

Each seed is a small input that takes one real path through a decoder or the
received-frames bookkeeping: well-formed tiles in every output layout, the
refusals a server can provoke (size mismatch, wrong subsampling, oversized
JPEG, corrupt LZ4), short sequences of layouts, streams, tiles and swaps, and
H.264 and AV1 streams of other sizes than their tile or head (some with a
parameter set rewritten to declare a huge picture), and display-channel
sessions as a server sends them (handshake, codecs, layouts, streams, tiles,
swaps, unreliable codec frames, services, seamless windows, statistics).
The files are committed; run this again after changing a fuzzer's input
layout. Needs liblz4 (through ctypes), cjpeg (Debian libjpeg-turbo-progs) and
the ffmpeg CLI (Debian ffmpeg: libx264, libaom). The output is the same on
every run.
"""
import ctypes
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")

_lz4 = ctypes.CDLL("liblz4.so.1")


def lz4(data: bytes) -> bytes:
    cap = _lz4.LZ4_compressBound(len(data))
    dst = ctypes.create_string_buffer(max(cap, 1))
    n = _lz4.LZ4_compress_default(data, dst, len(data), cap)
    if n <= 0:
        raise RuntimeError("LZ4_compress_default failed")
    return dst.raw[:n]


def unlz4(block: bytes, size: int) -> bytes:
    dst = ctypes.create_string_buffer(max(size, 1))
    n = _lz4.LZ4_decompress_safe(block, dst, len(block), size)
    if n != size:
        raise RuntimeError("LZ4 round trip failed")
    return dst.raw[:n]


def qoi_encode(rgb: bytes) -> bytes:
    """The pixel coding the tile decoder reads: (c0, c1, c2) is (b, g, r) of
    the source bytes r, g, b; runs, table hits, small differences, literals."""
    px = [(rgb[i + 2], rgb[i + 1], rgb[i]) for i in range(0, len(rgb), 3)]
    table = [(0, 0, 0)] * 64
    cur = (0, 0, 0)
    out = bytearray()
    i = 0
    while i < len(px):
        p = px[i]
        if p == cur:
            n = 1
            while i + n < len(px) and px[i + n] == cur and n < 127:
                n += 1
            out.append(0x80 | (n - 1))
            i += n
        else:
            h = (3 * p[0] + 5 * p[1] + 7 * p[2]) % 64
            d = [((p[k] - cur[k] + 2) & 0xFF) for k in range(3)]
            if table[h] == p:
                out.append(h)
            elif all(v < 4 for v in d):
                out.append(0x40 | d[0] << 4 | d[1] << 2 | d[2])
            else:
                out += bytes([0xFF, p[0], p[1], p[2]])
            cur = p
            i += 1
        table[(3 * cur[0] + 5 * cur[1] + 7 * cur[2]) % 64] = cur
    return bytes(out)


def desktop_rgb(w: int, h: int, seed: int) -> bytes:
    """Flat areas, a gradient bar, a few text-like specks: what screen tiles
    hold, so that every QOI operation occurs."""
    rnd = random.Random(seed)
    out = bytearray()
    for y in range(h):
        for x in range(w):
            if y < h // 4:
                out += bytes([(40 + x) & 0xFF, (60 + x) & 0xFF, 200])  # title bar gradient
            elif rnd.random() < 0.08:
                out += bytes([rnd.randrange(256) for _ in range(3)])  # glyph edges
            elif (x // 4 + y // 4) % 3 == 0:
                out += bytes([250, 250, 250])
            else:
                out += bytes([30, 30, 30])
    return bytes(out)


def noise(n: int, seed: int) -> bytes:
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(n))


def nv12(w: int, h: int, seed: int) -> bytes:
    cw, ch = (w + 1) // 2, (h + 1) // 2
    return noise(w * h + 2 * cw * ch, seed)


def jpeg(w: int, h: int, *args: str, seed: int = 1) -> bytes:
    rgb = desktop_rgb(w, h, seed)
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "in.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h) + rgb)
        return subprocess.run(["cjpeg", "-quality", "80", *args, ppm], check=True, capture_output=True).stdout


def write(fuzzer: str, name: str, data: bytes) -> None:
    folder = os.path.join(OUT, fuzzer)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# JPEG tiles: [width - 1, height - 1, layout (0 BGRA, 1 I420, 2 I444), 0] + JPEG.
BGRA, I420, I444 = 0, 1, 2


def jpeg_tile(name: str, w: int, h: int, layout: int, data: bytes) -> None:
    write("jpeg_tile", name, bytes([w - 1, h - 1, layout, 0]) + data)


def jpeg_seeds() -> None:
    j420 = jpeg(16, 16, "-sample", "2x2")
    j444 = jpeg(16, 16, "-sample", "1x1")
    jpeg_tile("bgra_16x16", 16, 16, BGRA, j420)
    jpeg_tile("i420_16x16", 16, 16, I420, j420)
    jpeg_tile("i444_16x16", 16, 16, I444, j444)
    jpeg_tile("i420_from_444_mismatch", 16, 16, I420, j444)
    jpeg_tile("i444_from_420_mismatch", 16, 16, I444, j420)
    odd = jpeg(17, 13, "-sample", "2x2")
    jpeg_tile("i420_odd_17x13", 17, 13, I420, odd)
    jpeg_tile("bgra_odd_17x13", 17, 13, BGRA, odd)
    big = jpeg(20, 20, "-sample", "2x2")
    jpeg_tile("bgra_cropped_20_to_16", 16, 16, BGRA, big)
    jpeg_tile("i420_cropped_20_to_16", 16, 16, I420, big)
    jpeg_tile("i444_smaller_8_in_16", 16, 16, I444, jpeg(8, 8, "-sample", "1x1"))
    jpeg_tile("bgra_smaller_8_in_16", 16, 16, BGRA, jpeg(8, 8))
    jpeg_tile("bgra_too_wide_300", 8, 8, BGRA, jpeg(300, 8))
    grey = jpeg(16, 16, "-grayscale")
    jpeg_tile("gray_as_i420", 16, 16, I420, grey)
    jpeg_tile("gray_as_bgra", 16, 16, BGRA, grey)
    jpeg_tile("i444_progressive_24", 24, 24, I444, jpeg(24, 24, "-sample", "1x1", "-progressive"))
    jpeg_tile("bgra_restart_32", 32, 32, BGRA, jpeg(32, 32, "-restart", "1"))
    jpeg_tile("bgra_truncated", 16, 16, BGRA, j420[: len(j420) // 2])
    jpeg_tile("i420_96x96", 96, 96, I420, jpeg(96, 96, "-sample", "2x2"))


# LZ4 tiles: [capabilities, width - 1, height - 1, flags (1 BGRA output,
# 2 two units), unit 0 height - 1, unit 1 height - 1, 0, 0] + payload; the
# capabilities index 0 RGB, 1 RGB + QOI, 2 NV12 BT.601, 3 NV12 BT.709; two
# units split the payload in halves.
RGB, QOI, NV601, NV709 = 0, 1, 2, 3


def lz4_tile(name: str, caps: int, w: int, h: int, payload: bytes, bgra=False, units=None) -> None:
    flags = (1 if bgra else 0) | (2 if units else 0)
    u0, u1 = units or (1, 1)
    write("lz4_tile", name, bytes([caps, w - 1, h - 1, flags, u0 - 1, u1 - 1, 0, 0]) + payload)


def two_units(a: bytes, b: bytes) -> bytes:
    if len(a) != len(b):
        raise RuntimeError("units must have the same block length")
    return a + b


def lz4_seeds() -> None:
    rgb = noise(8 * 4 * 3, 2)
    lz4_tile("rgb_8x4", RGB, 8, 4, lz4(rgb))
    lz4_tile("rgb_8x4_bgra", RGB, 8, 4, lz4(rgb), bgra=True)
    lz4_tile("rgb_one_byte_short", RGB, 8, 4, lz4(rgb[:-1]))
    lz4_tile("rgb_one_byte_long", RGB, 8, 4, lz4(rgb + b"\0"))
    flat = desktop_rgb(32, 16, 3)
    lz4_tile("rgb_32x16_matches", RGB, 32, 16, lz4(flat))
    corrupt = bytearray(lz4(flat))
    corrupt[len(corrupt) // 2] ^= 0xFF
    lz4_tile("rgb_corrupt_block", RGB, 32, 16, bytes(corrupt))
    lz4_tile("nv12_601_6x4_bgra", NV601, 6, 4, lz4(nv12(6, 4, 4)), bgra=True)
    lz4_tile("nv12_709_5x3_bgra", NV709, 5, 3, lz4(nv12(5, 3, 5)), bgra=True)
    lz4_tile("nv12_709_5x3", NV709, 5, 3, lz4(nv12(5, 3, 5)))
    lz4_tile("rgb_units_4x2_4x2", RGB, 4, 4, two_units(lz4(noise(24, 6)), lz4(noise(24, 7))), units=(2, 2))
    lz4_tile("nv12_units_bgra", NV601, 4, 4, two_units(lz4(nv12(4, 2, 8)), lz4(nv12(4, 2, 9))), bgra=True,
             units=(2, 2))
    # QOI: the coding's own cases, then whole tiles.
    lz4_tile("qoi_literal_run_3x1", QOI, 3, 1, lz4(bytes([0xFF, 10, 20, 30, 0x81])))
    lz4_tile("qoi_diff_wraps_1x1", QOI, 1, 1, lz4(bytes([0x40])))
    lz4_tile("qoi_empty_4x4", QOI, 4, 4, lz4(b""))
    lz4_tile("qoi_truncated_literal", QOI, 2, 2, lz4(bytes([0xFF, 1, 2, 3, 0xFF, 9])))
    lz4_tile("qoi_index_of_zero", QOI, 2, 1, lz4(bytes([0xFF, 1, 2, 3, 0x00])))
    lz4_tile("qoi_longest_run", QOI, 64, 2, lz4(bytes([0xFF, 7, 7, 7, 0xFE])))
    tile = desktop_rgb(64, 16, 10)
    coded = qoi_encode(tile)
    lz4_tile("qoi_64x16", QOI, 64, 16, lz4(coded))
    lz4_tile("qoi_64x16_bgra", QOI, 64, 16, lz4(coded), bgra=True)
    lz4_tile("qoi_overlong_input", QOI, 8, 2, lz4(qoi_encode(desktop_rgb(16, 2, 11))))
    a, b = qoi_encode(desktop_rgb(4, 2, 12)), qoi_encode(desktop_rgb(4, 2, 12))
    lz4_tile("qoi_units", QOI, 4, 4, two_units(lz4(a), lz4(b)), units=(2, 2))


# The received-frames program: one byte picks the step (fuzzer's switch).
def small(*v):
    return list(v)


def layout(*heads, time_buffers=0):
    out = [0, len(heads) - 1]
    for h in heads:
        out += list(h)
    return out + [time_buffers]


def stream(sid, layer=1, jpeg=False, caps=0, select=0):
    return [1, layer, 1 if jpeg else 0] + ([] if jpeg else [caps]) + [select, sid]


def tile(sid, frame, rect, payload, clips=(), units=False, origin=0, unreliable=0, supports=0, codec_frame=0):
    if len(payload) >= 32:
        raise RuntimeError("a tile payload holds at most 31 bytes")
    out = [2, sid, frame, codec_frame] + list(rect) + [len(clips)]
    for c in clips:
        out += list(c)
    out += [1 if units else 0, origin, unreliable, supports, len(payload)]
    return out + list(payload)


def swap(send=1, grab=1, first=1):
    return [4, send, grab, first]


def remove(sid):
    return [5, sid]


def clear():
    return [6, 0]


def mirror(sid, layer, frame):
    return [7, sid, layer, frame]


def received_frames_seeds() -> None:
    head = (0, 0, 64, 48)
    rgb2 = lz4(noise(12, 20))
    qoi4 = lz4(bytes([0xFF, 200, 100, 50, 0x8E]))  # 4 x 4: one literal, 15 repeats
    nv2 = lz4(nv12(2, 2, 21))
    progs = {
        "one_tile_frame": layout(head) + stream(0) + tile(0, 1, (0, 0, 2, 2), rgb2) + swap(),
        "two_frames_two_tiles": layout(head) + stream(0) + tile(0, 1, (0, 0, 2, 2), rgb2)
        + tile(0, 1, (4, 4, 2, 2), rgb2) + swap() + tile(0, 2, (8, 0, 2, 2), rgb2) + swap(first=0),
        "qoi_clip_units": layout(head) + stream(1, caps=1) + tile(1, 1, (0, 0, 8, 8), qoi4,
                                                                   clips=((0, 0, 4, 4), (4, 4, 4, 4)), units=True)
        + swap(),
        "nv12_format_selection": layout(head) + stream(2, caps=2, select=1) + tile(2, 1, (10, 10, 2, 2), nv2) + swap(),
        "two_heads_spanning_tile": layout((0, 0, 32, 32), (32, 0, 32, 32)) + stream(0)
        + tile(0, 1, (30, 0, 4, 2), lz4(noise(24, 22))) + swap(),
        "overlapping_heads_mirror": layout((0, 0, 40, 40), (10, 10, 40, 40)) + stream(0, layer=0)
        + mirror(0, 0, 5) + swap() + tile(0, 6, (0, 0, 2, 2), rgb2) + swap(),
        "frame_layer_second_tile": layout(head) + stream(0, layer=0) + tile(0, 1, (0, 0, 2, 2), rgb2)
        + tile(0, 1, (2, 0, 2, 2), rgb2) + swap(),
        "jpeg_garbage_unreliable": layout(head) + stream(3, jpeg=True) + tile(3, 1, (0, 0, 8, 8), noise(20, 23),
                                                                              unreliable=1, supports=1) + swap(),
        "tile_before_layout_and_unknown_stream": stream(0) + tile(0, 1, (0, 0, 2, 2), rgb2) + layout(head)
        + tile(2, 1, (0, 0, 2, 2), rgb2) + swap(),
        "remove_stream_mid_frame": layout(head) + stream(0) + tile(0, 1, (0, 0, 2, 2), rgb2) + remove(0) + swap(),
        "layout_change_and_clear": layout(head) + stream(0) + tile(0, 1, (0, 0, 2, 2), rgb2)
        + layout((0, 0, 20, 20), time_buffers=1) + swap() + clear() + layout(head) + stream(0)
        + tile(0, 2, (0, 0, 2, 2), rgb2) + swap(),
        "quality_update_origin": layout(head) + stream(0) + tile(0, 1, (0, 0, 2, 2), rgb2, origin=3) + swap(),
        "tile_outside_heads": layout((0, 0, 8, 8)) + stream(0) + tile(0, 1, (60, 60, 2, 2), rgb2) + swap(),
        "bad_payload_broken_frame": layout(head) + stream(0) + tile(0, 1, (0, 0, 2, 2), rgb2[:-2]) + swap(),
    }
    for name, prog in progs.items():
        if any(not 0 <= b < 256 for b in prog):
            raise RuntimeError(name)
        write("received_frames", name, bytes(prog))


# ---- Video tiles -----------------------------------------------------------
# [flags (bit 0 AV1, bit 1 FFmpeg frames instead of BGRA), head width, head
# height, tile width, tile height (u16 LE each)] + access units, each
# [u32 LE length] + bytes.


def unescape_rbsp(b: bytes) -> bytes:
    out, zeros = bytearray(), 0
    for x in b:
        if zeros >= 2 and x == 3:
            zeros = 0
            continue
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)


def escape_rbsp(b: bytes) -> bytes:
    out, zeros = bytearray(), 0
    for x in b:
        if zeros >= 2 and x <= 3:
            out.append(3)
            zeros = 0
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)


class BitReader:
    def __init__(self, b: bytes):
        self.b, self.pos = b, 0

    def u(self, n: int) -> int:
        v = 0
        for _ in range(n):
            v = (v << 1) | ((self.b[self.pos >> 3] >> (7 - (self.pos & 7))) & 1)
            self.pos += 1
        return v

    def ue(self) -> int:
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)


class BitWriter:
    def __init__(self):
        self.bits = []

    def u(self, n: int, v: int) -> None:
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]

    def ue(self, v: int) -> None:
        v += 1
        self.u(v.bit_length() - 1, 0)
        self.u(v.bit_length(), v)

    def data(self) -> bytes:
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def sps_with_size(nal: bytes, w: int, h: int) -> bytes:
    """A baseline-profile SPS NAL unit rewritten to declare a w x h picture
    (whole macroblocks cropped to w x h); every other field as it was."""
    rbsp = unescape_rbsp(nal[1:])
    r, o = BitReader(rbsp), BitWriter()
    profile = r.u(8)
    assert profile == 66, profile
    o.u(8, profile)
    o.u(8, r.u(8))  # constraint flags
    o.u(8, r.u(8))  # level
    o.ue(r.ue())  # id
    o.ue(r.ue())  # log2_max_frame_num_minus4
    poc = r.ue()
    assert poc in (0, 2), poc
    o.ue(poc)
    if poc == 0:
        o.ue(r.ue())
    o.ue(r.ue())  # reference frames
    o.u(1, r.u(1))  # gaps allowed
    r.ue(), r.ue()
    mbw, mbh = (w + 15) // 16, (h + 15) // 16
    o.ue(mbw - 1)
    o.ue(mbh - 1)
    assert r.u(1) == 1  # frames only
    o.u(1, 1)
    o.u(1, r.u(1))  # direct 8x8
    if r.u(1):
        for _ in range(4):
            r.ue()
    right, bottom = (mbw * 16 - w) // 2, (mbh * 16 - h) // 2
    o.u(1, 1 if right or bottom else 0)
    if right or bottom:
        o.ue(0), o.ue(right), o.ue(0), o.ue(bottom)
    end = len(rbsp) * 8  # the rest up to and with the stop bit, as it was
    while not (rbsp[(end - 1) >> 3] >> (7 - ((end - 1) & 7))) & 1:
        end -= 1
    while r.pos < end:
        o.u(1, r.u(1))
    return nal[:1] + escape_rbsp(o.data())


def nal_units(stream: bytes) -> list:
    starts, i = [], 0
    while (j := stream.find(b"\0\0\1", i)) >= 0:
        starts.append(j + 3)
        i = j + 3
    out = []
    for k, s in enumerate(starts):
        nal = stream[s:starts[k + 1] - 3 if k + 1 < len(starts) else len(stream)]
        out.append(nal.rstrip(b"\0"))
    return out


def h264_units(w: int, h: int, frames: int, declare=None) -> list:
    """Access units of a baseline H.264 stream of a w x h test picture (no
    SEI: libx264 writes its version there); declare=(w, h) rewrites the SPS."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "s.h264")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate=30",
                        "-frames:v", str(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                        "-profile:v", "baseline", "-bf", "0", "-threads", "1", "-x264-params", "aud=1", "-f", "h264",
                        out], check=True)
        stream = open(out, "rb").read()
    units = []
    for nal in nal_units(stream):
        kind = nal[0] & 0x1F
        if kind == 9:
            units.append(b"")
        if kind == 6:
            continue
        if kind == 7 and declare:
            nal = sps_with_size(nal, *declare)
        units[-1] += b"\0\0\0\1" + nal
    return units


def av1_units(w: int, h: int, frames: int) -> list:
    """Temporal units of an AV1 stream (libaom, low-overhead OBUs)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "s.obu")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate=30",
                        "-frames:v", str(frames), "-pix_fmt", "yuv420p", "-c:v", "libaom-av1", "-usage", "realtime",
                        "-cpu-used", "8", "-lag-in-frames", "0", "-threads", "1", "-f", "obu", out], check=True)
        s = open(out, "rb").read()
    units, i = [], 0
    while i < len(s):
        start, header = i, s[i]
        i += 2 if header & 4 else 1
        size, shift = 0, 0
        while True:
            b = s[i]
            i += 1
            size |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        i += size
        if (header >> 3) & 0xF == 2 or not units:  # a temporal delimiter starts a unit
            units.append(b"")
        units[-1] += s[start:i]
    return units


def video_tile(name: str, av1: bool, storage: bool, head: tuple, tile: tuple, units: list) -> None:
    data = bytes([int(av1) | int(storage) << 1])
    for v in (*head, *tile):
        data += v.to_bytes(2, "little")
    for u in units:
        data += len(u).to_bytes(4, "little") + u
    write("video_tile", name, data)


def video_seeds() -> None:
    h264_64 = h264_units(64, 64, 3)
    video_tile("h264_fits", False, False, (64, 64), (64, 64), h264_64)
    video_tile("h264_fits_frames", False, True, (64, 64), (64, 64), h264_64)
    # libx264 codes the even size below an odd one.
    video_tile("h264_odd", False, False, (99, 67), (99, 67), h264_units(99, 67, 2))
    # A stream larger or smaller than its tile, within the head's limit.
    video_tile("h264_larger_than_tile", False, False, (256, 256), (64, 64), h264_units(256, 256, 2))
    video_tile("h264_smaller_than_tile", False, True, (256, 256), (256, 256), h264_64)
    # Parameter sets declaring pictures far beyond the head: refused before
    # the decoder reads them.
    video_tile("h264_declares_8192", False, False, (64, 64), (64, 64), h264_units(64, 64, 2, declare=(8192, 8192)))
    video_tile("h264_declares_8192_frames", False, True, (64, 64), (64, 64),
               h264_units(64, 64, 2, declare=(8192, 8192)))
    video_tile("h264_declares_tall", False, False, (64, 64), (64, 64), h264_units(64, 64, 2, declare=(16, 8192)))
    # The pixel count of the head, another shape.
    video_tile("h264_declares_other_shape", False, False, (256, 64), (256, 64),
               h264_units(64, 64, 2, declare=(32, 128)))
    av1_64 = av1_units(64, 64, 3)
    video_tile("av1_fits", True, False, (64, 64), (64, 64), av1_64)
    video_tile("av1_fits_frames", True, True, (64, 64), (64, 64), av1_64)
    video_tile("av1_odd", True, False, (75, 41), (75, 41), av1_units(75, 41, 2))
    video_tile("av1_larger_than_head", True, False, (64, 64), (64, 64), av1_units(256, 256, 2))
    video_tile("av1_larger_than_tile", True, True, (256, 256), (64, 64), av1_units(256, 256, 2))


# ---- Display dispatch ------------------------------------------------------
# [minor version][unreliable transport] then per message [delivery flags]
# [body length u16 LE][ServerMessage][payload length u16 LE][payload]. The
# bodies are encoded here by hand (field numbers of display.proto).


def pb_varint(v: int) -> bytes:
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def pb(*fields) -> bytes:
    """fields: (number, value): int -> varint, bytes/str -> length-delimited,
    a list -> that field repeated."""
    out = bytearray()
    for num, value in fields:
        for v in value if isinstance(value, list) else [value]:
            if isinstance(v, bool) or isinstance(v, int):
                out += pb_varint(num << 3) + pb_varint(int(v))
            else:
                data = v.encode() if isinstance(v, str) else v
                out += pb_varint(num << 3 | 2) + pb_varint(len(data)) + data
    return bytes(out)


def pb_rect(x, y, w, h) -> bytes:
    return pb((1, x), (2, y), (3, w), (4, h))


def msg(case: int, body: bytes, payload: bytes = b"", flags: int = 0) -> bytes:
    envelope = pb((case, body))
    if len(envelope) > 0xFFFF or len(payload) > 0xFFFF:
        raise RuntimeError("a dispatch seed message holds at most 65535 bytes")
    return (bytes([flags]) + len(envelope).to_bytes(2, "little") + envelope
            + len(payload).to_bytes(2, "little") + payload)


def handshake(nid=7):
    return msg(1, pb((1, nid)))


def server_codecs(*codecs):
    return msg(10, pb((1, [pb((1, name), (10, list(caps)), (20, cid)) for cid, name, caps in codecs])))


def display_layout(*heads):
    return msg(20, pb((10, [pb((2, name), (10, pb_rect(*rect))) for name, rect in heads])))


def layout_caps(resize=True, max_heads=4, w=3840, h=2160):
    return msg(21, pb((1, resize), (20, max_heads), (30, pb((1, w), (2, h)))))


def stream_start(sid, codec_id, layer=1):
    return msg(30, pb((1, sid), (10, codec_id), (20, layer)))


def tile_update(sid, frame, rect, payload, clips=(), units=(), codec_frame=0, recovery=False, flags=0, origin=0):
    body = pb((1, frame), (2, codec_frame), (3, origin), (10, sid), (11, 2000), (12, recovery), (13, 1000),
              (20, pb_rect(*rect)), (30, [pb_rect(*c) for c in clips]),
              (50, [pb((1, o), (2, n)) for o, n in units]))
    return msg(40, body, payload, flags)


def swap_msg(frame, send=2000, grab=1000, ack_wait=500):
    return msg(50, pb((1, frame), (10, send), (11, grab), (20, ack_wait)))


LZ4_CAPS = ["codec_lossless", "codec_tiles", "colorspace_rgb"]
QOI_CAPS = ["codec_lossless", "contenttype_qoi", "codec_tiles", "colorspace_rgb"]
JPEG_CAPS = ["codec_tiles", "subsamp_420", "codec_quality_setting"]
H264_CAPS = ["codec_profile_baseline", "subsamp_420", "colorspace_yuv_rec601"]


def dispatch_seeds() -> None:
    start = bytes([12, 0]) + handshake() + server_codecs((1, "lz4", LZ4_CAPS), (2, "jpeg", JPEG_CAPS),
                                                          (3, "h264", H264_CAPS), (4, "lz4", QOI_CAPS)) \
        + layout_caps() + display_layout(("head-0", (0, 0, 64, 48)))
    rgb = desktop_rgb(8, 8, 30)
    a, b = lz4(rgb[:48]), lz4(rgb[48:96])
    seeds = {
        "lz4_tile_and_swap": start + stream_start(0, 1) + tile_update(0, 1, (0, 0, 8, 8), lz4(rgb)) + swap_msg(1),
        "lz4_units": start + stream_start(0, 1)
        + tile_update(0, 1, (0, 0, 8, 8), a + b, clips=((0, 0, 4, 4), (4, 4, 4, 4)), units=((0, len(a)), (len(a), len(b))))
        + swap_msg(1),
        "slice_one_past_payload": start + stream_start(0, 1)
        + tile_update(0, 1, (0, 0, 8, 8), a + b, clips=((0, 0, 4, 4), (4, 4, 4, 4)),
                      units=((0, len(a)), (len(a), len(b) + 1))),
        "qoi_tile": start + stream_start(1, 4) + tile_update(1, 1, (0, 0, 4, 4), lz4(bytes([0xFF, 200, 100, 50, 0x8E])))
        + swap_msg(1),
        "jpeg_tile": start + stream_start(2, 2) + tile_update(2, 1, (0, 0, 16, 16), jpeg(16, 16)) + swap_msg(1),
        "h264_unreliable_gap_recovery": bytes([12, 1]) + start[2:] + stream_start(3, 3, layer=0)
        + b"".join(tile_update(3, i, (0, 0, 64, 48), unit, codec_frame=i, flags=1, recovery=(i == 6))
                   for i, unit in zip((1, 2, 4, 5, 6), h264_units(64, 48, 5))),
        "unreliable_incomplete_and_lost": bytes([12, 1]) + start[2:] + stream_start(3, 3, layer=0)
        + tile_update(3, 1, (0, 0, 64, 48), b"\0\0\1", codec_frame=1, flags=3) + msg(60, pb((1, 5)), flags=4),
        "codec_without_capabilities": bytes([12, 0]) + handshake()
        + server_codecs((1, "lz4", LZ4_CAPS), (2, "jpeg", JPEG_CAPS), (3, "h264", [])),
        "second_codecs_while_ready": start + server_codecs((1, "lz4", ["subsamp_444", "codec_tiles"])),
        "protocol_1_8_status": bytes([8, 0]) + handshake() + msg(70, pb((1, 1), (2, 1))) + msg(70, pb((1, 1), (2, 2)))
        + msg(70, pb((1, 0), (2, 3))) + msg(70, pb((1, 0), (2, 1))),
        "protocol_1_10_status": bytes([10, 0]) + handshake() + msg(70, pb((1, 1), (2, 1))) + msg(70, pb((1, 1), (2, 2))),
        "zero_sized_head": start + display_layout(("a", (0, 0, 0, 48))),
        "seamless_windows": start + msg(80, pb((2, [pb((1, 10), (9, 1), (21, "proc\x01"), (40, pb((1, 0), (2, 4)))),
                                                    pb((1, 11), (9, 5), (40, pb((1, 0xFFFFFFFF), (2, 2)))),
                                                    pb((1, 12), (9, 5)), pb((1, 13), (9, 2))])), b"ICON")
        + msg(81, pb((1, 2), (3, 10))),
        "stats_and_ping": start + msg(90, pb((1, 3), (2, 5))) + msg(90, pb((1, 9), (2, 4))) + msg(60, pb((1, 42))),
        "screenshot_results": start + msg(22, pb((1, 0), (2, 4), (3, 4)), b"\x89PNG") + msg(22, pb((1, 1))),
        "stream_end_and_unknown_codec": start + stream_start(0, 1) + msg(31, pb((1, 0))) + stream_start(5, 99)
        + tile_update(0, 1, (0, 0, 8, 8), lz4(rgb)) + msg(41, pb((1, 1))),
        "empty_message": start + bytes([0, 0, 0, 0, 0]),
    }
    for name, data in seeds.items():
        write("display_dispatch", name, data)


def main() -> None:
    # The coder above must agree with the decoder's reading of the coding.
    assert unlz4(lz4(b"abc" * 20), 60) == b"abc" * 20
    jpeg_seeds()
    lz4_seeds()
    received_frames_seeds()
    video_seeds()
    dispatch_seeds()


if __name__ == "__main__":
    main()
