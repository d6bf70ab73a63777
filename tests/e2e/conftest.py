"""Fixtures of the end-to-end tests.

- `sandbox`: the session's `k4e2e.Sandbox`, reset to a fresh state before the test (the sandbox itself
  starts once per session). Tests that need it are skipped, with the reason, where the sandbox cannot
  start (not root, namespaces refused).
- `settings`: the build's `k4e2e.Settings` (available without the sandbox).

Environment: K4_CERT_BIN (the installed binary, required), K4_CERT_NOINSPECT_BIN and
K4_CERT_NOCOLOR_BIN (variant builds, optional), K4_CERT_* settings (else read from the build's
CMakeCache.txt), K4_CERT_E2E_RESET=copy (reset by copying instead of overlays). With
K4_CERT_E2E_SKIP_STATUS set, a run in which every test was skipped ends with that
status, so that CTest reports it skipped instead of passed.
"""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from k4e2e import Sandbox, SandboxUnavailable, Settings  # noqa: E402
from k4e2e.sandbox import VARIANT_ENV  # noqa: E402

_state = {"sandbox": None, "outcomes": {}, "e2e_started": None}


@pytest.fixture(scope="session")
def settings():
    try:
        return Settings.load(os.environ.get("K4_CERT_BIN"))
    except LookupError as e:
        pytest.fail(str(e))


@pytest.fixture(scope="session")
def _sandbox_session(settings):
    if not os.environ.get("K4_CERT_BIN"):
        pytest.fail("K4_CERT_BIN is not set: the path of the installed k4-cert to test")
    sandbox = Sandbox(settings, {variant: os.environ.get(var) for variant, var in VARIANT_ENV.items()})
    try:
        sandbox.start()
    except SandboxUnavailable as e:
        # pytest keeps a session fixture's skip and raises it again for every later test.
        pytest.skip(f"end-to-end sandbox unavailable: {e}")
    _state["sandbox"] = sandbox
    yield sandbox
    sandbox.stop()


@pytest.fixture
def sandbox(_sandbox_session):
    _sandbox_session.reset()
    return _sandbox_session


def pytest_sessionstart(session):
    _state["e2e_started"] = time.monotonic()


def pytest_runtest_logreport(report):
    if report.when == "call" or report.outcome != "passed":
        _state["outcomes"].setdefault(report.nodeid, report.outcome)


def pytest_terminal_summary(terminalreporter):
    sandbox = _state["sandbox"]
    total = time.monotonic() - _state["e2e_started"]
    if sandbox is not None and sandbox.start_seconds is not None:
        terminalreporter.write_line(f"e2e: sandbox started in {sandbox.start_seconds:.2f} s; "
                                    f"whole run {total:.1f} s")


def pytest_sessionfinish(session, exitstatus):
    status = os.environ.get("K4_CERT_E2E_SKIP_STATUS")
    outcomes = set(_state["outcomes"].values())
    if status and exitstatus == 0 and outcomes == {"skipped"}:
        session.exitstatus = int(status)
