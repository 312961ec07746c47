#!/usr/bin/env python3
"""Helpers of scripts/try-two-clients, standard library only.

    two_clients.py room WINDOW.xwd       x y of the current room in the page's room rail
    two_clients.py tone SECONDS CHANNEL  a voice-like tone, s16le 48 kHz stereo, on stdout
    two_clients.py level RAW...          loudness of s16le 48 kHz mono recordings, a line each
    two_clients.py png SIZE R G B        a square PNG of one colour, base64, on stdout
    two_clients.py page PORT EXPRESSION  the value of a script expression in a client's page, as
                                         JSON, read through the engine's debugging port on loopback
    two_clients.py spot PORT SELECTOR [TEXT]
                                         x y in the window of the middle of the first element that
                                         matches (and reads TEXT), for a click
"""
import base64
import json
import math
import os
import socket
import struct
import sys
import urllib.request
import zlib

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


def png(size, rgb):
    """A size x size PNG of one colour, base64: a small avatar for a settings file."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)
    rows = b''.join(b'\x00' + bytes(rgb) * size for _ in range(size))
    data = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
    print(base64.b64encode(data).decode('ascii'))
    return 0


class DebugPage:
    """The client's main page through the browser engine's debugging protocol, on a loopback
    port: one web socket, one script evaluation at a time."""

    def __init__(self, port, timeout=10.0):
        with urllib.request.urlopen('http://127.0.0.1:%d/json/list' % port, timeout=timeout) as answer:
            targets = json.load(answer)
        pages = [t for t in targets if t.get('type') == 'page' and 'webSocketDebuggerUrl' in t]
        main = [t for t in pages if 'quorlane.html' in t.get('url', '')]
        if not (main or pages):
            raise ValueError('no page behind port %d' % port)
        url = (main or pages)[0]['webSocketDebuggerUrl']
        if not url.startswith('ws://127.0.0.1:%d/' % port):
            raise ValueError('unexpected debugger address %s' % url)
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode('ascii')
        path = url[len('ws://127.0.0.1:%d' % port):]
        self.sock.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                           'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % (path, port, key)).encode('ascii'))
        head = b''
        while b'\r\n\r\n' not in head:
            part = self.sock.recv(4096)
            if not part:
                raise ValueError('the debugger closed the connection')
            head += part
            if len(head) > 65536:
                raise ValueError('no web socket answer')
        if b' 101 ' not in head.split(b'\r\n', 1)[0]:
            raise ValueError('the debugger refused the web socket')
        self.pending = head.split(b'\r\n\r\n', 1)[1]
        self.next_id = 0

    def _read(self, count):
        while len(self.pending) < count:
            part = self.sock.recv(65536)
            if not part:
                raise ValueError('the debugger closed the connection')
            self.pending += part
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def _send(self, text):
        payload = text.encode('utf-8')
        mask = os.urandom(4)
        size = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | size]) if size < 126 else
                                bytes([0x80 | 126]) + struct.pack('>H', size) if size < 65536 else
                                bytes([0x80 | 127]) + struct.pack('>Q', size))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _message(self):
        parts = b''
        while True:
            first, second = self._read(2)
            size = second & 0x7f
            if size == 126:
                size = struct.unpack('>H', self._read(2))[0]
            elif size == 127:
                size = struct.unpack('>Q', self._read(8))[0]
            if size > 64 * 1024 * 1024:
                raise ValueError('oversized message from the debugger')
            data = self._read(size)
            if first & 0x0f == 0x8:
                raise ValueError('the debugger closed the web socket')
            if first & 0x0f in (0x9, 0xa):
                continue
            parts += data
            if first & 0x80:
                return json.loads(parts.decode('utf-8'))

    def evaluate(self, expression):
        self.next_id += 1
        self._send(json.dumps({'id': self.next_id, 'method': 'Runtime.evaluate',
                               'params': {'expression': expression, 'returnByValue': True, 'awaitPromise': True}}))
        while True:
            answer = self._message()
            if answer.get('id') != self.next_id:
                continue
            result = answer.get('result', {})
            if 'exceptionDetails' in result:
                raise ValueError('the script failed: %s' % result['exceptionDetails'].get('text', ''))
            return result.get('result', {}).get('value')


def page(port, expression):
    print(json.dumps(DebugPage(port).evaluate(expression), ensure_ascii=False))
    return 0


def spot(port, selector, text=None):
    """The middle of an element in device pixels of the window (the page fills the window)."""
    found = DebugPage(port).evaluate(
        '(() => { const all = [...document.querySelectorAll(%s)].filter(e => e.getClientRects().length);'
        ' const e = %s; if (!e) return null; const r = e.getBoundingClientRect(); const k = window.devicePixelRatio || 1;'
        ' return [Math.round((r.left + r.width / 2) * k), Math.round((r.top + r.height / 2) * k)]; })()'
        % (json.dumps(selector), 'all[0]' if text is None else 'all.find(e => e.textContent.trim() === %s)' % json.dumps(text)))
    if not found:
        return 1
    print(found[0], found[1])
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
        if len(argv) == 6 and argv[1] == 'png':
            return png(int(argv[2]), [int(v) for v in argv[3:6]])
        if len(argv) == 4 and argv[1] == 'page':
            return page(int(argv[2]), argv[3])
        if len(argv) in (4, 5) and argv[1] == 'spot':
            return spot(int(argv[2]), *argv[3:])
    except (OSError, ValueError, struct.error) as error:
        print('two_clients.py: %s' % error, file=sys.stderr)
        return 2
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
