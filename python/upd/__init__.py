"""Check, restore and write wrapped update files: Python over libupd's C API (cffi, ABI mode).

Inputs may be bytes, bytearray, memoryview or any contiguous buffer; they are passed to the
library without a copy. Failures raise UpdError (or a subclass) carrying the library's code.
Set UPD_LIBRARY to a path to load a libupd other than the system's libupd.so.1.
"""

import collections
import os

import cffi

from upd._cdef import CDEF

__all__ = [
    "FORM_UNKNOWN", "FORM_BASIC", "FORM_EXTENDED", "Info", "Keys", "UpdError", "TruncatedError",
    "ChecksumError", "FormError", "TooLargeError", "inspect", "verify", "restore", "wrap",
    "Restorer", "Wrapper", "inspect_file", "verify_file", "restore_file", "version",
]

ffi = cffi.FFI()
ffi.cdef(CDEF)
_lib = ffi.dlopen(os.environ.get("UPD_LIBRARY") or "libupd.so.1")

FORM_UNKNOWN = _lib.UPD_FORM_UNKNOWN
FORM_BASIC = _lib.UPD_FORM_BASIC
FORM_EXTENDED = _lib.UPD_FORM_EXTENDED
_FORM_NAMES = {FORM_UNKNOWN: "unknown", FORM_BASIC: "basic", FORM_EXTENDED: "extended"}
MAX_HEADER_SIZE = 91

# What a header says; `form` is one of the FORM_* values.
Info = collections.namedtuple(
    "Info", "form header_size body_length checksum param1 param2")


class UpdError(Exception):
    """A failure reported by libupd: `code` is its upd_error value, `info` what the header said
    (or None)."""

    def __init__(self, code, info=None):
        super().__init__(ffi.string(_lib.upd_strerror(code)).decode())
        self.code = code
        self.info = info


class TruncatedError(UpdError):
    """The input ends inside the header or the body."""


class ChecksumError(UpdError):
    """The body is complete but its checksum differs from the header's."""


class FormError(UpdError):
    """Not a header of the form asked for."""


class TooLargeError(UpdError):
    """A body beyond the format's limit or the caller's."""


_ERRORS = {
    _lib.UPD_ERROR_TRUNCATED: TruncatedError,
    _lib.UPD_ERROR_CHECKSUM: ChecksumError,
    _lib.UPD_ERROR_FORM: FormError,
    _lib.UPD_ERROR_TOO_LARGE: TooLargeError,
}


def _check(code, info=None):
    if code != _lib.UPD_OK:
        raise _ERRORS.get(code, UpdError)(code, info)


class Keys:
    """A network's key set; each argument is bytes of the format's length with no zero byte."""

    def __init__(self, key_a, key_b, xkey_1, xkey_2, xtag):
        self._c = ffi.new("upd_keys*")
        self._c.size = ffi.sizeof("upd_keys")
        for name, value in (("key_a", key_a), ("key_b", key_b), ("xkey_1", xkey_1),
                            ("xkey_2", xkey_2), ("xtag", xtag)):
            want = len(getattr(self._c, name))
            if len(value) != want:
                raise ValueError("%s needs %d bytes, got %d" % (name, want, len(value)))
            ffi.memmove(getattr(self._c, name), bytes(value), want)

    @classmethod
    def builtin(cls):
        """The key set libupd was built with."""
        k = _lib.upd_builtin_keys()
        return cls(*(bytes(getattr(k, n)) for n in ("key_a", "key_b", "xkey_1", "xkey_2", "xtag")))


def _keys(keys):
    return ffi.NULL if keys is None else keys._c


def _new_info():
    info = ffi.new("upd_info*")
    info.size = ffi.sizeof("upd_info")
    return info


def _info(c):
    return Info(c.form, c.header_size, c.body_length, c.checksum, c.param1, c.param2)


def _in(data, writable=False):
    """The C view of a buffer and its size in bytes (not items: an array('I') of n items holds
    4n bytes)."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("a bytes-like object is required, not '%s'" % type(data).__name__) from None
    if not view.c_contiguous:
        raise TypeError("a C-contiguous buffer is required")
    return ffi.from_buffer("char[]", view, require_writable=writable), view.nbytes


def version():
    """The library's version string."""
    return ffi.string(_lib.upd_version_string()).decode()


def inspect(data, form=FORM_UNKNOWN, keys=None):
    """The header's fields from the first bytes of a file (91 are enough)."""
    info = _new_info()
    src, size = _in(data)
    code = _lib.upd_inspect(_keys(keys), form, src, size, info)
    _check(code, _info(info))
    return _info(info)


def verify(data, form=FORM_UNKNOWN, keys=None):
    """Checks a whole wrapped file without restoring it; returns its Info."""
    info = _new_info()
    src, size = _in(data)
    code = _lib.upd_verify(_keys(keys), form, src, size, info)
    _check(code, _info(info))
    return _info(info)


def restore(data, form=FORM_UNKNOWN, keys=None, out=None):
    """The plain content of a whole wrapped file, once its checksum matched: a new bytearray, or
    with `out` (a writable buffer of at least body_length bytes, reused to spare the allocation)
    a memoryview of its first body_length bytes."""
    src, size = _in(data)
    header = inspect(memoryview(data).cast("B")[:MAX_HEADER_SIZE], form, keys)
    # Nothing is allocated for a length the data cannot hold.
    if header.body_length > size - header.header_size:
        _check(_lib.UPD_ERROR_TRUNCATED, header)
    target = bytearray(header.body_length) if out is None else out
    dst, capacity = _in(target, writable=True)
    written = ffi.new("size_t*")
    info = _new_info()
    code = _lib.upd_restore(_keys(keys), form, src, size, dst, capacity, written, info)
    _check(code, _info(info))
    return target if out is None else memoryview(out).cast("B")[:written[0]]


def wrap(data, form=FORM_BASIC, param1=0, param2=0, keys=None):
    """The wrapped form of `data`, as a bytearray."""
    src, size = _in(data)
    bound = _lib.upd_wrap_bound(form, size)
    if bound == 0:
        _check(_lib.UPD_ERROR_ARGUMENT if form not in (FORM_BASIC, FORM_EXTENDED)
               else _lib.UPD_ERROR_TOO_LARGE)
    out = bytearray(bound)
    written = ffi.new("size_t*")
    _check(_lib.upd_wrap(_keys(keys), form, param1, param2, src, size,
                         ffi.from_buffer(out, require_writable=True), len(out), written))
    return out


class Restorer:
    """Restores a wrapped file fed in pieces; what update() returns is unverified until
    finish() returns."""

    def __init__(self, form=FORM_UNKNOWN, keys=None, max_body_length=0):
        p = ffi.new("upd_restorer**")
        _check(_lib.upd_restorer_create(_keys(keys), form, max_body_length, p))
        self._c = ffi.gc(p[0], _lib.upd_restorer_free)

    def update(self, data):
        """Takes a piece of the file; returns the restored body bytes it held (a bytearray)."""
        src, size = _in(data)
        out = bytearray(size + 2)
        dst = ffi.from_buffer(out, require_writable=True)
        used = ffi.new("size_t*")
        written = ffi.new("size_t*")
        code = _lib.upd_restorer_update(self._c, src, size, used, dst, len(out), written)
        ffi.release(dst)  # a bytearray cannot shrink while it is exported
        _check(code)
        del out[written[0]:]
        return out

    def header(self):
        """The header's Info once it is complete, else None."""
        info = _new_info()
        code = _lib.upd_restorer_header(self._c, info)
        if code == _lib.UPD_ERROR_TRUNCATED:
            return None
        _check(code, _info(info))
        return _info(info)

    def finish(self):
        """Whether what was given out is the content that was wrapped: returns its Info, or
        raises TruncatedError or ChecksumError."""
        info = _new_info()
        code = _lib.upd_restorer_finish(self._c, info)
        _check(code, _info(info))
        return _info(info)

    def reset(self):
        _check(_lib.upd_restorer_reset(self._c))


class Wrapper:
    """Wraps content fed in pieces: update() returns scrambled body bytes, finish() the header
    that goes before them."""

    def __init__(self, form=FORM_BASIC, param1=0, param2=0, keys=None):
        p = ffi.new("upd_wrapper**")
        _check(_lib.upd_wrapper_create(_keys(keys), form, param1, param2, p))
        self._c = ffi.gc(p[0], _lib.upd_wrapper_free)

    def update(self, data):
        src, size = _in(data)
        out = bytearray(size)
        _check(_lib.upd_wrapper_update(self._c, src, size,
                                       ffi.from_buffer(out, require_writable=True), len(out)))
        return bytes(out)

    def finish(self):
        header = bytearray(MAX_HEADER_SIZE)
        size = ffi.new("size_t*")
        _check(_lib.upd_wrapper_finish(self._c, ffi.from_buffer(header, require_writable=True),
                                       len(header), size))
        return bytes(header[:size[0]])

    def reset(self):
        _check(_lib.upd_wrapper_reset(self._c))


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def inspect_file(path, form=FORM_UNKNOWN, keys=None):
    """inspect() on the first bytes of the file at `path`."""
    with open(path, "rb") as f:
        return inspect(f.read(MAX_HEADER_SIZE), form, keys)


def verify_file(path, form=FORM_UNKNOWN, keys=None):
    """verify() on the file at `path`."""
    return verify(_read(path), form, keys)


def restore_file(path, form=FORM_UNKNOWN, keys=None):
    """restore() on the file at `path`."""
    return restore(_read(path), form, keys)


def form_name(form):
    """"basic", "extended" or "unknown"."""
    return _FORM_NAMES.get(form, "unknown")
