#!/usr/bin/python3
"""upd.restore from Python on a 256 MiB body against the bare C call through the same binding,
each two ways: into an output buffer used before, and into new memory (which costs the same
page faults from C, malloc's fresh pages being faulted in by the restore's own writes). Then
the fixed cost of a call, into a buffer used before, on 4 KiB and 9-byte bodies.
Usage: UPD_LIBRARY=build/release/lib/libupd.so.1 PYTHONPATH=python bench/python_restore.py"""
import os
import time
import timeit

import upd

SIZE = 256 << 20
plain = os.urandom(SIZE)
wrapped = bytes(upd.wrap(plain))
out = bytearray(SIZE)
n = upd.ffi.new("size_t*")


# What malloc gives a C caller: memory not cleared beforehand.
malloc = upd.ffi.new_allocator(should_clear_after_alloc=False)


def c_call(target):
    upd._lib.upd_restore(upd.ffi.NULL, upd.FORM_BASIC, upd.ffi.from_buffer(wrapped), len(wrapped),
                         upd.ffi.from_buffer(target, require_writable=True), len(target), n,
                         upd.ffi.NULL)


def best(f, runs=7):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


c_reused = best(lambda: c_call(out))
c_fresh = best(lambda: c_call(upd.ffi.buffer(malloc("char[]", SIZE))))
reused = best(lambda: upd.restore(wrapped, out=out))
fresh = best(lambda: upd.restore(wrapped))
for what, t, c in (("upd.restore(out=buffer)", reused, c_reused),
                   ("upd.restore, new output", fresh, c_fresh)):
    print("%-24s %6.1f ms (%4.1f GB/s); the C call %6.1f ms: %.2f x" %
          (what + ":", t * 1e3, SIZE / t / 1e9, c * 1e3, t / c))

for size in (4096, 9):
    small = bytes(upd.wrap(os.urandom(size)))
    room = bytearray(size)

    def c_small():
        upd._lib.upd_restore(upd.ffi.NULL, upd.FORM_BASIC, upd.ffi.from_buffer(small), len(small),
                             upd.ffi.from_buffer(room, require_writable=True), size, n,
                             upd.ffi.NULL)

    t_c, t_py = (min(timeit.repeat(f, number=20000, repeat=7)) / 20000
                 for f in (c_small, lambda: upd.restore(small, out=room)))
    print("%-24s %6.2f us; the C call %6.2f us: %.2f x" %
          ("upd.restore(out=), %d B:" % size, t_py * 1e6, t_c * 1e6, t_py / t_c))
