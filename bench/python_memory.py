#!/usr/bin/python3
"""Peak memory (VmHWM) of the Python package's file calls on a 256 MiB body, each in a
process of its own, beside that of the interpreter with the package imported and nothing done.
Usage: UPD_LIBRARY=build/release/lib/libupd.so.1 PYTHONPATH=python bench/python_memory.py"""
import os
import subprocess
import sys
import tempfile

import upd

SIZE = 256 << 20
CALLS = [
    ("import upd, nothing done", "pass"),
    ("upd.verify_file", "upd.verify_file(path)"),
    ("upd.restore_file", "upd.restore_file(path)"),
    ("upd.copy_stream", "upd.copy_stream(open(path, 'rb'), open(os.devnull, 'wb'))"),
    ("upd.open(path, 'rb')", "f = upd.open(path)\nwhile f.read(1 << 20): pass"),
    ("upd.open(path, 'wb')", "f = upd.open(path + '.new', 'wb')\n"
                             "for _ in range(256): f.write(bytes(1 << 20))\nf.close()"),
]
CHILD = """import os, sys, upd
path = sys.argv[1]
try:
    exec(sys.argv[2])
except AttributeError:
    sys.exit(1)
with open("/proc/self/status") as f:
    print(next(l.split()[1] for l in f if l.startswith("VmHWM:")))
"""

with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "big.upd")
    # Written in pieces, so that this process stays small too.
    w = upd.Wrapper()
    with open(path, "wb") as f:
        f.write(bytes(6))
        for _ in range(SIZE >> 20):
            f.write(w.update(os.urandom(1 << 20)))
        f.seek(0)
        f.write(w.finish())
    for what, call in CALLS:
        run = subprocess.run([sys.executable, "-c", CHILD, path, call], capture_output=True,
                             text=True)
        peak = "%7.1f MB" % (int(run.stdout) / 1e3) if run.returncode == 0 else "  absent"
        print("%-26s %s" % (what + ":", peak))
