"""Check, restore and write wrapped update files: Python over libupd's C API (cffi, ABI mode).

A wrapped file is a header holding the content's length and checksum, then the content
scrambled with a network's keys. This package handles them whole in memory (wrap, verify,
restore, read_header), in pieces (Restorer, Wrapper) and as files in bounded memory (open,
copy_stream, verify_file, restore_file).

Inputs may be bytes, bytearray, memoryview, array or any C-contiguous buffer: they are passed to
the library without a copy, by their size in bytes. A damaged or incomplete file raises UpdError
or one of its subclasses, carrying the library's code; a bad argument raises ValueError or
TypeError. A Restorer, Wrapper or UpdFile may be shared by threads: each holds a lock, as
zlib's objects do, so that calls from two threads follow one another.

Set UPD_LIBRARY to a path to load a libupd other than the system's libupd.so.1.
"""

import builtins
import collections
import enum
import hashlib
import io
import os
import stat
import threading

import cffi

from upd import _cdef

__version__ = _cdef.HEADER_VERSION

__all__ = [
    "Form", "FORM_UNKNOWN", "FORM_BASIC", "FORM_EXTENDED", "BASIC_HEADER_SIZE",
    "EXTENDED_HEADER_SIZE", "MAX_HEADER_SIZE", "MAX_BODY_LENGTH", "Info", "Keys",
    "UpdError", "ArgumentError", "KeysError", "TruncatedError", "ChecksumError", "FormError",
    "OutputSizeError", "TooLargeError", "StateError",
    "read_header", "verify", "restore", "wrap", "wrap_bound", "checksum", "Checksum", "Restorer",
    "Wrapper", "UpdFile",
    "copy_stream", "read_header_file", "inspect_file", "verify_file", "restore_file",
    "form_name", "version", "version_number",
]
# Also public, but left out of `import *`: inspect (the old name of read_header, which would hide
# the standard module) and open (which would hide the built-in), as upd.inspect and upd.open.

ffi = cffi.FFI()
ffi.cdef(_cdef.CDEF)
_lib = ffi.dlopen(os.environ.get("UPD_LIBRARY") or "libupd.so.1")

_major, _minor, _patch = (int(n) for n in __version__.split("."))
_HEADER_NUMBER = _major * 10000 + _minor * 100 + _patch
# Another major version has another ABI, which these declarations would misread; an older minor
# version lacks functions they declare.
if not _major * 10000 + _minor * 100 <= _lib.upd_version_number() < (_major + 1) * 10000:
    raise ImportError("libupd %s loaded; this package needs libupd %d.%d or a later %d.x" %
                      (ffi.string(_lib.upd_version_string()).decode(), _major, _minor, _major))


class Form(enum.IntEnum):
    """The two forms of a wrapped file. UNKNOWN, where a form is asked for, means "whichever this
    is"; in an Info, that the bytes seen so far could still be either."""
    UNKNOWN = _lib.UPD_FORM_UNKNOWN
    BASIC = _lib.UPD_FORM_BASIC
    EXTENDED = _lib.UPD_FORM_EXTENDED


FORM_UNKNOWN = Form.UNKNOWN
FORM_BASIC = Form.BASIC
FORM_EXTENDED = Form.EXTENDED
BASIC_HEADER_SIZE = 6
EXTENDED_HEADER_SIZE = 91
MAX_HEADER_SIZE = 91
MAX_BODY_LENGTH = 0xFFFFFFFF

Info = collections.namedtuple("Info", "form header_size body_length checksum param1 param2")
Info.__doc__ = """What a header says: its Form, its size (6 or 91; 0 while the form is unknown),
the body's length, the checksum stored for the plain content, and the two numbers of an extended
header (0 in the basic form)."""

# The chunk that streaming reads and writes go by: large enough that the per-call cost vanishes,
# small enough to bound memory.
_CHUNK = 1 << 20
# malloc's memory: output buffers are written in full before they are read.
_malloc = ffi.new_allocator(should_clear_after_alloc=False)


def _strerror(code):
    return ffi.string(_lib.upd_strerror(code)).decode()


class UpdError(Exception):
    """A failure reported by libupd: `code` is its upd_error value, `info` the Info of what the
    header said (or None)."""

    def __init__(self, code, info=None, message=None):
        super().__init__(message or _strerror(code))
        self.code = code
        self.info = info

    def __reduce__(self):
        # Rebuilt from its fields rather than from args (the message), so that it crosses a
        # pickle, as from a worker process to its pool.
        return type(self), (self.code, self.info, str(self)), self.__dict__


class ArgumentError(UpdError, ValueError):
    """An argument out of range: a form, a number of an extended header, a size limit."""


class KeysError(UpdError, ValueError):
    """A key of the wrong length or with a zero byte."""


class TruncatedError(UpdError):
    """The input ends inside the header or the body."""


class ChecksumError(UpdError):
    """The body is complete but its checksum differs from the header's."""


class FormError(UpdError):
    """Not a header of the form asked for."""


class OutputSizeError(UpdError, ValueError):
    """The output buffer given is too small; nothing was written."""


class TooLargeError(UpdError):
    """A body beyond the format's limit or the caller's."""


class StateError(UpdError, ValueError):
    """A call out of order: data for a finished Wrapper, for one."""


_ERRORS = {
    _lib.UPD_ERROR_ARGUMENT: ArgumentError,
    _lib.UPD_ERROR_KEYS: KeysError,
    _lib.UPD_ERROR_TRUNCATED: TruncatedError,
    _lib.UPD_ERROR_CHECKSUM: ChecksumError,
    _lib.UPD_ERROR_FORM: FormError,
    _lib.UPD_ERROR_OUTPUT_SIZE: OutputSizeError,
    _lib.UPD_ERROR_TOO_LARGE: TooLargeError,
    _lib.UPD_ERROR_STATE: StateError,
}


def _check(code, info=None):
    if code != _lib.UPD_OK:
        raise _ERRORS.get(code, UpdError)(code, info)


def _argument(message):
    return ArgumentError(_lib.UPD_ERROR_ARGUMENT, None, message)


def _integer(value, name, low, high):
    if not isinstance(value, int):
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
    if not low <= value <= high:
        raise _argument("%s must be from %d to %d, not %d" % (name, low, high, value))
    return int(value)


_FORMS = {f.value: f for f in Form}


def _form(form, unknown_allowed=True):
    # The usual case first: every call of a small file pays for this.
    if type(form) is Form or type(form) is int:
        f = _FORMS.get(form)
        if f is not None and (f or unknown_allowed):
            return f
    f = _FORMS[_integer(form, "form", 0, 2)]
    if f or unknown_allowed:
        return f
    raise _argument("form must be FORM_BASIC or FORM_EXTENDED, not FORM_UNKNOWN")


def _params(form, param1, param2):
    p1 = _integer(param1, "param1", -0x8000, 0x7FFF)
    p2 = _integer(param2, "param2", -0x8000, 0x7FFF)
    if form == FORM_BASIC and (p1 or p2):
        raise _argument("param1 and param2 are 0 in the basic form")
    return p1, p2


def _view(data, name="data"):
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("%s must be a bytes-like object, not %s" %
                        (name, type(data).__name__)) from None
    if not view.c_contiguous:
        raise TypeError("%s must be a C-contiguous buffer" % name)
    return view


def _in(data, name="data"):
    """The C view of a buffer and its size in bytes (not items: an array('I') of n items holds
    4n bytes)."""
    if type(data) is bytes or type(data) is bytearray:
        return ffi.from_buffer(data), len(data)
    view = _view(data, name)
    return ffi.from_buffer("char[]", view), view.nbytes


def _out(data, name="out"):
    if type(data) is bytearray:
        return ffi.from_buffer(data, require_writable=True), len(data)
    view = _view(data, name)
    if view.readonly:
        raise TypeError("%s must be a writable buffer" % name)
    return ffi.from_buffer("char[]", view, require_writable=True), view.nbytes


# Larger than any key file with its comments needs, as the programs read it.
_KEY_FILE_LIMIT = 64 << 10


class Keys:
    """A network's key set: key_a (8 bytes) and key_b (7) scramble the basic form, xkey_1 (7)
    and xkey_2 (6) the extended form, whose header carries xtag (7), the tag constant. Each is a
    bytes-like object with no zero byte; a Keys is checked when made (KeysError, a ValueError;
    TypeError for what is not bytes)."""

    _FIELDS = ("key_a", "key_b", "xkey_1", "xkey_2", "xtag")

    def __init__(self, key_a, key_b, xkey_1, xkey_2, xtag):
        self._c = ffi.new("upd_keys*")
        self._c.size = ffi.sizeof("upd_keys")
        for name, value in zip(self._FIELDS, (key_a, key_b, xkey_1, xkey_2, xtag)):
            data = _view(value, name).tobytes()
            want = len(getattr(self._c, name))
            if len(data) != want:
                raise KeysError(_lib.UPD_ERROR_KEYS, None,
                                "%s needs %d bytes, got %d" % (name, want, len(data)))
            if 0 in data:
                raise KeysError(_lib.UPD_ERROR_KEYS, None, "%s has a zero byte" % name)
            ffi.memmove(getattr(self._c, name), data, want)

    @classmethod
    def builtin(cls):
        """The key set libupd was built with (what keys=None means everywhere)."""
        k = _lib.upd_builtin_keys()
        return cls(*(bytes(getattr(k, n)) for n in cls._FIELDS))

    @classmethod
    def parse(cls, text, base=None):
        """The key set of a key file's text (bytes or str): lines "NAME = HEX" for key_a, key_b,
        xkey_1, xkey_2 and xtag, blank lines and # comments, as the programs' --keys reads it.
        A name left out keeps its value in `base` (None: the built-in set). KeysError when the
        text is wrong, with `line` (from 1) and `reason`."""
        if isinstance(text, str):
            text = text.encode("utf-8")
        data = _view(text, "text").tobytes()
        keys = ffi.new("upd_keys*")
        keys.size = ffi.sizeof("upd_keys")
        error = ffi.new("upd_keys_error*")
        error.size = ffi.sizeof("upd_keys_error")
        code = _lib.upd_keys_parse(data, len(data), base._c if base is not None else ffi.NULL,
                                   keys, error)
        if code == _lib.UPD_ERROR_KEYS and error.line:
            reason = ffi.string(error.reason).decode("utf-8", "replace")
            e = KeysError(code, None, "line %d: %s" % (error.line, reason))
            e.line, e.reason = error.line, reason
            raise e
        _check(code)
        return cls(*(bytes(getattr(keys, n)) for n in cls._FIELDS))

    @classmethod
    def from_file(cls, path, base=None):
        """The key set of the key file at `path` (a str, bytes or os.PathLike), read as the
        programs' --keys reads it; see parse. OSError when it cannot be read; KeysError, its
        message "PATH:LINE: REASON", when it is wrong."""
        with builtins.open(path, "rb") as f:
            text = f.read(_KEY_FILE_LIMIT + 1)
        if len(text) > _KEY_FILE_LIMIT:
            raise KeysError(_lib.UPD_ERROR_KEYS, None,
                            "%s: larger than a key file can be" % os.fsdecode(path))
        try:
            return cls.parse(text, base)
        except KeysError as e:
            if getattr(e, "line", None) is None:
                raise
            named = KeysError(e.code, None, "%s:%d: %s" % (os.fsdecode(path), e.line, e.reason))
            named.line, named.reason = e.line, e.reason
            raise named from None

    @property
    def fingerprint(self):
        """A short name of the set that tells sets apart without showing them, as updinfo
        prints it: the first 4 bytes of the SHA-256 of the five keys one after the other, in
        hex."""
        return hashlib.sha256(b"".join(self._fields())).hexdigest()[:8]

    def _fields(self):
        return tuple(bytes(getattr(self._c, n)) for n in self._FIELDS)

    key_a = property(lambda self: bytes(self._c.key_a), doc="KEY_A, 8 bytes.")
    key_b = property(lambda self: bytes(self._c.key_b), doc="KEY_B, 7 bytes.")
    xkey_1 = property(lambda self: bytes(self._c.xkey_1), doc="XKEY_1, 7 bytes.")
    xkey_2 = property(lambda self: bytes(self._c.xkey_2), doc="XKEY_2, 6 bytes.")
    xtag = property(lambda self: bytes(self._c.xtag), doc="XTAG, 7 bytes.")

    def __eq__(self, other):
        return isinstance(other, Keys) and self._fields() == other._fields()

    def __hash__(self):
        return hash(self._fields())

    def __reduce__(self):
        return Keys, self._fields()


def _keys(keys):
    if keys is None:
        return ffi.NULL
    if not isinstance(keys, Keys):
        raise TypeError("keys must be a upd.Keys or None, not %s" % type(keys).__name__)
    return keys._c


_INFO_P = ffi.typeof("upd_info*")
_INFO_SIZE = ffi.sizeof("upd_info")
_SIZE_P = ffi.typeof("size_t*")


def _new_info():
    return ffi.new(_INFO_P, [_INFO_SIZE])


def _info(c):
    return tuple.__new__(Info, (_FORMS[c.form], c.header_size, c.body_length, c.checksum,
                                c.param1, c.param2))


def version():
    """The version string of the libupd loaded ("1.1.0"); __version__ is this package's."""
    return ffi.string(_lib.upd_version_string()).decode()


def version_number():
    """The version of the libupd loaded as MAJOR * 10000 + MINOR * 100 + PATCH."""
    return _lib.upd_version_number()


def form_name(form):
    """The name of a form: "basic", "extended" or "unknown"."""
    return {FORM_BASIC: "basic", FORM_EXTENDED: "extended"}.get(form, "unknown")


def read_header(data, form=FORM_UNKNOWN, keys=None):
    """The Info of the header at the start of `data` (91 bytes are always enough; more are
    ignored). `form` is the form expected, or FORM_UNKNOWN to tell it from the bytes. Raises
    TruncatedError when the header is incomplete (its info says what could be learnt), FormError
    when an extended header was asked for and the bytes are not one."""
    form = _form(form)
    c_keys = _keys(keys)
    src, size = _in(data)
    info = _new_info()
    code = _lib.upd_inspect(c_keys, form, src, size, info)
    _check(code, _info(info))
    return _info(info)


inspect = read_header


def verify(data, form=FORM_UNKNOWN, keys=None):
    """Checks a whole wrapped file in memory without restoring it (bytes behind the body are
    ignored); returns its Info, or raises TruncatedError or ChecksumError."""
    form = _form(form)
    c_keys = _keys(keys)
    src, size = _in(data)
    info = _new_info()
    code = _lib.upd_verify(c_keys, form, src, size, info)
    _check(code, _info(info))
    return _info(info)


def _body_room(head, size, form, keys):
    """The room the body of a `size`-byte file needs, from its first bytes `head`: nothing is
    allocated for a length the file cannot hold."""
    try:
        header = read_header(head, form, keys)
    except TruncatedError as e:
        # A whole file shorter than the mark whose bytes agree with it is basic: its body is
        # shorter than the file.
        if e.info.form == FORM_UNKNOWN and size < MAX_HEADER_SIZE:
            return size
        raise
    if header.body_length > size - header.header_size:
        _check(_lib.UPD_ERROR_TRUNCATED, header)
    return header.body_length


def restore(data, form=FORM_UNKNOWN, keys=None, out=None):
    """The plain content of a whole wrapped file, once its checksum matched: a new bytearray, or
    with `out` (a writable buffer of at least body_length bytes, reused to spare the allocation)
    a byte memoryview of its first body_length bytes. Raises TruncatedError or ChecksumError
    (after which `out` holds the damaged content), OutputSizeError when `out` is too small."""
    form = _form(form)
    c_keys = _keys(keys)
    src, size = _in(data)
    if out is None:
        target = bytearray(_body_room(memoryview(data).cast("B")[:MAX_HEADER_SIZE], size, form,
                                      keys))
    else:
        target = out
    dst, capacity = _out(target)
    written = ffi.new(_SIZE_P)
    code = _lib.upd_restore(c_keys, form, src, size, dst, capacity, written, ffi.NULL)
    if code:
        # What the header said, for the error; a small file's call spares the record.
        info = _new_info()
        _lib.upd_inspect(c_keys, form, src, size, info)
        _check(code, _info(info))
    if out is None:
        ffi.release(dst)
        del target[written[0]:]
        return target
    view = memoryview(out)
    return (view if view.format == "B" else view.cast("B"))[:written[0]]


def checksum(data, value=0):
    """The format's 16-bit checksum of `data`, continuing `value`: 0 to start, else the result
    for the content before it, so that checksum(b, checksum(a)) == checksum(a + b)."""
    value = _integer(value, "value", 0, 0xFFFF)
    src, size = _in(data)
    return _lib.upd_checksum(value, src, size)


class Checksum:
    """The checksum of content fed in pieces, as hashlib's objects are fed: update(), then
    value. Cheaper than checksum() on many small pieces, which reduces its result at every
    call. May be shared by threads."""

    def __init__(self, data=b""):
        """Starts with `data`, if given."""
        size = _lib.upd_checksum_state_size()
        # Aligned as malloc's result, which cffi's own allocations need not be.
        self._memory = ffi.new("char[]", size + 64)
        skip = -int(ffi.cast("uintptr_t", self._memory)) % 64
        p = ffi.new("upd_checksum_state**")
        _check(_lib.upd_checksum_init(self._memory + skip, size, p))
        self._c = p[0]
        self._lock = threading.Lock()
        self.update(data)

    def update(self, data):
        """Feeds the next piece of content."""
        src, size = _in(data)
        with self._lock:
            _check(_lib.upd_checksum_update(self._c, src, size))

    @property
    def value(self):
        """The checksum of everything fed so far."""
        with self._lock:
            return _lib.upd_checksum_value(self._c)


def wrap_bound(form, size):
    """The size of the wrapped file for `size` plain bytes in `form`."""
    form = _form(form, unknown_allowed=False)
    _integer(size, "size", 0, MAX_BODY_LENGTH)
    return _lib.upd_wrap_bound(form, size)


def wrap(data, form=FORM_BASIC, param1=0, param2=0, keys=None):
    """The wrapped file of the plain content `data`, as a bytearray. `param1` and `param2`
    (16-bit signed) go into an extended header; they are 0 in the basic form. Raises
    TooLargeError beyond MAX_BODY_LENGTH bytes."""
    form = _form(form, unknown_allowed=False)
    param1, param2 = _params(form, param1, param2)
    c_keys = _keys(keys)
    src, size = _in(data)
    if size > MAX_BODY_LENGTH:
        _check(_lib.UPD_ERROR_TOO_LARGE)
    out = bytearray(_lib.upd_wrap_bound(form, size))
    written = ffi.new(_SIZE_P)
    _check(_lib.upd_wrap(c_keys, form, param1, param2, src, size,
                         ffi.from_buffer(out, require_writable=True), len(out), written))
    return out


class _Streaming:
    """What Restorer and Wrapper share: the C object, its lock, closing."""

    _free = None

    def _start(self, c):
        self._c = ffi.gc(c, self._free)
        self._lock = threading.Lock()

    def _live(self):
        if self._c is None:
            raise ValueError("I/O operation on a closed %s" % type(self).__name__)
        return self._c

    def close(self):
        """Frees the library's object now rather than when this one is collected; any further
        call raises ValueError."""
        with self._lock:
            if self._c is not None:
                ffi.release(self._c)
                self._c = None

    @property
    def closed(self):
        """Whether close() was called."""
        return self._c is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Restorer(_Streaming):
    """Restores a wrapped file fed in pieces of any size. What update() returns is unverified
    until finish() returns. After the body's last byte `eof` is true, and bytes fed beyond it
    are kept in `unused_data`, as zlib's decompression objects do. A context manager: leaving
    the `with` frees it."""

    _free = _lib.upd_restorer_free

    def __init__(self, form=FORM_UNKNOWN, keys=None, max_body_length=0):
        """`max_body_length`: refuse (TooLargeError) a header that announces more; 0 means
        MAX_BODY_LENGTH."""
        form = _form(form)
        c_keys = _keys(keys)
        limit = _integer(max_body_length, "max_body_length", 0, MAX_BODY_LENGTH)
        p = ffi.new("upd_restorer**")
        _check(_lib.upd_restorer_create_v(_HEADER_NUMBER, c_keys, form, limit, p))
        self._made(p[0])
        self._begin()

    def _made(self, c):
        self._start(c)
        self._counts = ffi.new("size_t[2]")
        self._header = _new_info()

    def _begin(self):
        self._fed = 0  # bytes of the file taken
        self._end = None  # the file's size, once its header is known
        self._unused = []

    def _feed(self, src, size, dst, capacity):
        """Takes up to `size` bytes at `src`, none past the file's end; returns the counts taken
        and written. The caller holds the lock."""
        c = self._live()
        take = size if self._end is None else min(size, self._end - self._fed)
        code = _lib.upd_restorer_update(c, src, take, self._counts, dst, capacity,
                                        self._counts + 1)
        used, written = self._counts[0], self._counts[1]
        if code != _lib.UPD_END:
            _check(code)
        self._fed += used
        if self._end is None and _lib.upd_restorer_header(c, self._header) == _lib.UPD_OK:
            self._end = self._header.header_size + self._header.body_length
            if self._fed > self._end:  # the piece that completed the header ran past the file
                used -= self._fed - self._end
                self._fed = self._end
        return used, written

    def update(self, data):
        """Takes a piece of the file; returns the restored body bytes it completed, as bytes."""
        src, size = _in(data)
        with self._lock:
            self._live()
            if self.eof:
                self._unused.append(ffi.unpack(src, size))
                return b""
            out = _malloc("char[]", size + 2)
            # With room for size + 2 bytes all is taken up to the file's end.
            used, written = self._feed(src, size, out, size + 2)
            if used < size:
                self._unused.append(ffi.unpack(src + used, size - used))
            return ffi.unpack(out, written)

    @property
    def eof(self):
        """Whether the whole file, header and body, has been taken."""
        return self._end is not None and self._fed >= self._end

    @property
    def unused_data(self):
        """The bytes fed beyond the file's end, as bytes."""
        with self._lock:
            if len(self._unused) > 1:
                self._unused = [b"".join(self._unused)]
            return self._unused[0] if self._unused else b""

    def flush(self):
        """Says the input has ended: returns the restored bytes still held back, as bytes. There
        is at most one, the last of a 7-byte basic file whose bytes are the first 7 of the
        extended mark, which could have been the mark until the input ended. No more input is
        taken; finish() gives the verdict."""
        out = ffi.new("char[]", 2)
        size = ffi.new(_SIZE_P)
        with self._lock:
            _check(_lib.upd_restorer_end(self._live(), out, 2, size))
            if self._end is None and _lib.upd_restorer_header(self._c, self._header) == 0:
                self._end = self._header.header_size + self._header.body_length
        return ffi.unpack(out, size[0])

    def copy(self):
        """A Restorer in this one's state, to go on from here in two ways."""
        with self._lock:
            p = ffi.new("upd_restorer**")
            _check(_lib.upd_restorer_copy(self._live(), ffi.NULL, 0, p))
            twin = Restorer.__new__(Restorer)
            twin._made(p[0])
            twin._fed, twin._end, twin._unused = self._fed, self._end, list(self._unused)
            return twin

    def header(self):
        """The header's Info once it is complete, else None."""
        with self._lock:
            info = _new_info()
            code = _lib.upd_restorer_header(self._live(), info)
            if code == _lib.UPD_ERROR_TRUNCATED:
                return None
            _check(code, _info(info))
            return _info(info)

    def finish(self):
        """Whether what was given out is the content that was wrapped: returns its Info, or
        raises TruncatedError or ChecksumError; OutputSizeError while flush() has bytes to give
        (a 7-byte file; flush() first)."""
        with self._lock:
            info = _new_info()
            code = _lib.upd_restorer_finish(self._live(), info)
            if code == _lib.UPD_ERROR_OUTPUT_SIZE:
                raise OutputSizeError(code, _info(info),
                                      "a restored byte is held back: flush() gives it")
            _check(code, _info(info))
            return _info(info)

    def reset(self):
        """Makes the restorer ready for the next file, with the same form, keys and limit."""
        with self._lock:
            _check(_lib.upd_restorer_reset(self._live()))
            self._begin()


class Wrapper(_Streaming):
    """Wraps content fed in pieces: update() returns scrambled body bytes, finish() the header
    that goes before them. A context manager: leaving the `with` frees it."""

    _free = _lib.upd_wrapper_free

    def __init__(self, form=FORM_BASIC, param1=0, param2=0, keys=None):
        """`param1` and `param2` (16-bit signed) go into an extended header; 0 in the basic
        form."""
        form = _form(form, unknown_allowed=False)
        param1, param2 = _params(form, param1, param2)
        c_keys = _keys(keys)
        p = ffi.new("upd_wrapper**")
        _check(_lib.upd_wrapper_create_v(_HEADER_NUMBER, c_keys, form, param1, param2, p))
        self._start(p[0])
        self.header_size = BASIC_HEADER_SIZE if form == FORM_BASIC else EXTENDED_HEADER_SIZE

    def copy(self):
        """A Wrapper in this one's state, to go on from here in two ways."""
        with self._lock:
            p = ffi.new("upd_wrapper**")
            _check(_lib.upd_wrapper_copy(self._live(), ffi.NULL, 0, p))
            twin = Wrapper.__new__(Wrapper)
            twin._start(p[0])
            twin.header_size = self.header_size
            return twin

    def _scramble(self, src, size, dst):
        """Scrambles `size` bytes at `src` into `dst`. The caller holds the lock."""
        _check(_lib.upd_wrapper_update(self._live(), src, size, dst, size))

    def update(self, data):
        """Takes a piece of the plain content; returns its scrambled bytes, as bytes."""
        src, size = _in(data)
        out = _malloc("char[]", size)
        with self._lock:
            self._scramble(src, size, out)
        return ffi.unpack(out, size)

    def finish(self):
        """Ends the body; returns the header (6 or 91 bytes) that goes before it. Further updates
        raise StateError until reset()."""
        header = ffi.new("char[]", MAX_HEADER_SIZE)
        size = ffi.new(_SIZE_P)
        with self._lock:
            _check(_lib.upd_wrapper_finish(self._live(), header, MAX_HEADER_SIZE, size))
        return ffi.unpack(header, size[0])

    def reset(self):
        """Makes the wrapper ready for the next file, with the same form, numbers and keys."""
        with self._lock:
            _check(_lib.upd_wrapper_reset(self._live()))


def _read_into(fp, view):
    """Reads into `view` from a binary file object; 0 at its end."""
    readinto = getattr(fp, "readinto", None)
    if readinto is not None:
        n = readinto(view)
    else:
        data = fp.read(len(view))
        n = len(data)
        view[:n] = data
    if n is None:
        raise BlockingIOError("no data from a non-blocking file")
    return n


def _write_all(fp, view):
    while view:
        n = fp.write(view)
        if n is None:
            raise BlockingIOError("a non-blocking file took nothing")
        view = view[n:]


class _RestoreStream:
    """A restorer over a binary file object, read chunk by chunk: memory stays within two
    chunks whatever the file's size."""

    def __init__(self, fp, restorer):
        self._fp = fp
        self._r = restorer
        self._in = bytearray(_CHUNK)
        self._in_view = memoryview(self._in)
        self._src = ffi.from_buffer(self._in)
        self._start = self._stop = 0
        self._ended = False
        self.info = None

    def restore_into(self, dst, capacity):
        """Restores up to `capacity` bytes into `dst` (room for at least 3); returns the count,
        0 once the file is finished and checked (Info in self.info)."""
        r = self._r
        while self.info is None:
            if self._start == self._stop:
                if not r.eof and not self._ended:
                    want = _CHUNK
                    with r._lock:
                        if r._end is not None:
                            want = min(want, r._end - r._fed)
                    # Two bytes held back as a possible mark may come out with this piece.
                    want = min(want, capacity - 2)
                    self._start, self._stop = 0, _read_into(self._fp, self._in_view[:want])
                if self._start == self._stop:
                    if not self._ended:
                        self._ended = True
                        with r._lock:
                            code = _lib.upd_restorer_end(r._live(), dst, capacity, r._counts)
                            _check(code)
                            if r._counts[0]:
                                return r._counts[0]
                    self.info = r.finish()
                    return 0
            with r._lock:
                used, written = r._feed(self._src + self._start, self._stop - self._start,
                                        dst, capacity)
            self._start += used
            if r.eof:
                self._start = self._stop  # bytes behind the file are not read on
            if written:
                return written
            if not used:  # never spin on a call that takes nothing
                _check(_lib.UPD_ERROR_INTERNAL)
        return 0


class _Reader(io.RawIOBase):
    """The raw stream of plain content under UpdFile's buffered reader."""

    def __init__(self, fp, restorer):
        self._stream = _RestoreStream(fp, restorer)
        self._out = bytearray(_CHUNK + 2)
        self._dst = ffi.from_buffer(self._out)
        self._next = self._last = 0
        self._error = None

    def readable(self):
        return True

    def readinto(self, b):
        view = memoryview(b).cast("B")
        if self._next == self._last:
            if self._error is not None:
                raise self._error  # damage stays reported, never read as a clean end
            try:
                if len(view) > _CHUNK:  # the caller's buffer is large: restore into it
                    return self._stream.restore_into(ffi.from_buffer(view), len(view))
                self._next, self._last = 0, self._stream.restore_into(self._dst, len(self._out))
            except UpdError as e:
                self._error = e
                raise
        n = min(len(view), self._last - self._next)
        view[:n] = self._out[self._next:self._next + n]
        self._next += n
        return n

    def readall(self):
        parts = []
        while True:
            part = bytearray(_CHUNK)
            n = self.readinto(part)
            if not n:
                return b"".join(parts)
            del part[n:]
            parts.append(part)


def _is_path(file):
    return isinstance(file, (str, bytes, os.PathLike))


class UpdFile(io.BufferedIOBase):
    """A wrapped file as a binary file object, in bounded memory whatever its size.

    Mode "rb": read() gives the plain content as it is restored. It is unverified until a read
    returns b"" (the end): that read raises TruncatedError or ChecksumError instead when the file
    is damaged, and so does every read after it. `info` is the header's Info once read.

    Mode "wb" (or "xb"): write() takes the plain content; close() puts the header, known only
    at the end, before the body, so the file must be seekable. Until then, and for good when the
    `with` block is left by an exception or a write failed, the file starts with a header that
    no reader accepts.
    `info` is the Info written, after close().

    `file` is a path or a binary file object (left open by close()). The other arguments are
    those of Restorer (reading) or Wrapper (writing)."""

    _writing = False
    _fp = None
    _failed = False

    def __init__(self, file, mode="rb", *, form=None, param1=0, param2=0, keys=None,
                 max_body_length=0):
        if mode not in ("r", "rb", "w", "wb", "x", "xb"):
            raise ValueError("mode must be 'rb', 'wb' or 'xb', not %r" % (mode,))
        self._writing = mode[0] != "r"
        if self._writing:
            codec = Wrapper(FORM_BASIC if form is None else form, param1, param2, keys)
        else:
            if param1 or param2:
                raise _argument("param1 and param2 are for writing")
            codec = Restorer(FORM_UNKNOWN if form is None else form, keys, max_body_length)
        if _is_path(file):
            self._fp = builtins.open(file, mode[0] + "b")
            self._own = True
        elif hasattr(file, "write" if self._writing else "read"):
            self._fp = file
            self._own = False
        else:
            raise TypeError("file must be a path or a binary file object, not %s" %
                            type(file).__name__)
        self.name = getattr(self._fp, "name", file if _is_path(file) else "")
        self.mode = mode[0] + "b"
        self._lock = threading.Lock()
        self._codec = codec
        self._info = None
        self._reader = None
        try:
            if self._writing:
                if not self._fp.seekable():
                    raise io.UnsupportedOperation(
                        "writing needs a seekable file: the header goes before the body")
                self._origin = self._fp.tell()
                # A header that every reader refuses: 4 GiB announced, in either form.
                _write_all(self._fp, memoryview(b"\xff" * codec.header_size))
                self._buf = bytearray(_CHUNK)
                self._dst = ffi.from_buffer(self._buf)
            else:
                self._reader = _Reader(self._fp, codec)
                self._buffer = io.BufferedReader(self._reader, _CHUNK)
        except BaseException:
            self._drop()
            super().close()
            raise

    def _drop(self):
        if not self._writing:
            try:
                self._info = self.info
            except UpdError:
                pass
        self._codec.close()
        if self._own:
            self._fp.close()

    def _readable(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        if self._writing:
            raise io.UnsupportedOperation("not readable: opened for writing")
        return self._buffer

    def readable(self):
        """Whether opened for reading."""
        return not self._writing

    def writable(self):
        """Whether opened for writing."""
        return self._writing

    def seekable(self):
        """False: a wrapped file is read and written in order."""
        return False

    def read(self, size=-1):
        """Up to `size` bytes of plain content (all that is left for -1 or None)."""
        return self._readable().read(size)

    def read1(self, size=-1):
        """Up to `size` bytes of plain content with at most one read of the file."""
        return self._readable().read1(size)

    def readinto(self, b):
        """Reads plain content into the buffer `b`; returns the count."""
        return self._readable().readinto(b)

    def readinto1(self, b):
        """readinto() with at most one read of the file."""
        return self._readable().readinto1(b)

    def peek(self, size=0):
        """Plain content ahead, without taking it."""
        return self._readable().peek(size)

    def readline(self, size=-1):
        """One line of plain content."""
        return self._readable().readline(size)

    @property
    def info(self):
        """The header's Info: once read (reading), once closed (writing); None before."""
        if self._writing or self._codec.closed:
            return self._info
        if self._reader is None:
            return None
        stream = self._reader._stream
        if stream.info is not None:
            return stream.info
        try:
            return self._codec.header()
        except UpdError as e:  # a damaged file: what its header said
            return e.info

    def write(self, b):
        """Takes plain content; returns its size in bytes."""
        src, size = _in(b)
        with self._lock:
            if self.closed:
                raise ValueError("I/O operation on closed file")
            if not self._writing:
                raise io.UnsupportedOperation("not writable: opened for reading")
            if self._failed:
                raise ValueError("a write to this file failed: it stays incomplete")
            w = self._codec
            for start in range(0, size, _CHUNK):
                n = min(_CHUNK, size - start)
                with w._lock:
                    w._scramble(src + start, n, self._dst)
                try:
                    _write_all(self._fp, memoryview(self._buf)[:n])
                except BaseException:
                    # The wrapper has taken bytes the file may not hold: no header may vouch
                    # for them.
                    self._failed = True
                    raise
        return size

    def flush(self):
        """Flushes the file written to."""
        if self._writing and self._fp is not None and not self.closed and not self._fp.closed:
            self._fp.flush()

    def _close(self, complete):
        if not hasattr(self, "_lock"):  # made by a failed __init__
            return super().close()
        with self._lock:
            if self.closed:
                return
            try:
                if self._writing and complete and not self._failed:
                    header = self._codec.finish()
                    end = self._fp.tell()
                    self._fp.seek(self._origin)
                    _write_all(self._fp, memoryview(header))
                    self._fp.seek(end)
                    self._fp.flush()
                    self._info = read_header(header)
            finally:
                try:
                    self._drop()
                finally:
                    super().close()

    def close(self):
        """Ends the file: writing, puts the header in place. A path opened here is closed."""
        self._close(True)

    def __exit__(self, kind, value, traceback):
        # Left by an exception, a file being written keeps the header no reader accepts rather
        # than one that vouches for part of the content.
        self._close(kind is None)


def open(file, mode="rb", *, form=None, param1=0, param2=0, keys=None, max_body_length=0):
    """An UpdFile: open(path, "rb") reads a wrapped file's plain content, open(path, "wb")
    writes plain content as a wrapped file; both in bounded memory. See UpdFile."""
    return UpdFile(file, mode, form=form, param1=param1, param2=param2, keys=keys,
                   max_body_length=max_body_length)


def copy_stream(src, dst, form=FORM_UNKNOWN, keys=None, max_body_length=0):
    """Restores the wrapped file read from the binary file object `src` into `dst`, chunk by
    chunk, in bounded memory; returns its Info. What `dst` got is unverified until then: on
    TruncatedError or ChecksumError it holds the damaged content. Nothing behind the file's end
    is read on."""
    with Restorer(form, keys, max_body_length) as r:
        stream = _RestoreStream(src, r)
        out = bytearray(_CHUNK + 2)
        target = ffi.from_buffer(out)
        view = memoryview(out)
        while True:
            n = stream.restore_into(target, len(out))
            if not n:
                return stream.info
            _write_all(dst, view[:n])


class _Chain:
    """The bytes of `head`, then the rest of `fp`."""

    def __init__(self, head, fp):
        self._head = memoryview(head)
        self._fp = fp

    def readinto(self, view):
        if not self._head:
            return _read_into(self._fp, view)
        n = min(len(view), len(self._head))
        view[:n] = self._head[:n]
        self._head = self._head[n:]
        return n


class _Discard:
    @staticmethod
    def write(view):
        return len(view)


def read_header_file(path, form=FORM_UNKNOWN, keys=None):
    """read_header() on the first bytes of the file at `path`."""
    with builtins.open(path, "rb") as f:
        return read_header(f.read(MAX_HEADER_SIZE), form, keys)


inspect_file = read_header_file


def verify_file(path, form=FORM_UNKNOWN, keys=None):
    """verify() on the file at `path`, read chunk by chunk in bounded memory."""
    with builtins.open(path, "rb", buffering=0) as f:
        return copy_stream(f, _Discard, form, keys)


def restore_file(path, form=FORM_UNKNOWN, keys=None):
    """restore() on the file at `path`: a bytearray of its plain content, the only allocation
    of that size (the file is read chunk by chunk)."""
    with builtins.open(path, "rb", buffering=0) as f:
        head = f.read(MAX_HEADER_SIZE)
        st = os.fstat(f.fileno())
        if stat.S_ISREG(st.st_mode) or len(head) < MAX_HEADER_SIZE:
            room = _body_room(head, max(st.st_size, len(head)), form, keys)
        else:
            room = read_header(head, form, keys).body_length
        # Room beyond the body, cut off at the end: pieces are read as large as the room left
        # and two bytes more, as the restorer may ask, and the header's bytes give nothing.
        out = bytearray(room + 2 + MAX_HEADER_SIZE)
        with Restorer(form, keys) as r:
            stream = _RestoreStream(_Chain(head, f), r)
            target = ffi.from_buffer(out)
            done = 0
            while True:
                n = stream.restore_into(target + done, len(out) - done)
                if not n:
                    break
                done += n
            ffi.release(target)
        del out[done:]
        return out
