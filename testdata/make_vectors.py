#!/usr/bin/python3
"""Writes the format's test vectors and their manifest into this directory.

Written straight from docs/format.md, apart from the library and the programs, so that each
checks the other. Run it again only to add vectors; its output is committed.
Usage: testdata/make_vectors.py
"""
import hashlib
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))

# The build's default key set (cmake/keys.cmake) and one other.
KEY_SETS = {
    "default": dict(key_a="c35a9e17f2648bd1", key_b="8f3a11c4e27b5d", xkey_1="e1577ab3c90f2d",
                    xkey_2="9d42f6188ec5", xtag="5550445893a7f4"),
    "other": dict(key_a="0102030405060708", key_b="f1e2d3c4b5a697", xkey_1="a1b2c3d4e5f607",
                  xkey_2="7f6e5d4c3b2a", xtag="4142434445fe80"),
    # XTAG[q] = XKEY_1[q] for q = 1, 2, 3 and 5: the mark, 01 00 00 00 5A 00 5A 99, begins with a
    # whole basic file (body_length 1, checksum 0x005A, body "Z").
    "mark": dict(key_a="0102030405060708", key_b="f1e2d3c4b5a697", xkey_1="991122331e553c",
                 xkey_2="7f6e5d4c3b2a", xtag="01112233445566"),
}


def crc(data):
    r = 0
    for c in data:
        for bit in range(7, -1, -1):
            top = r >> 15
            r = ((r << 1) | ((c >> bit) & 1)) & 0xFFFF
            if top:
                r ^= 0x1021
    return r


def scramble(plain, k1, k2):
    out = bytearray(plain)
    for p in range(1, len(out)):
        out[p] ^= k1[p % len(k1)] ^ k2[p % len(k2)]
    return bytes(out)


def le(v, n):
    return (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little")


def keys(name):
    return {k: bytes.fromhex(v) for k, v in KEY_SETS[name].items()}


def basic(plain, k):
    return le(len(plain), 4) + le(crc(plain), 2) + scramble(plain, k["key_a"], k["key_b"])


def tag(k):
    t = bytearray(81)
    t[: len(k["xtag"])] = k["xtag"]
    for p in range(1, len(k["xtag"]) + 1):
        t[p] ^= k["xkey_1"][p % len(k["xkey_1"])]
    return bytes(t)


def extended(plain, k, p1, p2):
    return (tag(k) + le(len(plain), 4) + le(crc(plain), 2) + le(p1, 2) + le(p2, 2) +
            scramble(plain, k["xkey_1"], k["xkey_2"]))


def mark(k):
    return tag(k)[: len(k["xtag"]) + 1]


def read(data, k, asked):
    """What a reader finds, by "Rules for readers": (verdict, form). `asked`: "any" to tell the
    form from the bytes, or the form expected."""
    m = mark(k)
    form = asked
    if asked != "basic":
        n = min(len(data), len(m))
        if data[:n] != m[:n]:
            if asked == "extended":
                return "form", "extended"
            form = "basic"
        elif n == len(m):
            form = "extended"
        elif asked == "any":
            form = "basic"  # the file ends while its bytes agree with the mark
    hs = 6 if form == "basic" else 91
    if len(data) < hs:
        return "truncated", form
    at = 0 if form == "basic" else 81  # body_length, then checksum
    length = int.from_bytes(data[at:at + 4], "little")
    stored = int.from_bytes(data[at + 4:at + 6], "little")
    if len(data) - hs < length:
        return "truncated", form
    keys2 = (k["key_a"], k["key_b"]) if form == "basic" else (k["xkey_1"], k["xkey_2"])
    plain = scramble(data[hs:hs + length], *keys2)
    return ("ok" if crc(plain) == stored else "checksum"), form


def flip(data, at, bit=0x01):
    b = bytearray(data)
    b[at] ^= bit
    return bytes(b)


def main():
    rnd = random.Random(18)
    text300 = bytes(rnd.randrange(256) for _ in range(300))
    d, o = keys("default"), keys("other")
    # name, key set, form, file, verdict, header fields (None: not learnt), plain or None
    vectors = []

    def add(name, ks, form, data, verdict, body_length, checksum, p1, p2, plain, note):
        vectors.append((name, ks, form, data, verdict, body_length, checksum, p1, p2, plain, note))

    for plain, what in [(b"", "empty content"), (b"a", "one byte: the body is the plain byte"),
                        (b"abc", "check value 0x1EE4"), (b"123456789", "check value 0xBEEF"),
                        (text300, "300 random bytes: both keys wrap several times")]:
        name = {b"": "empty", b"a": "a", b"abc": "abc", b"123456789": "digits"}.get(plain, "random300")
        add("basic-" + name, "default", "basic", basic(plain, d), "ok", len(plain), crc(plain),
            0, 0, plain, what)
    add("basic-trailing", "default", "basic", basic(b"abc", d) + b"behind", "ok", 3, crc(b"abc"),
        0, 0, b"abc", "bytes behind the body are ignored")
    add("basic-damaged-body", "default", "basic", flip(basic(text300, d), 6 + 100), "checksum",
        300, crc(text300), 0, 0, None, "one body bit changed")
    add("basic-damaged-checksum", "default", "basic", flip(basic(b"abc", d), 4), "checksum", 3,
        crc(b"abc") ^ 1, 0, 0, None, "the stored checksum changed")
    add("basic-short-header", "default", "basic", basic(b"abc", d)[:5], "truncated", None, None,
        None, None, None, "five bytes: no complete header")
    add("basic-short-body", "default", "basic", basic(b"abc", d)[:8], "truncated", 3,
        crc(b"abc"), 0, 0, None, "body_length beyond the end")
    add("basic-huge-length", "default", "basic", le(0xFFFFFFFF, 4) + le(0, 2) + b"x",
        "truncated", 0xFFFFFFFF, 0, 0, 0, None, "the largest body_length, one byte behind it")
    for plain, p1, p2, name in [(b"abc", 12, -1, "abc"), (b"", 0, 0, "empty"),
                                (text300, -32768, 32767, "random300")]:
        add("extended-" + name, "default", "extended", extended(plain, d, p1, p2), "ok",
            len(plain), crc(plain), p1, p2, plain, "numbers %d and %d" % (p1, p2))
    add("extended-damaged-body", "default", "extended", flip(extended(text300, d, 1, 2), 91 + 299),
        "checksum", 300, crc(text300), 1, 2, None, "the last body bit changed")
    add("extended-short-header", "default", "extended", extended(b"abc", d, 1, 2)[:90],
        "truncated", None, None, None, None, None, "90 of the 91 header bytes")
    add("extended-short-body", "default", "extended", extended(b"abc", d, 1, 2)[:93], "truncated",
        3, crc(b"abc"), 1, 2, None, "two of three body bytes")
    add("other-basic-abc", "other", "basic", basic(b"abc", o), "ok", 3, crc(b"abc"), 0, 0, b"abc",
        "another network's keys")
    add("other-extended-random300", "other", "extended", extended(text300, o, 7, -7), "ok", 300,
        crc(text300), 7, -7, text300, "another network's keys")
    filled = bytearray(extended(b"abc", d, 3, 4))
    filled[8:81] = bytes(rnd.randrange(1, 256) for _ in range(73))
    add("extended-tag-filled", "default", "extended", bytes(filled), "ok", 3, crc(b"abc"), 3, 4,
        b"abc", "tag bytes 8 to 80 not zero: ignored")
    add("extended-trailing", "default", "extended", extended(b"abc", d, 5, 6) + b"behind", "ok",
        3, crc(b"abc"), 5, 6, b"abc", "bytes behind the body are ignored")

    # The form verdict: short files whose bytes agree with the mark, or differ from it.
    m, mk = mark(d), keys("mark")
    for n in (1, 3, 7):
        data = m[:n]
        fields = (int.from_bytes(data[:4], "little"), int.from_bytes(data[4:6], "little"), 0, 0) \
            if n >= 6 else (None, None, None, None)
        add("mark-prefix-%d" % n, "default", "basic", data, "truncated", *fields, None,
            "the mark's first %d bytes: basic once the file ends, and short" % n)
    add("mark-prefix-wrong", "default", "basic", m[:2] + bytes([m[2] ^ 1]), "truncated", None,
        None, None, None, None, "three bytes, the third not the mark's")
    add("empty", "default", "basic", b"", "truncated", None, None, None, None, None,
        "no byte at all: basic, and short")
    add("mark-whole-basic", "mark", "basic", mark(mk)[:7], "ok", 1, 0x5A, 0, 0, b"Z",
        "a whole basic file that is the mark's first 7 bytes")
    add("mark-whole-basic-trailing", "mark", "basic", mark(mk)[:7] + b"t", "ok", 1, 0x5A, 0, 0,
        b"Z", "the same, one byte behind it that is not the mark's 8th")
    add("mark-whole", "mark", "extended", mark(mk), "truncated", None, None, None, None, None,
        "the whole mark: extended, its header short; a basic file to a reader told so")

    lines = ["# Generated by testdata/make_vectors.py; do not edit.",
             "# keys NAME KEY_A KEY_B XKEY_1 XKEY_2 XTAG (hex)"]
    for n, k in KEY_SETS.items():
        lines.append("\t".join(["keys", n, k["key_a"], k["key_b"], k["xkey_1"], k["xkey_2"],
                                k["xtag"]]))
    lines.append("# vector FILE KEYS FORM SIZE SHA256 VERDICT BODY_LENGTH CHECKSUM PARAM1 PARAM2 "
                 "PLAIN_SHA256 NOTE")
    lines.append("# VERDICT: ok, checksum (complete, damaged) or truncated; '-' where a field "
                 "cannot be learnt")
    for name, ks, form, data, verdict, bl, ck, p1, p2, plain, note in vectors:
        fname = name + ".upd"
        with open(os.path.join(HERE, fname), "wb") as f:
            f.write(data)
        lines.append("\t".join([
            "vector", fname, ks, form, str(len(data)), hashlib.sha256(data).hexdigest(), verdict,
            "-" if bl is None else str(bl), "-" if ck is None else "0x%04X" % ck, "-" if p1 is None else str(p1),
            "-" if p2 is None else str(p2),
            "-" if plain is None else hashlib.sha256(plain).hexdigest(), note]))
    with open(os.path.join(HERE, "manifest.tsv"), "w") as f:
        f.write("\n".join(lines) + "\n")

    # What readers told each form, and guessing, find in the files that test the form verdict.
    lines = ["# Generated by testdata/make_vectors.py; do not edit.",
             "# form FILE ASKED VERDICT FORM",
             "# ASKED: any (told nothing), basic or extended; VERDICT: ok, checksum, truncated or "
             "form (not of the form asked for)"]
    for name, ks, form, data, verdict, *rest in vectors:
        if not (name.startswith("mark-") or name in ("empty", "extended-abc", "basic-abc")):
            continue
        for asked in ("any", "basic", "extended"):
            v, f = read(data, keys(ks), asked)
            if asked == "any":
                assert (v, f) == (verdict, form), name
            lines.append("\t".join(["form", name + ".upd", asked, v, f]))
    with open(os.path.join(HERE, "forms.tsv"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
