#!/usr/bin/env python3
"""Helpers of scripts/try-two-clients, standard library only.

    two_clients.py room WINDOW.xwd       x y of the current room in the page's room rail
    two_clients.py tone SECONDS CHANNEL  a voice-like tone, s16le 48 kHz stereo, on stdout
    two_clients.py level RAW...          loudness of s16le 48 kHz mono recordings, a line each
"""
import math
import struct
import sys

RATE = 48000


def read_xwd(path):
    """Width, height and a pixel(x, y) -> (r, g, b) reader of an xwd dump of one window."""
    data = open(path, 'rb').read()
    if len(data) < 100:
        raise ValueError('not a window dump')
    (header_size, _version, pixmap_format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order,
     _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_per_rgb,
     _entries, ncolors) = struct.unpack('>20I', data[:80])
    # Only the true-colour dumps of a 24-bit display are read: what Xvfb gives here.
    if pixmap_format != 2 or bits_per_pixel not in (24, 32) or width == 0 or height == 0:
        raise ValueError('unexpected window dump (format %d, %d bits per pixel)' % (pixmap_format, bits_per_pixel))
    start = header_size + ncolors * 12
    step = bits_per_pixel // 8
    if start + bytes_per_line * height > len(data) or bytes_per_line < width * step:
        raise ValueError('truncated window dump')
    order = 'little' if byte_order == 0 else 'big'

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [(mask, shift(mask)) for mask in (red_mask, green_mask, blue_mask)]

    def pixel(x, y):
        offset = start + y * bytes_per_line + x * step
        value = int.from_bytes(data[offset:offset + step], order)
        return tuple((value & mask) >> s for mask, s in shifts)

    return width, height, pixel


def runs(colors):
    """Runs of one colour down a column: (colour, first row, length)."""
    out = []
    for y, color in enumerate(colors):
        if out and out[-1][0] == color:
            out[-1][2] += 1
        else:
            out.append([color, y, 1])
    return out


def room(path):
    """The room rail is the page's left column: its background is the longest run of one colour
    down a column near the window's left edge, and the current room is the first band of another
    colour, a row's height, inside it. Prints the middle of that band, over the room's name."""
    width, height, pixel = read_xwd(path)
    if width < 200 or height < 200:
        return 1
    column = 12
    found = runs([pixel(column, y) for y in range(height * 2 // 3)])
    background = max(found, key=lambda r: r[2])[0]
    seen_background = False
    for color, first, length in found:
        if color == background:
            seen_background = True
        elif seen_background and 20 <= length <= 64:
            print(60, first + length // 2)
            return 0
    return 1


def tone(seconds, channel):
    """A buzz at a voice's pitch with harmonics, a slow vibrato and syllable-rate swell, so voice
    activity detection and noise suppression let it through as speech; silent on the other channel."""
    left = channel == 'left'
    out = sys.stdout.buffer
    frames = int(seconds * RATE)
    block = RATE // 10
    for begin in range(0, frames, block):
        samples = []
        for i in range(begin, min(begin + block, frames)):
            t = i / RATE
            phase = 2 * math.pi * 140.0 * t - (20.0 / 3.0) * math.cos(2 * math.pi * 3.0 * t)
            s = sum(math.sin(h * phase) / h * (1.0 + 0.5 * math.sin(2 * math.pi * 0.7 * h * t)) for h in range(1, 21))
            value = int(max(-32767, min(32767, 6000.0 * s * (0.6 + 0.4 * math.sin(2 * math.pi * 4.0 * t)))))
            samples += (value, 0) if left else (0, value)
        out.write(struct.pack('<%dh' % len(samples), *samples))
    out.flush()
    return 0


def level(path):
    """Prints the loudest second of the recording (RMS, dBFS) and how many 100 ms blocks of it
    were above -50 dBFS."""
    data = open(path, 'rb').read()
    count = len(data) // 2
    samples = struct.unpack('<%dh' % count, data[:count * 2])
    block = RATE // 10
    levels = []
    for begin in range(0, count - block + 1, block):
        chunk = samples[begin:begin + block]
        levels.append(math.sqrt(sum(s * s for s in chunk) / block) / 32768.0)
    db = [20 * math.log10(max(v, 1e-9)) for v in levels]
    loudest = max((sum(levels[i:i + 10]) / len(levels[i:i + 10]) for i in range(max(1, len(levels) - 9))), default=0.0)
    print('%.1f %d' % (20 * math.log10(max(loudest, 1e-9)), sum(1 for d in db if d > -50.0)))
    return 0


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == 'room':
            return room(argv[2])
        if len(argv) == 4 and argv[1] == 'tone' and argv[3] in ('left', 'right'):
            return tone(float(argv[2]), argv[3])
        if len(argv) >= 3 and argv[1] == 'level':
            for path in argv[2:]:
                level(path)
            return 0
    except (OSError, ValueError, struct.error) as error:
        print('two_clients.py: %s' % error, file=sys.stderr)
        return 2
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
