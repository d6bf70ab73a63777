"""`k4-cert inspect` in the sandbox: the seventeen certificate checks against real files, dpkg-query and
gpg, compared as whole report lines with their colours, with the exit status and final message, and the
whole output with the debug lines."""

import datetime
import json
import re

import pytest

from k4e2e import APT_KEYRING_FILE, cert_dump, cert_time, key, keyring, require_fixture_fingerprints

GREEN, RED, GREY, BLUE, END = "\x1b[32m", "\x1b[31m", "\x1b[90m", "\x1b[34m", "\x1b[0m"
FAILED = f"{RED}FATAL ERROR: Inspection failed!{END}\n"
MEBIBYTE = 1 << 20


def good(text):
    return f"{GREEN}✓ {text}{END}"


def neutral(text):
    return f"• {text}"


def bad(text):
    return f"{RED}✗ {text}{END}"


def skipped(text):
    return f"{GREY}∅ {text}{END}"


def error(text):
    return f"{BLUE}☠ {text}{END}"


def py_datetime(t: datetime.datetime) -> str:
    """A date and time in the constructor form that Bad texts show."""
    parts = [t.year, t.month, t.day, t.hour, t.minute]
    if t.second or t.microsecond:
        parts.append(t.second)
    if t.microsecond:
        parts.append(t.microsecond)
    return "datetime(" + ", ".join(map(str, parts)) + ")"


def py_date(d: datetime.date) -> str:
    return f"date({d.year}, {d.month}, {d.day})"


def docker_path(settings):
    return f"/etc/docker/certs.d/{settings.registry_host}/client.cert"


# label, path, and the display names of the location's three checks
LOCATIONS = [
    ("APT", lambda s: "/etc/apt/k4_apt_client.crt",
     "Installed apt certificate", "Apt certificacte validity start time", "Apt certificate expiry time"),
    ("config client", lambda s: "/etc/ssl/korvanth/client.crt",
     "Installed config certificate", "Config certificacte validity start time", "Config certificate expiry time"),
    ("VPN", lambda s: "/etc/openvpn/client/k4/client.crt",
     "Installed vpn certificate", "Vpn certificacte validity start time", "Vpn certificate expiry time"),
    ("docker registry", docker_path,
     "Installed docker registry certificate", "Docker registry certificate validity start time",
     "Docker registry certificate expiry time"),
]

VALID_FROM = datetime.datetime(2021, 1, 9, 12, 0, 0)
VALID_UNTIL = datetime.datetime(2099, 1, 9, 12, 0, 0)
EXPIRED_AT = datetime.datetime(2021, 6, 30, 8, 5, 0)
STARTS_AT = datetime.datetime(2098, 3, 1, 0, 0, 1)


def absent_location_lines(label, installed, start, expiry):
    message = f"No {label} certificate installed."
    return [skipped(f"{name}: {message}") for name in (installed, start, expiry)]


def absent_locations_lines():
    return [line for label, _, *names in LOCATIONS for line in absent_location_lines(label, *names)]


def sandbox_now(sandbox) -> datetime.datetime:
    """The sandbox's local date and time (the reference time of the checks is taken the same way)."""
    out = sandbox.run(["date", "+%Y-%m-%d %H:%M:%S.%6N"], check=True).stdout.strip()
    return datetime.datetime.strptime(out, "%Y-%m-%d %H:%M:%S.%f")


class Report:
    """One inspect run: its result, report lines and the reference time shown in the first check."""

    def __init__(self, sandbox, *options):
        before = sandbox_now(sandbox)
        self.result = sandbox.k4_cert(*options, "inspect")
        after = sandbox_now(sandbox)
        self.lines = self.result.stdout.splitlines()
        m = re.fullmatch(r"• Current date and time: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?)",
                         self.lines[1] if len(self.lines) > 1 else "")
        assert m, self.result
        self.test_time = datetime.datetime.fromisoformat(m.group(1))
        assert before <= self.test_time <= after, self.result

    def expect(self, lines, status, stderr=None):
        """The whole report after its first check, the status, and standard error when given
        (otherwise only its end: the final message)."""
        assert (self.lines[0], self.lines[2:], self.result.status) == ("Cert Inspect", lines, status), self.result
        if stderr is not None:
            assert self.result.stderr == stderr, self.result
        elif status:
            assert self.result.stderr.endswith(FAILED), self.result
        else:
            assert "FATAL ERROR" not in self.result.stderr, self.result


@pytest.fixture
def ca_line(sandbox):
    """The line of the package check, as the sandbox's package database answers it."""
    query = sandbox.run(["dpkg-query", "-f", "${Version}", "-W", "ca-certificates"])
    if query.status != 0:
        return error("Ca certificate package version: Package ca-certificates is not installed.")
    number = int(re.match(r"[0-9]+", query.stdout).group(0))
    text = f"Ca certificate package version: {number}"
    return good(text) if number >= 20210119 else bad(f"{text} is not ≥ 20210119")


def keyring_lines(state, test_time=None, fingerprints=None):
    """The lines of the three keyring checks: keyring "absent", with the "current" key, or with the
    "expired" one (whose Bad text names the date of `test_time`)."""
    if state == "absent":
        return [bad("Korvanth apt keyring mode: 'MISSING' is not = '100644'"),
                skipped("Current apt gpg key installed: The keyring file is not installed."),
                skipped("Gpg key expiry date: The keyring file is not installed.")]
    listed = ", ".join(f"'{f}'" for f in fingerprints or [key("repo").fingerprint])
    lines = [good("Korvanth apt keyring mode: 100644"), good(f"Current apt gpg key installed: [{listed}]")]
    if state == "current":
        return lines + [good("Gpg key expiry date: 2099-12-31")]
    return lines + [bad(f"Gpg key expiry date: date(2021, 1, 9) is not ≥ {py_date(test_time.date())}")]


def test_machine_without_certificates_and_keyring(sandbox, ca_line):
    report = Report(sandbox)
    report.expect([ca_line, *absent_locations_lines(), *keyring_lines("absent")], 1, stderr=FAILED)


@pytest.mark.parametrize("state", ["valid", "expired", "not yet valid"])
def test_certificate_validity_at_every_location(sandbox, ca_line, state):
    require_fixture_fingerprints(sandbox)
    sandbox.write(APT_KEYRING_FILE, keyring("repo"))
    before, after = VALID_FROM, VALID_UNTIL
    if state == "expired":
        after = EXPIRED_AT
    elif state == "not yet valid":
        before = STARTS_AT
    cns = []
    for i, (label, path, *_) in enumerate(LOCATIONS):
        cns.append(sandbox.settings.name_to_cn(f"host-{i}.ci"))
        sandbox.write(path(sandbox.settings), cert_dump(cns[-1], not_before=before, not_after=after))

    report = Report(sandbox, "-v")
    reference = py_datetime(report.test_time)
    expected = [ca_line]
    for cn, (label, _, installed, start, expiry) in zip(cns, LOCATIONS):
        expected.append(neutral(f"{installed}: {cn}"))
        if state == "not yet valid":
            expected.append(bad(f"{start}: {py_datetime(before)} is not < {reference}"))
        else:
            expected.append(good(f"{start}: {before}"))
        if state == "expired":
            expected.append(bad(f"{expiry}: {py_datetime(after)} is not > {reference}"))
        else:
            expected.append(good(f"{expiry}: {after}"))
    expected += keyring_lines("current")
    if state == "valid":
        report.expect(expected + ["All inspect tests passed."], 0)
    else:
        report.expect(expected, 1)


def test_malformed_dumps_give_an_error_for_each_of_their_checks(sandbox, ca_line):
    apt, config, vpn, docker = (path(sandbox.settings) for _, path, *_ in LOCATIONS)
    # No end of validity: the "Not After :" label needs the blank before its colon.
    sandbox.write(apt, cert_dump().replace("Not After :", "Not After:"))
    sandbox.write(config, cert_dump(subject_line="        Subject: CN=   "))
    sandbox.write(vpn, cert_dump(not_before="Jan 32 12:00:00 2021 GMT"))
    sandbox.write(docker, cert_dump("registry-client.ci"))

    report = Report(sandbox)
    time_failure = ("TimeFormatError('time data \\'Jan 32 12:00:00 2021 GMT\\' does not match format "
                    "\\'%b %d %H:%M:%S %Y %Z\\'')")
    names = [names for _, _, *names in LOCATIONS]
    expected = [ca_line,
                *(error(f"{name}: AssertionError()") for name in names[0]),
                *(error(f"{name}: AssertionError()") for name in names[1]),
                *(error(f"{name}: {time_failure}") for name in names[2]),
                neutral(f"{names[3][0]}: registry-client.ci"),
                good(f"{names[3][1]}: {VALID_FROM}"),
                good(f"{names[3][2]}: {VALID_UNTIL}"),
                *keyring_lines("absent")]
    report.expect(expected, 1, stderr=FAILED)


def test_certificate_that_cannot_be_read_is_an_error_not_a_skip(sandbox, ca_line):
    # Not a candidate of the tool's own installed certificate, which the tool would make readable.
    _, config, vpn, _ = (path(sandbox.settings) for _, path, *_ in LOCATIONS)
    sandbox.write(config, cert_dump(), mode=0o600)
    sandbox.write(vpn, cert_dump())
    sandbox.chmod("/etc/openvpn/client/k4", 0o700)
    report = Report(sandbox)
    unreadable = f"OSError('filesystem error: cannot open file: Permission denied [{config}]')"
    unsearchable = f"OSError('filesystem error: cannot read the status of: Permission denied [{vpn}]')"
    absent = absent_locations_lines()
    report.expect([ca_line, *absent[0:3], *(error(f"{name}: {unreadable}") for name in LOCATIONS[1][2:]),
                   *(error(f"{name}: {unsearchable}") for name in LOCATIONS[2][2:]), *absent[9:12],
                   *keyring_lines("absent")], 1, stderr=FAILED)


def test_lines_of_a_megabyte_are_read_like_short_ones(sandbox, ca_line):
    _, config, vpn, _ = (path(sandbox.settings) for _, path, *_ in LOCATIONS)
    long_cn = "x" * MEBIBYTE + sandbox.settings.cert_suffix
    sandbox.write(config, cert_dump(long_cn))
    # Every blank of the time format stands for a run of white space.
    sandbox.write(vpn, cert_dump("vpn-1.ci", not_before="Jan" + " " * MEBIBYTE + "9 12:00:00 2021 GMT",
                                 not_after=cert_time(VALID_UNTIL) + " " * MEBIBYTE))
    report = Report(sandbox)
    names = [names for _, _, *names in LOCATIONS]
    absent = absent_locations_lines()
    expected = [ca_line, *absent[0:3],
                neutral(f"{names[1][0]}: {long_cn}"), good(f"{names[1][1]}: {VALID_FROM}"),
                good(f"{names[1][2]}: {VALID_UNTIL}"),
                neutral(f"{names[2][0]}: vpn-1.ci"), good(f"{names[2][1]}: {VALID_FROM}"),
                good(f"{names[2][2]}: {VALID_UNTIL}"),
                *absent[9:12], *keyring_lines("absent")]
    assert report.lines[2:] == expected, report.result.stderr[-2000:]
    assert (report.result.status, report.result.stderr) == (1, FAILED)


@pytest.mark.parametrize("state", ["current", "expired"])
def test_keyring_with_the_current_key(sandbox, ca_line, state):
    require_fixture_fingerprints(sandbox)
    sandbox.write(APT_KEYRING_FILE, keyring("repo" if state == "current" else "repo-expired"))
    report = Report(sandbox)
    report.expect([ca_line, *absent_locations_lines(), *keyring_lines(state, report.test_time)],
                  0 if state == "current" else 1)


def test_key_without_expiry_is_an_error(sandbox, ca_line):
    require_fixture_fingerprints(sandbox)
    sandbox.write(APT_KEYRING_FILE, keyring("repo-noexpiry"))
    report = Report(sandbox)
    report.expect([ca_line, *absent_locations_lines(), *keyring_lines("current")[:2],
                   error("Gpg key expiry date: ValueError('no primary key of the keyring listing shows an "
                         "expiry date')")], 1)


def test_keyring_readable_by_its_owner_only(sandbox, ca_line):
    sandbox.write(APT_KEYRING_FILE, keyring("repo"), mode=0o600)
    report = Report(sandbox)
    listing = ("CalledProcessError('Command \\'gpg --keyring /usr/share/keyrings/deb-k4w-keyring.gpg -k\\' "
               "returned non-zero exit status 2.')")
    report.expect([ca_line, *absent_locations_lines(),
                   bad("Korvanth apt keyring mode: '100600' is not = '100644'"),
                   error(f"Current apt gpg key installed: {listing}"),
                   error(f"Gpg key expiry date: {listing}")], 1)
    assert "Permission denied" in report.result.stderr


def test_directory_at_the_keyring_path(sandbox, ca_line):
    sandbox.mkdir(APT_KEYRING_FILE, mode=0o755)
    report = Report(sandbox)
    report.expect([ca_line, *absent_locations_lines(), bad("Korvanth apt keyring mode: '40755' is not = '100644'"),
                   *keyring_lines("absent")[1:]], 1, stderr=FAILED)


def test_current_key_only_in_the_users_default_keyring(sandbox, ca_line):
    require_fixture_fingerprints(sandbox)
    sandbox.write(APT_KEYRING_FILE, keyring("other"))
    sandbox.write("/tmp/repo-key.gpg", keyring("repo"))
    sandbox.run(["gpg", "--batch", "--import", "/tmp/repo-key.gpg"], check=True)
    report = Report(sandbox)
    # gpg lists the user's default keyring first.
    report.expect([ca_line, *absent_locations_lines(),
                   *keyring_lines("current", fingerprints=[key("repo").fingerprint, key("other").fingerprint])], 0)


# Runs a program on a terminal and prints, as JSON, each line of its output with the moment it came.
PTY_RUN = r"""
import json, os, pty, subprocess, sys, time
master, slave = pty.openpty()
start = time.monotonic()
proc = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL)
os.close(slave)
lines, pending = [], b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:  # the terminal is gone with the program
        break
    if not chunk:
        break
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        lines.append([time.monotonic() - start, line.decode().rstrip("\r")])
print(json.dumps({"status": proc.wait(), "lines": lines, "end": time.monotonic() - start}))
"""


def test_report_lines_come_as_the_checks_run(sandbox):
    require_fixture_fingerprints(sandbox)
    sandbox.write(APT_KEYRING_FILE, keyring("repo"))
    # The keyring checks are the slowest: each lists the keys through a gpg that takes its time.
    sandbox.write(f"{sandbox.home}/bin/gpg", "#!/bin/sh\nsleep 2\nexec /usr/bin/gpg \"$@\"\n", mode=0o755,
                  owner=sandbox.user)
    sandbox.write("/tmp/pty_run.py", PTY_RUN)
    run = sandbox.run(["/usr/bin/python3", "/tmp/pty_run.py", sandbox.binary(), "inspect"], check=True)
    outcome = json.loads(run.stdout)
    times = {text.split(": ")[0]: moment for moment, text in outcome["lines"]}
    assert outcome["status"] == 0, outcome
    first = outcome["lines"][0]
    assert first[1] == "Cert Inspect", outcome
    key_line = times[GREEN + "✓ Current apt gpg key installed"]
    expiry_line = times[GREEN + "✓ Gpg key expiry date"]
    assert first[0] < key_line - 1.5, outcome
    assert key_line < expiry_line - 1.5, outcome
    assert expiry_line <= outcome["end"], outcome


def test_debug_output_is_the_evaluation_lines_alone(sandbox, ca_line):
    require_fixture_fingerprints(sandbox)  # the keyring checks then run gpg, the package check dpkg
    sandbox.write(APT_KEYRING_FILE, keyring("repo"))
    result = sandbox.k4_cert("-d", "inspect")
    assert result.status == 0, result
    # The check lines as the plain report has them, the first one's time read from the output.
    checks = [re.compile(re.escape(neutral("Current date and time: ")) + r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"),
              ca_line, *absent_locations_lines(), *keyring_lines("current")]
    evaluating = re.compile(re.escape(GREY + "Evaluating function ") + r".+\." + re.escape(END))
    expected = [f"{GREY}Evaluating plugins.{END}",
                re.compile(re.escape(GREY + "Evaluating plugin kvt_cert_inspect from ") + ".+" + re.escape(END)),
                "Cert Inspect",
                *(line for check in checks for line in (evaluating, check)),
                "All inspect tests passed."]
    lines = result.stdout.splitlines()
    assert len(lines) == len(expected) and all(
        want.fullmatch(line) if isinstance(want, re.Pattern) else line == want
        for line, want in zip(lines, expected)), result.stdout
    assert GREY not in result.stderr, result
