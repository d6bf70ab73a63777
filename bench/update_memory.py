#!/usr/bin/python3
"""Peak resident memory of `k4-cert update` for a large answer beside that for a small one, inside the
end-to-end sandbox: nginx serves an update archive of the given size (random, so it does not compress),
the test user runs the tool, real sudo and tar install it. Every run starts with an empty download cache,
so each one downloads, installs and stores the whole answer. Run as root, through bench/memory.

The figure is the tool's own high-water mark of resident memory (VmHWM), read when its last thread
exits; the programs it runs (sudo, tar, cp, gpg) do not count.

Usage: update_memory.py K4_CERT_BINARY [RUNS]
"""

import json
import statistics
import sys

from sandboxed import run_in_sandbox  # first: it puts tests/e2e on the path
from k4e2e import DOWNLOAD_CACHE_DIR, install_cert, keyring

ARCHIVE = "devel-1.update.tar.gz"
SIZES = {"1 KB": 1 << 10, "100 MB": 100 << 20}
GOAL_MIB = 2.0

# Writes a gzip-compressed tar archive whose one member, below /srv, holds SIZE random bytes.
MAKE_ARCHIVE = r"""
import io, os, sys, tarfile
path, size = sys.argv[1], int(sys.argv[2])
with tarfile.open(path, "w:gz", compresslevel=1) as tar:
    info = tarfile.TarInfo("srv/k4-bench/answer")
    info.size = size
    tar.addfile(info, io.BytesIO(os.urandom(size)))
"""

# Runs the program of its arguments traced (ptrace) only for its exit: when it stops there, its memory
# is still mapped and /proc shows its high-water mark. Every other stop is a signal, passed on as it
# came. Prints the exit status and the high-water mark in KiB as JSON.
PEAK_RSS = r"""
import ctypes, json, os, signal, subprocess, sys, tempfile
PTRACE_CONT, PTRACE_SEIZE, PTRACE_O_TRACEEXIT, PTRACE_EVENT_EXIT = 7, 0x4206, 0x40, 6
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long
errors = tempfile.TemporaryFile()
tool = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
if libc.ptrace(PTRACE_SEIZE, tool.pid, None, PTRACE_O_TRACEEXIT) != 0:
    sys.exit(f"ptrace: {os.strerror(ctypes.get_errno())}")
peak = None
while True:
    _, status = os.waitpid(tool.pid, 0)
    if not os.WIFSTOPPED(status):
        break
    passed_on = os.WSTOPSIG(status)
    if status >> 8 == signal.SIGTRAP | PTRACE_EVENT_EXIT << 8:
        with open(f"/proc/{tool.pid}/status") as f:
            peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        passed_on = 0
    libc.ptrace(PTRACE_CONT, tool.pid, None, passed_on)
tool.returncode = os.waitstatus_to_exitcode(status)
errors.seek(0)
print(json.dumps({"status": tool.returncode, "peak_kib": peak, "stderr": errors.read().decode(errors="replace")}))
"""


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    run_in_sandbox("bench/memory", sys.argv[1], lambda sandbox, settings: run(sandbox, settings, runs))


def run(sandbox, settings, runs):
    install_cert(sandbox)
    sandbox.https.put_keyring(keyring("repo"))
    archive = f"{sandbox.https.docroot}{settings.download_path}{ARCHIVE}"
    peaks = {}
    for label, size in SIZES.items():
        sandbox.run_root(["/usr/bin/python3", "-c", MAKE_ARCHIVE, archive, size], check=True)
        answer = sandbox.stat(archive).size
        peaks[label] = []
        for _ in range(runs):
            sandbox.run_root(["rm", "-rf", DOWNLOAD_CACHE_DIR], check=True)
            measured = sandbox.run(["/usr/bin/python3", "-c", PEAK_RSS, sandbox.binary(), "update"], timeout=600)
            outcome = json.loads(measured.stdout) if measured.status == 0 else None
            if not outcome or outcome["status"] != 0 or outcome["peak_kib"] is None:
                sys.exit(f"bench/memory: the update of a {label} answer failed:\n{outcome or measured}")
            peaks[label].append(outcome["peak_kib"] / 1024)
        print(f"k4-cert update, {label:>6} answer ({answer:>11,} bytes): peak resident memory "
              f"{statistics.median(peaks[label]):6.1f} MiB (median of {runs}; "
              f"{min(peaks[label]):.1f} to {max(peaks[label]):.1f})")
    small, large = (statistics.median(peaks[label]) for label in SIZES)
    difference = round(large - small, 1) + 0.0  # no "-0.0"
    print(f"difference: {difference:+.1f} MiB (goal: within {GOAL_MIB:g} MiB)")


if __name__ == "__main__":
    main()
