#!/usr/bin/python3
"""Draws the tray images resources/Halvora.png (64x64 RGBA) and resources/Halvora.ico
(16, 24, 32, 48 and 64 px): a white bell with radio waves on a red disc. Uses numpy and zlib
only; run it again after changing the drawing: ./scripts/draw_tray_images.py"""
import struct
import zlib
from pathlib import Path

import numpy as np

RED = np.array([211, 32, 39], dtype=float)
WHITE = np.array([255, 255, 255], dtype=float)
SUPERSAMPLE = 8


def shapes(u, v):
    """Coverage of the disc and of the white mark at points (u, v) in [-1, 1] (v downwards)."""
    disc = u * u + v * v <= 0.97 ** 2
    # Bell: a dome on a body that flares towards the lip, the lip, the clapper and the knob.
    t = np.clip((v + 0.42) / 0.74, 0, 1)
    body = (v >= -0.42) & (v <= 0.32) & (np.abs(u) <= 0.20 + 0.16 * t ** 2)
    dome = u * u + (v + 0.42) ** 2 <= 0.20 ** 2
    lip = (v >= 0.26) & (v <= 0.38) & (np.abs(u) <= 0.44)
    clapper = u * u + (v - 0.47) ** 2 <= 0.10 ** 2
    knob = u * u + (v + 0.66) ** 2 <= 0.07 ** 2
    # Radio waves: two arcs on each side, within 40 degrees of the horizontal.
    r = np.hypot(u, v + 0.05)
    sideways = np.abs(v + 0.05) <= np.abs(u) * np.tan(np.radians(40))
    waves = sideways & (((r >= 0.56) & (r <= 0.64)) | ((r >= 0.74) & (r <= 0.82)))
    mark = disc & (body | dome | lip | clapper | knob | waves)
    return disc, mark


def render(size):
    """size x size RGBA bytes (uint8), anti-aliased by supersampling."""
    n = size * SUPERSAMPLE
    c = (np.arange(n) + 0.5) / n * 2 - 1
    u, v = np.meshgrid(c, c)
    disc, mark = shapes(u, v)

    def average(a):
        return a.reshape(size, SUPERSAMPLE, size, SUPERSAMPLE).mean(axis=(1, 3))

    alpha = average(disc.astype(float))
    white = average(mark.astype(float))
    with np.errstate(invalid="ignore", divide="ignore"):
        share = np.where(alpha > 0, white / alpha, 0)[..., None]
    rgb = RED * (1 - share) + WHITE * share
    rgba = np.dstack([rgb, alpha * 255])
    return np.clip(np.rint(rgba), 0, 255).astype(np.uint8)


def png(rgba):
    h, w, _ = rgba.shape
    raw = b"".join(b"\x00" + rgba[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An ICO file with one 32-bit BMP entry (BGRA rows bottom-up plus the AND mask) per image."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for rgba in images:
        size = rgba.shape[0]
        bgra = rgba[::-1, :, [2, 1, 0, 3]].tobytes()
        mask_row = ((size + 31) // 32) * 4
        mask = bytearray(mask_row * size)
        for y, row in enumerate(rgba[::-1]):
            for x in range(size):
                if row[x, 3] == 0:
                    mask[y * mask_row + x // 8] |= 0x80 >> (x % 8)
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(bgra) + len(mask), 0, 0, 0, 0)
        blob = header + bgra + bytes(mask)
        entries.append(struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def main():
    resources = Path(__file__).resolve().parent.parent / "resources"
    (resources / "Halvora.png").write_bytes(png(render(64)))
    (resources / "Halvora.ico").write_bytes(ico([render(s) for s in (16, 24, 32, 48, 64)]))


if __name__ == "__main__":
    main()
