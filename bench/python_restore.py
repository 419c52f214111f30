#!/usr/bin/python3
"""upd.restore from Python on a 256 MiB body against the bare C call through the same binding
(output allocated beforehand). Usage: UPD_LIBRARY=build/release/lib/libupd.so.1 \
PYTHONPATH=python bench/python_restore.py"""
import os
import time

import upd

SIZE = 256 << 20
plain = os.urandom(SIZE)
wrapped = bytes(upd.wrap(plain))
out = bytearray(SIZE)
n = upd.ffi.new("size_t*")


def c_call():
    upd._lib.upd_restore(upd.ffi.NULL, upd.FORM_BASIC, upd.ffi.from_buffer(wrapped), len(wrapped),
                         upd.ffi.from_buffer(out, require_writable=True), len(out), n, upd.ffi.NULL)


def best(f, runs=7):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


c = best(c_call)
reused = best(lambda: upd.restore(wrapped, out=out))
fresh = best(lambda: upd.restore(wrapped))
print("C call through cffi:        %.1f ms (%.1f GB/s)" % (c * 1e3, SIZE / c / 1e9))
for what, t in (("upd.restore(out=buffer)", reused), ("upd.restore, new output", fresh)):
    print("%-27s %.1f ms (%.1f GB/s), %.2f x the C call" % (what + ":", t * 1e3, SIZE / t / 1e9,
                                                            t / c))
