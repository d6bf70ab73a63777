"""The benchmarks' way into the end-to-end sandbox (tests/e2e): start it for one staged k4-cert, hand it
to the benchmark, stop it whatever happens."""

import os
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from k4e2e import Sandbox, SandboxUnavailable, Settings  # noqa: E402


def run_in_sandbox(name, binary, benchmark):
    """Calls `benchmark(sandbox, settings)` with a started sandbox for `binary`; `name` introduces the
    message when the sandbox cannot start here."""
    binary = os.path.abspath(binary)
    settings = Settings.load(binary)
    sandbox = Sandbox(settings, {"default": binary})
    try:
        sandbox.start()
    except SandboxUnavailable as e:
        sys.exit(f"{name}: the sandbox cannot start here: {e}")
    try:
        benchmark(sandbox, settings)
    finally:
        sandbox.stop()
