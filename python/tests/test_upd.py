"""The Python package over the built (or installed) libupd: every function, the test vectors, and
the cffi declarations against the C header."""

import array
import builtins
import concurrent.futures
import enum
import hashlib
import io
import os
import pathlib
import pickle
import re
import sys
import tempfile
import threading
import types

import pytest

import upd
from upd._cdef import CDEF, HEADER_VERSION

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
    with pytest.raises(upd.UpdError) as e:
        upd.Keys(b"\x00" * 8, b"1234567", b"1234567", b"123456", b"1234567")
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
    # Streamed and from the file, the same verdict and content.
    path = os.path.join(TESTDATA, name)
    restored = io.BytesIO()
    if want is None:
        assert upd.copy_stream(io.BytesIO(data), restored, keys=keys) == info
        assert upd.verify_file(path, keys=keys) == info
        for content in (restored.getvalue(), upd.restore_file(path, keys=keys)):
            assert hashlib.sha256(content).hexdigest() == plain_sha
    else:
        for call in (lambda: upd.copy_stream(io.BytesIO(data), restored, keys=keys),
                     lambda: upd.verify_file(path, keys=keys),
                     lambda: upd.restore_file(path, keys=keys)):
            with pytest.raises(want):
                call()
    if length != "-":
        assert (info.body_length, "0x%04X" % info.checksum) == (int(length), checksum)
        assert (info.param1, info.param2) == (int(p1), int(p2))


@pytest.mark.parametrize("cls", [upd.UpdError, upd.ArgumentError, upd.KeysError,
                                 upd.TruncatedError, upd.ChecksumError, upd.FormError,
                                 upd.OutputSizeError, upd.TooLargeError, upd.StateError])
def test_every_error_survives_pickling(cls):
    info = upd.Info(upd.FORM_EXTENDED, 91, 12, 0xBEEF, -1, 2)
    for e in (cls(4, info), cls(1), cls(2, None, "key_a has a zero byte")):
        e.note = "kept"
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is cls and (back.code, back.info, str(back), back.note) == \
            (e.code, e.info, str(e), "kept")


def test_a_workers_error_reaches_its_pool():
    damaged = bytearray(upd.wrap(b"hello world"))
    damaged[8] ^= 1
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        with pytest.raises(upd.ChecksumError) as e:
            pool.submit(upd.verify, bytes(damaged)).result()
        assert e.value.code == 4 and e.value.info.body_length == 11
        assert pool.submit(upd.verify, bytes(upd.wrap(b"ok"))).result().body_length == 2


def run_together(work, threads=2):
    go = threading.Barrier(threads)
    results = [None] * threads

    def run(i):
        go.wait()
        results[i] = work()

    ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return results


@pytest.mark.parametrize("form", [upd.FORM_BASIC, upd.FORM_EXTENDED])
def test_a_shared_streaming_object_loses_no_bytes(form):
    # Pieces a whole number of key periods long, after the first, scramble alike wherever they
    # fall: each call's result can be checked whatever order the threads' calls take.
    period = 56 if form == upd.FORM_BASIC else 42
    piece = os.urandom(period * 65536)
    rounds = 24
    alone = upd.Wrapper(form)
    first, body = alone.update(piece), alone.update(piece)
    for _ in range(2 * rounds - 1):
        alone.update(piece)
    header = alone.finish()

    w = upd.Wrapper(form)
    assert w.update(piece) == first
    outs = run_together(lambda: [w.update(piece) for _ in range(rounds)])
    assert all(out == body for outs_of_one in outs for out in outs_of_one)
    assert w.finish() == header

    r = upd.Restorer()
    assert r.update(header + first) == piece
    outs = run_together(lambda: [r.update(body) for _ in range(rounds)])
    assert all(out == piece for outs_of_one in outs for out in outs_of_one)
    assert r.finish().body_length == len(piece) * (1 + 2 * rounds)


def test_version_is_the_packages_and_the_librarys():
    with open(HEADER) as f:
        want = re.search(r'#define UPD_VERSION_STRING "(.*)"', f.read()).group(1)
    assert upd.__version__ == HEADER_VERSION == want
    number = upd.version_number()
    assert "%d.%d.%d" % (number // 10000, number // 100 % 100, number % 100) == upd.version()


def test_forms_are_an_int_enum():
    info = upd.verify(upd.wrap(b"x", upd.FORM_EXTENDED))
    assert info.form is upd.Form.EXTENDED is upd.FORM_EXTENDED and info.form == 2
    assert isinstance(info.form, enum.IntEnum) and upd.form_name(info.form) == "extended"
    with pytest.raises(upd.TruncatedError) as e:
        upd.read_header(bytes(upd.wrap(b"x", upd.FORM_EXTENDED))[:3])
    assert e.value.info.form is upd.Form.UNKNOWN


@pytest.mark.parametrize("call,error", [
    (lambda: upd.wrap(b"x", 7), ValueError),
    (lambda: upd.wrap(b"x", upd.FORM_UNKNOWN), ValueError),
    (lambda: upd.wrap(b"x", upd.FORM_BASIC, 1, 0), ValueError),
    (lambda: upd.wrap(b"x", upd.FORM_EXTENDED, 0x8000, 0), ValueError),
    (lambda: upd.wrap(b"x", upd.FORM_EXTENDED, 0, -0x8001), ValueError),
    (lambda: upd.wrap(b"x", "basic"), TypeError),
    (lambda: upd.wrap(b"x", keys=b"k" * 35), TypeError),
    (lambda: upd.verify(b"x", -1), ValueError),
    (lambda: upd.read_header(b"x", 3), ValueError),
    (lambda: upd.restore(b"x", 1.0), TypeError),
    (lambda: upd.Restorer(max_body_length=-1), ValueError),
    (lambda: upd.Restorer(max_body_length=1 << 32), ValueError),
    (lambda: upd.Restorer(form=9), ValueError),
    (lambda: upd.Wrapper(upd.FORM_BASIC, 0, 5), ValueError),
    (lambda: upd.Wrapper(upd.FORM_EXTENDED, 1.5), TypeError),
    (lambda: upd.wrap_bound(upd.FORM_BASIC, -1), ValueError),
    (lambda: upd.open(os.devnull, "r+b"), ValueError),
    (lambda: upd.open(42, "rb"), TypeError),
])
def test_bad_arguments_are_value_or_type_errors(call, error):
    with pytest.raises(error) as e:
        call()
    # Callers that caught UpdError code 1 for a value out of range still do.
    assert not isinstance(e.value, upd.UpdError) or e.value.code == 1


def test_keys_are_checked_when_made():
    good = [bytes(range(1, 9)), bytes(range(1, 8)), bytes(range(9, 16)), bytes(range(20, 26)),
            b"ABCDEFG"]
    k = upd.Keys(*good)
    assert (k.key_a, k.key_b, k.xkey_1, k.xkey_2, k.xtag) == tuple(good)
    assert k == upd.Keys(*(bytearray(g) for g in good)) and k != upd.Keys.builtin()
    assert pickle.loads(pickle.dumps(k)) == k
    for i in range(5):
        for bad in (good[i][:-1], good[i] + b"x", b"\x00" + good[i][1:]):
            with pytest.raises(upd.KeysError) as e:
                upd.Keys(*good[:i], bad, *good[i + 1:])
            assert e.value.code == 2 and isinstance(e.value, ValueError)
            assert upd.Keys._FIELDS[i] in str(e.value)
        with pytest.raises(TypeError):
            upd.Keys(*good[:i], "text", *good[i + 1:])


def test_both_updates_return_bytes():
    w = upd.Wrapper()
    body = w.update(bytearray(b"content"))
    r = upd.Restorer()
    assert type(body) is bytes and type(r.update(w.finish() + body)) is bytes
    assert type(r.update(b"")) is bytes and type(upd.Wrapper().update(b"")) is bytes


def test_restorer_eof_and_unused_data():
    wrapped = bytes(upd.wrap(b"twelve bytes", upd.FORM_EXTENDED))
    for split in (0, 1, 50, 91, 100, 103, 104):
        with upd.Restorer() as r:
            data = wrapped + b"next file"
            out = r.update(data[:split])
            assert not r.eof or split >= len(wrapped)
            out += r.update(data[split:])
            assert r.eof and r.unused_data == b"next file" and out == b"twelve bytes"
            assert r.update(b" and more") == b"" and r.unused_data == b"next file and more"
            assert r.finish().body_length == 12
            r.reset()
            assert not r.eof and r.unused_data == b""
        with pytest.raises(ValueError):
            r.update(wrapped)
    r = upd.Restorer()
    r.update(wrapped[:-1])
    assert not r.eof and r.unused_data == b""


def test_streaming_objects_are_context_managers():
    with upd.Wrapper() as w:
        body = w.update(b"abc")
        header = w.finish()
    assert w.closed
    for call in (lambda: w.update(b"x"), w.finish, w.reset):
        with pytest.raises(ValueError):
            call()
    w.close()  # again: nothing
    with upd.Restorer() as r:
        assert r.update(header + body) == b"abc"
    for call in (lambda: r.update(b"x"), r.finish, r.reset, r.header):
        with pytest.raises(ValueError):
            call()


def public_names():
    """Every public name of the package and the public attributes of its classes."""
    for name in upd.__all__ + ["open", "inspect"]:
        obj = getattr(upd, name)
        yield name, obj
        if isinstance(obj, type) and obj.__module__ == "upd":
            for attr in dir(obj):
                owner = next((c for c in obj.__mro__ if attr in vars(c)), None)
                member = vars(owner).get(attr) if owner else None
                if (not attr.startswith("_") and owner.__module__ == "upd" and
                        (callable(member) or isinstance(member, (property, classmethod)))):
                    yield name + "." + attr, member


def test_every_public_name_has_a_docstring():
    assert upd.__doc__.strip()
    undocumented = [name for name, obj in public_names()
                    if (isinstance(obj, (type, property, classmethod)) or callable(obj)) and
                    not (obj.__doc__ or "").strip()]
    assert undocumented == []


def test_import_star_is_complete_and_hides_nothing():
    ns = {}
    exec("from upd import *", ns)
    names = set(ns) - {"__builtins__"}
    assert names == set(upd.__all__)
    assert names.isdisjoint(set(sys.stdlib_module_names) | set(dir(builtins)))
    public = {n for n, v in vars(upd).items()
              if not n.startswith("_") and not isinstance(v, types.ModuleType)}
    assert public - names == {"ffi", "inspect", "open"}
    assert upd.inspect is upd.read_header and upd.inspect_file is upd.read_header_file


@pytest.fixture
def small_chunks(monkeypatch):
    """Streams go by pieces of 1000 bytes, so that small files cross many."""
    monkeypatch.setattr(upd, "_CHUNK", 1000)


@pytest.mark.parametrize("form,p1,p2", [(upd.FORM_BASIC, 0, 0), (upd.FORM_EXTENDED, 3, -4)])
def test_files_are_written_and_read_in_pieces(tmp_path, small_chunks, form, p1, p2):
    plain = os.urandom(25000)
    path = tmp_path / "update.upd"
    with upd.open(path, "wb", form=form, param1=p1, param2=p2) as f:
        assert f.writable() and not f.readable()
        for start in range(0, len(plain), 3333):
            assert f.write(memoryview(plain)[start:start + 3333]) == len(plain[start:start + 3333])
        assert f.info is None
    assert f.closed and f.info == upd.verify(path.read_bytes())
    assert path.read_bytes() == upd.wrap(plain, form, p1, p2)
    for reads in ([None], [-1], [1, 7, 2000, 50000], [999, 1001, 1002]):
        with upd.open(str(path)) as f:
            got = b"".join(f.read(n) for n in reads)
            got += f.read()
            assert got == plain and f.read() == b"" and f.info.body_length == len(plain)
    with upd.open(path) as f:
        assert f.readinto(bytearray(5000)) > 0 and f.info.param1 == p1
    with path.open("rb") as raw, upd.open(raw) as f:
        assert f.read() == plain
        assert not raw.closed
    if form == upd.FORM_BASIC:
        with pytest.raises(upd.FormError):
            with upd.open(path, form=upd.FORM_EXTENDED) as f:
                f.read()


def test_a_file_object_is_written_where_it_stands(tmp_path):
    buf = io.BytesIO()
    buf.write(b"before")
    with upd.open(buf, "wb") as f:
        f.write(b"content")
    assert buf.getvalue() == b"before" + upd.wrap(b"content") and not buf.closed
    with pytest.raises(io.UnsupportedOperation):
        upd.open(Unseekable(), "wb")
    path = tmp_path / "exists"
    path.write_bytes(b"")
    with pytest.raises(FileExistsError):
        upd.open(path, "xb")
    with pytest.raises(FileNotFoundError):
        upd.open(tmp_path / "missing")


class FullAfter(io.BytesIO):
    """A file that takes `room` bytes, then fails as a full disk does."""

    def __init__(self, room):
        super().__init__()
        self.room = room

    def write(self, b):
        self.room -= len(b)
        if self.room < 0:
            raise OSError(28, "No space left on device")
        return super().write(b)


class Unseekable(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        return len(b)


def test_a_file_left_by_an_exception_is_never_accepted(tmp_path):
    path = tmp_path / "partial.upd"
    with pytest.raises(RuntimeError):
        with upd.open(path, "wb", form=upd.FORM_EXTENDED) as f:
            f.write(b"part of the content")
            raise RuntimeError
    assert f.closed and len(path.read_bytes()) == 91 + 19
    for check in (upd.verify, upd.restore):
        with pytest.raises(upd.TruncatedError):
            check(path.read_bytes())
    # A failed write caught inside the block: the rest never gets a header either.
    full = FullAfter(5000)
    with upd.open(full, "wb") as f:
        with pytest.raises(OSError):
            f.write(os.urandom(10000))
        with pytest.raises(ValueError):
            f.write(b"more")
    with pytest.raises(upd.TruncatedError):
        upd.verify(full.getvalue())
    empty = tmp_path / "empty.upd"
    upd.open(empty, "wb").close()
    assert empty.read_bytes() == upd.wrap(b"")


def test_damage_is_raised_by_the_last_read_and_every_one_after(tmp_path, small_chunks):
    wrapped = bytearray(upd.wrap(os.urandom(5000)))
    wrapped[4000] ^= 1
    for data, error in ((wrapped, upd.ChecksumError), (wrapped[:-1], upd.TruncatedError),
                        (wrapped[:3], upd.TruncatedError)):
        with upd.open(io.BytesIO(data)) as f:
            with pytest.raises(error):
                f.read()
            with pytest.raises(error):
                f.read(1)


def test_copy_stream(small_chunks):
    plain = os.urandom(30000)
    wrapped = bytes(upd.wrap(plain, upd.FORM_EXTENDED, 1, 2))
    src, dst = io.BytesIO(wrapped + b"x" * 5000), io.BytesIO()
    info = upd.copy_stream(src, dst)
    assert info == upd.verify(wrapped) and dst.getvalue() == plain
    assert src.tell() < len(wrapped) + 1000  # no reading on behind the file
    damaged = bytearray(wrapped)
    damaged[-1] ^= 0x80
    dst = io.BytesIO()
    with pytest.raises(upd.ChecksumError):
        upd.copy_stream(io.BytesIO(damaged), dst)
    assert len(dst.getvalue()) == len(plain)
    with pytest.raises(upd.TooLargeError):
        upd.copy_stream(io.BytesIO(wrapped), io.BytesIO(), max_body_length=100)


def test_file_helpers_in_pieces(tmp_path, small_chunks):
    plain = os.urandom(12345)
    path = tmp_path / "update.bin"
    path.write_bytes(upd.wrap(plain, upd.FORM_EXTENDED, 1, 2) + b"trailing")
    assert upd.verify_file(path).body_length == len(plain)
    restored = upd.restore_file(path)
    assert type(restored) is bytearray and restored == plain
    assert upd.read_header_file(path).param1 == 1
    path.write_bytes(b"\xff\xff\xff\xff\x00\x00x")  # 4 GiB claimed: nothing allocated
    with pytest.raises(upd.TruncatedError):
        upd.restore_file(path)
    with pytest.raises(upd.TruncatedError):
        upd.verify_file(path)


@pytest.mark.parametrize("text,value", [(b"", 0), (b"a", 0x0061), (b"ab", 0x6162),
                                        (b"abc", 0x1EE4), (b"123456789", 0xBEEF)])
def test_checksum_check_values(text, value):
    assert upd.checksum(text) == value
    assert upd.checksum(text[1:], upd.checksum(text[:1])) == value
    assert upd.Checksum(text).value == value


def test_checksum_in_pieces_is_the_headers():
    plain = os.urandom(100000)
    want = upd.verify(upd.wrap(plain)).checksum
    c = upd.Checksum()
    value = 0
    for start in range(0, len(plain), 777):
        c.update(wide("cast", plain[start:start + 776]) if start % 2 == 0 else
                 plain[start:start + 776])
        c.update(plain[start + 776:start + 777])
        value = upd.checksum(plain[start:start + 777], value)
    assert c.value == value == want
    with pytest.raises(ValueError):
        upd.checksum(b"", 0x10000)
    with pytest.raises(TypeError):
        upd.checksum("text")


def test_copies_go_on_from_the_same_point():
    plain = os.urandom(3000)
    w = upd.Wrapper(upd.FORM_EXTENDED, 1, 2)
    body = w.update(plain[:1000])
    twin = w.copy()
    body_a = body + w.update(plain[1000:])
    body_b = body + twin.update(plain[1000:2000])
    assert w.finish() + body_a == upd.wrap(plain, upd.FORM_EXTENDED, 1, 2)
    assert twin.finish() + body_b == upd.wrap(plain[:2000], upd.FORM_EXTENDED, 1, 2)
    wrapped = bytes(upd.wrap(plain)) + b"behind"
    r = upd.Restorer()
    out = r.update(wrapped[:1500])
    twin = r.copy()
    assert out + r.update(wrapped[1500:]) == plain and r.finish().body_length == 3000
    damaged = bytearray(wrapped[1500:])
    damaged[0] ^= 1
    twin.update(damaged)
    assert twin.eof and twin.unused_data == b"behind"
    with pytest.raises(upd.ChecksumError):
        twin.finish()


def test_flush_gives_what_was_held_back():
    wrapped = bytes(upd.wrap(b"x"))
    r = upd.Restorer()
    assert r.update(wrapped) + r.flush() == b"x"
    assert r.finish().body_length == 1 and r.flush() == b""


def test_a_file_like_the_mark_gives_its_byte_at_the_end():
    with open(os.path.join(TESTDATA, "mark-whole-basic.upd"), "rb") as f:
        data = f.read()
    keys = KEYS["mark"]
    plain = upd.restore(data, keys=keys)
    assert len(plain) == 1
    r = upd.Restorer(keys=keys)
    out = r.update(data)
    assert out == b"" and not r.eof
    with pytest.raises(upd.OutputSizeError):
        r.finish()  # the verdict waits for the byte
    assert r.flush() == plain and r.finish().body_length == 1
    with upd.open(io.BytesIO(data), keys=keys) as f:
        assert f.read() == plain and f.info.body_length == 1


def test_keys_from_a_key_file(tmp_path):
    # The programs' key files: a whole set, names left to the built-in set, and each fault with
    # its file and line.
    path = tmp_path / "net.keys"
    path.write_text("# network A\r\nkey_b = f1e2d3c4b5a697  # b\nxtag=4142434445FE80\n")
    keys = upd.Keys.from_file(path)
    builtin = upd.Keys.builtin()
    assert keys.key_b == bytes.fromhex("f1e2d3c4b5a697") and keys.xtag == b"ABCDE\xfe\x80"
    assert (keys.key_a, keys.xkey_1, keys.xkey_2) == (builtin.key_a, builtin.xkey_1,
                                                        builtin.xkey_2)
    assert upd.Keys.parse("") == builtin
    assert upd.Keys.parse(b"key_b = f1e2d3c4b5a697\n", base=keys) == keys
    plain = b"under a key file"
    assert upd.restore(upd.wrap(plain, keys=keys), keys=keys) == plain
    assert len(keys.fingerprint) == 8 and keys.fingerprint != builtin.fingerprint
    assert keys.fingerprint == hashlib.sha256(
        b"".join((keys.key_a, keys.key_b, keys.xkey_1, keys.xkey_2, keys.xtag))).hexdigest()[:8]
    for text, line, reason in [
            ("key_c = 01\n", 1, "unknown name 'key_c'"),
            ("\nkey_b = 0102\n", 2, "key_b needs 7 bytes (14 hex digits), not 2"),
            ("xtag = 41424300454647", 1, "xtag: byte 4 is zero"),
            ("key_a = 0102030405060708\nkey_a = 0102030405060708\n", 2,
             "key_a given twice (first on line 1)")]:
        path.write_text(text)
        with pytest.raises(upd.KeysError) as e:
            upd.Keys.from_file(path)
        assert (e.value.line, e.value.reason) == (line, reason)
        assert str(e.value) == "%s:%d: %s" % (path, line, reason)
        assert isinstance(e.value, ValueError)
    with pytest.raises(FileNotFoundError):
        upd.Keys.from_file(tmp_path / "missing.keys")
