"""Writes the transcoder's test tables from the interpreter's own codecs.

    python3 tests/data/encoding/make_tables.py

Each table is plain text, one case a line, bytes in lowercase hex ("-" for none):

  single_byte.txt  BYTE LATIN1 CP1252: the UTF-8 form of every byte in each code
                   page. Latin-1 is the latin-1 codec; Windows-1252 is the cp1252
                   codec, which agrees with the web platform's windows-1252 for
                   every byte it assigns, and the five it leaves unassigned (0x81,
                   0x8D, 0x8F, 0x90, 0x9D) are the C1 controls of their value.
  utf8_lossy.txt   INPUT OUTPUT: bytes.decode("utf-8", "replace") re-encoded, for
                   every pair and many triples and quadruples of the bytes at the
                   edges of the lead and continuation ranges, and random mixes of
                   well-formed, cut and stray sequences.
  utf16.txt        INPUT OUTPUT, or INPUT error START odd|surrogate: the "utf-16"
                   codec when the input begins with a byte-order mark, else
                   "utf-16-le"; an error gives the start of the faulty unit, "odd"
                   for a last byte without its partner, "surrogate" for any other.

The random cases come from a fixed seed, so the tables are the same on every run.
"""

import itertools
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
CP1252_UNASSIGNED = {0x81, 0x8D, 0x8F, 0x90, 0x9D}


def hexed(data: bytes) -> str:
    return data.hex() if data else "-"


def single_byte_lines():
    yield "# byte latin-1 cp1252"
    for b in range(256):
        latin1 = bytes([b]).decode("latin-1").encode("utf-8")
        text = chr(b) if b in CP1252_UNASSIGNED else bytes([b]).decode("cp1252")
        cp1252 = text.encode("utf-8")
        yield f"{b:02x} {latin1.hex()} {cp1252.hex()}"


def utf8_inputs(rng):
    edges = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
             0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFE, 0xFF]
    for n in (1, 2):
        for combo in itertools.product(edges, repeat=n):
            yield bytes(combo)
    leads = [0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0x80, 0xF5]
    seconds = [0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xE0]
    thirds = [0x41, 0x80, 0xBF, 0xC2]
    fourths = [0x41, 0x80, 0xBF, 0xF0]
    for lead, second, third in itertools.product(leads, seconds, thirds):
        yield bytes([lead, second, third])
    for lead, second, third, fourth in itertools.product(leads, seconds, thirds, fourths):
        yield bytes([lead, second, third, fourth])
    # Random mixes: whole sequences of every length, sequences cut short,
    # stray continuations, surrogates, overlong forms and arbitrary bytes.
    def piece():
        kind = rng.randrange(8)
        if kind == 0:
            return bytes([rng.randrange(0x80)])
        if kind == 1:
            cp = rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0x800, 0xD800),
                             rng.randrange(0xE000, 0x10000), rng.randrange(0x10000, 0x110000)])
            return chr(cp).encode("utf-8")
        if kind == 2:
            cp = rng.choice([rng.randrange(0x80, 0x800), rng.randrange(0xE000, 0x10000),
                             rng.randrange(0x10000, 0x110000)])
            encoded = chr(cp).encode("utf-8")
            return encoded[: rng.randrange(1, len(encoded))]
        if kind == 3:
            return bytes([rng.randrange(0x80, 0xC0)])
        if kind == 4:
            return bytes([0xED, rng.randrange(0xA0, 0xC0), rng.randrange(0x80, 0xC0)])
        if kind == 5:
            return rng.choice([b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xf4\x90\x80\x80",
                               b"\xf8\x88\x80\x80\x80", b"\xef\xbb\xbf"])
        return bytes([rng.randrange(256)])

    for _ in range(3000):
        yield b"".join(piece() for _ in range(rng.randrange(1, 12)))


def utf8_lossy_lines(rng):
    yield "# input output"
    for data in utf8_inputs(rng):
        out = data.decode("utf-8", "replace").encode("utf-8")
        yield f"{hexed(data)} {hexed(out)}"


def utf16_inputs(rng):
    units = [0x0041, 0x000A, 0x007F, 0x0080, 0x00E9, 0x07FF, 0x0800, 0x20AC, 0xFEFF, 0xFFFD, 0xFFFF,
             0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE00]
    boms = [b"", b"\xff\xfe", b"\xfe\xff"]
    yield b""
    for bom in boms:
        order = "big" if bom == b"\xfe\xff" else "little"
        yield bom
        yield bom + b"\x41"
        for n in (1, 2):
            for combo in itertools.product(units, repeat=n):
                body = b"".join(u.to_bytes(2, order) for u in combo)
                yield bom + body
                yield bom + body + b"\x00"
    # The marks themselves as the first unit of a bare document, in either order.
    yield b"\xfe"
    yield b"\xff"
    yield b"\xfe\xff\xfe\xff"
    yield b"\xff\xfe\xff\xfe"
    yield b"\xff\xfe\xfe\xff"
    for _ in range(1500):
        bom = rng.choice(boms)
        order = "big" if bom == b"\xfe\xff" else "little"
        body = bytearray()
        for _ in range(rng.randrange(0, 10)):
            r = rng.random()
            if r < 0.4:
                u = rng.randrange(0x80)
            elif r < 0.7:
                u = rng.choice([rng.randrange(0x80, 0xD800), rng.randrange(0xE000, 0x10000)])
            elif r < 0.95:
                cp = rng.randrange(0x10000, 0x110000) - 0x10000
                body += (0xD800 + (cp >> 10)).to_bytes(2, order) + (0xDC00 + (cp & 0x3FF)).to_bytes(2, order)
                continue
            else:
                u = rng.randrange(0xD800, 0xE000)
            body += u.to_bytes(2, order)
        if rng.random() < 0.1:
            body += bytes([rng.randrange(256)])
        yield bom + bytes(body)


def utf16_lines(rng):
    yield "# input output | input error START odd|surrogate"
    for data in utf16_inputs(rng):
        codec = "utf-16" if data[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-16-le"
        try:
            out = data.decode(codec).encode("utf-8", "surrogatepass")
        except UnicodeDecodeError as e:
            kind = "odd" if e.reason == "truncated data" else "surrogate"
            yield f"{hexed(data)} error {e.start} {kind}"
        else:
            yield f"{hexed(data)} {hexed(out)}"


def write(name, lines):
    seen = set()
    with open(os.path.join(HERE, name), "w", encoding="ascii", newline="\n") as f:
        for line in lines:
            if line not in seen:
                seen.add(line)
                f.write(line + "\n")


def main():
    write("single_byte.txt", single_byte_lines())
    write("utf8_lossy.txt", utf8_lossy_lines(random.Random(20240526)))
    write("utf16.txt", utf16_lines(random.Random(16)))


if __name__ == "__main__":
    main()
