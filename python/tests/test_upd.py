"""The Python package over the built (or installed) libupd: every function, the test vectors, and
the cffi declarations against the C header."""

import array
import hashlib
import os
import pathlib
import re
import tempfile

import pytest

import upd
from upd._cdef import CDEF

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.environ.get("UPD_HEADER", "/usr/include/upd/upd.h")
TESTDATA = os.environ.get("UPD_TESTDATA", os.path.join(HERE, "..", "..", "testdata"))


def declarations(text):
    """The C declarations of a header, as tokens: no comments, macros, C++ guards or export
    marks."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"#ifdef __cplusplus.*?#endif", " ", text, flags=re.S)
    text = "\n".join(l for l in text.splitlines() if not l.strip().startswith("#"))
    text = re.sub(r"\bUPD_API\b", " ", text)
    return re.findall(r"[A-Za-z_0-9]+|[^\sA-Za-z_0-9]", text)


def test_cdef_matches_the_header():
    with open(HEADER) as f:
        header = declarations(f.read())
    assert declarations(CDEF) == header
    assert len(header) > 100


def test_version_is_the_headers():
    with open(HEADER) as f:
        want = re.search(r'#define UPD_VERSION_STRING "(.*)"', f.read()).group(1)
    assert upd.version() == want


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
@pytest.mark.parametrize("form,p1,p2", [(upd.FORM_BASIC, 0, 0), (upd.FORM_EXTENDED, 12, -1)])
def test_round_trip_on_every_buffer_kind(kind, form, p1, p2):
    plain = os.urandom(5000)
    wrapped = upd.wrap(kind(plain), form, p1, p2)
    assert len(wrapped) == len(plain) + (6 if form == upd.FORM_BASIC else 91)
    info = upd.verify(kind(bytes(wrapped)))
    assert info == upd.Info(form, 6 if form == upd.FORM_BASIC else 91, 5000,
                            info.checksum, p1, p2)
    assert upd.inspect(kind(bytes(wrapped[:91]))) == info
    assert upd.restore(kind(bytes(wrapped))) == plain
    assert upd.restore(memoryview(bytes(wrapped) + b"behind")[:len(wrapped)], form) == plain
    out = bytearray(6000)
    view = upd.restore(kind(bytes(wrapped)), out=out)
    assert view == plain and view.obj is out and out[5000:] == bytearray(1000)
    with pytest.raises(upd.UpdError) as e:
        upd.restore(wrapped, out=bytearray(4999))
    assert e.value.code == 6


def wide(kind, data):
    """`data` in a buffer whose items are wider than a byte."""
    if kind == "array":
        a = array.array("I")
        a.frombytes(data)
        return a
    return memoryview(bytearray(data)).cast("H")


@pytest.mark.parametrize("kind", ["array", "cast"])
def test_buffers_are_taken_by_their_size_in_bytes(kind):
    plain = os.urandom(4000)
    wrapped = bytes(upd.wrap(wide(kind, plain)))
    assert wrapped == upd.wrap(plain)
    padded = wrapped + b"\0\0"  # whole items: 4008 bytes, the last two behind the body
    assert upd.verify(wide(kind, padded)).body_length == 4000
    assert upd.inspect(wide(kind, padded[:92])).body_length == 4000
    assert upd.restore(wide(kind, padded)) == plain
    out = wide(kind, bytes(4000))
    view = upd.restore(wrapped, out=out)
    assert view == plain and memoryview(out).tobytes() == plain
    r = upd.Restorer()
    assert r.update(wide(kind, padded)) == plain
    assert r.finish().body_length == 4000
    w = upd.Wrapper()
    body = w.update(wide(kind, plain))
    assert w.finish() + body == wrapped
    # A layout the library cannot read straight through is refused, not copied or misread.
    strided = memoryview(wrapped * 2)[::2]
    for call in (upd.wrap, upd.verify, upd.inspect, upd.restore, upd.Restorer().update,
                 upd.Wrapper().update, lambda b: upd.restore(wrapped, out=b)):
        with pytest.raises(TypeError):
            call(strided)
        with pytest.raises(TypeError):
            call("text")


def test_abc_is_the_check_value():
    wrapped = upd.wrap(b"abc")
    assert wrapped[:6] == b"\x03\x00\x00\x00\xe4\x1e"
    assert upd.verify(wrapped).checksum == 0x1EE4


def test_errors_carry_the_librarys_code():
    wrapped = upd.wrap(b"hello world")
    damaged = bytearray(wrapped)
    damaged[8] ^= 1
    with pytest.raises(upd.ChecksumError) as e:
        upd.restore(damaged)
    assert e.value.code == 4 and e.value.info.body_length == 11
    with pytest.raises(upd.TruncatedError) as e:
        upd.verify(wrapped[:-1])
    assert e.value.code == 3
    with pytest.raises(upd.TruncatedError):
        upd.restore(b"\xff\xff\xff\xff\x00\x00x")  # 4 GiB claimed: nothing allocated
    with pytest.raises(upd.FormError) as e:
        upd.inspect(wrapped, upd.FORM_EXTENDED)
    assert e.value.code == 5
    with pytest.raises(upd.UpdError) as e:
        upd.wrap(b"x", form=7)
    assert e.value.code == 1 and not isinstance(e.value, upd.TruncatedError)
    with pytest.raises(upd.TooLargeError) as e:
        upd.Restorer(max_body_length=10).update(wrapped)
    assert e.value.code == 7
    assert "checksum" in str(upd.ChecksumError(4))


def test_keys():
    k = upd.Keys.builtin()
    assert upd.wrap(b"abc", keys=k) == upd.wrap(b"abc")
    other = upd.Keys(bytes(range(1, 9)), bytes(range(1, 8)), bytes(range(9, 16)),
                     bytes(range(20, 26)), b"ABCDEFG")
    wrapped = upd.wrap(b"some content", upd.FORM_EXTENDED, keys=other)
    assert upd.restore(wrapped, keys=other) == b"some content"
    with pytest.raises(upd.UpdError):
        upd.verify(wrapped)  # another network's file: read as basic, it does not check out
    with pytest.raises(ValueError):
        upd.Keys(b"short", b"1234567", b"1234567", b"123456", b"1234567")
    zero = upd.Keys(b"\x00" * 8, b"1234567", b"1234567", b"123456", b"1234567")
    with pytest.raises(upd.UpdError) as e:
        upd.wrap(b"x", keys=zero)
    assert e.value.code == 2


@pytest.mark.parametrize("piece", [1, 2, 3, 7, 91, 92, 4096, 100000])
@pytest.mark.parametrize("form", [upd.FORM_BASIC, upd.FORM_EXTENDED])
def test_streams_in_pieces(piece, form):
    plain = os.urandom(20000)
    w = upd.Wrapper(form, -5 if form == upd.FORM_EXTENDED else 0,
                    5 if form == upd.FORM_EXTENDED else 0)
    body = b"".join(w.update(plain[i:i + piece]) for i in range(0, len(plain), piece))
    wrapped = w.finish() + body
    assert wrapped == upd.wrap(plain, form, *((-5, 5) if form == upd.FORM_EXTENDED else (0, 0)))
    r = upd.Restorer()
    assert r.header() is None
    out = b"".join(r.update(memoryview(wrapped)[i:i + piece])
                   for i in range(0, len(wrapped), piece))
    assert r.finish().body_length == len(plain)
    assert out == plain
    r.reset()
    r.update(wrapped[:-1])
    with pytest.raises(upd.TruncatedError):
        r.finish()


def test_file_helpers():
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "update.bin"
        path.write_bytes(upd.wrap(b"file content", upd.FORM_EXTENDED, 1, 2))
        assert upd.inspect_file(path).param2 == 2
        assert upd.verify_file(str(path)).body_length == 12
        assert upd.restore_file(path) == b"file content"


def manifest():
    keys, vectors = {}, []
    with open(os.path.join(TESTDATA, "manifest.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "keys":
                keys[fields[1]] = upd.Keys(*(bytes.fromhex(h) for h in fields[2:7]))
            elif fields[0] == "vector":
                vectors.append(fields[1:])
    return keys, vectors


KEYS, VECTORS = manifest()


@pytest.mark.parametrize("vector", VECTORS, ids=[v[0] for v in VECTORS])
def test_vectors(vector):
    name, ks, form, size, sha, verdict, length, checksum, p1, p2, plain_sha, _ = vector
    with open(os.path.join(TESTDATA, name), "rb") as f:
        data = f.read()
    assert len(data) == int(size) and hashlib.sha256(data).hexdigest() == sha
    keys = KEYS[ks]
    want = {"ok": None, "checksum": upd.ChecksumError, "truncated": upd.TruncatedError}[verdict]
    if want is None:
        info = upd.verify(data, keys=keys)
        assert hashlib.sha256(upd.restore(data, keys=keys)).hexdigest() == plain_sha
    else:
        with pytest.raises(want) as e:
            upd.verify(data, keys=keys)
        info = e.value.info
        with pytest.raises(want):
            upd.restore(data, keys=keys)
    assert upd.form_name(info.form) == form
    if length != "-":
        assert (info.body_length, "0x%04X" % info.checksum) == (int(length), checksum)
        assert (info.param1, info.param2) == (int(p1), int(p2))
