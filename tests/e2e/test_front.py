"""The tool's front, run as installed: exit statuses and their messages, write errors, the installed
certificate (lines of a megabyte included, millions of lines in little memory) and the name rules, the
default retrieval method, the debug output, and the builds without inspection or colouring."""

import datetime
import re

import pytest

from k4e2e import (APT_CLIENT_CERT, APT_KEYRING_FILE, CONFIG_CLIENT_CERT, DEFAULT_HOSTNAME, DOWNLOAD_CACHE_DIR,
                   CertArchive, cert_dump, install_cert, install_legacy_key, key, require_fixture_fingerprints)

NO_SUBPARSER = "FATAL ERROR: No subparser was specified.\n"
MEBIBYTE = 1 << 20
GREY, END = "\x1b[90m", "\x1b[0m"


def fatal(text):
    return "FATAL ERROR: " + text


def squeezed(text):
    """Help text without any white space, so that line wrapping does not matter."""
    return re.sub(r"\s+", "", text)


def help_default(result, option):
    """The default that the help shows for `option` (named as the help's option lines begin, e.g.
    "--cn CN"), white space removed."""
    lines = result.stdout.splitlines()
    for i, line in enumerate(lines):
        entry = line.strip()
        if entry.startswith(option) or f", {option}" in entry:
            block = [entry]
            for following in lines[i + 1:]:
                if not following.strip() or following.strip().startswith("-"):
                    break
                block.append(following.strip())
            m = re.search(r"\(default:(.*?)\)$", squeezed(" ".join(block)))
            assert m, f"no default shown for {option}:\n{result}"
            return m.group(1)
    raise AssertionError(f"{option} not in the help:\n{result}")


def announced(result, command, short_name):
    return f"Performing {command} of '{short_name}' certificate:" in result.plain_stdout


def cn(sandbox, name):
    return sandbox.settings.name_to_cn(name)


def clipped(result, keep=2000):
    """`result` as text, cut after its first `keep` characters when much longer: for runs that print
    megabytes."""
    text = str(result)
    return text if len(text) <= 3 * keep else text[:keep] + f"\n[... {len(text) - keep} characters more]"


# ---- status 0: help, no sub-command, complete runs -------------------------------------------------

@pytest.mark.parametrize("args", [["-h"], ["--help"], ["get", "-h"], ["update", "--help"], ["inspect", "-h"],
                                  ["-v", "get", "--help"]])
def test_help_request_ends_with_status_0(sandbox, args):
    result = sandbox.k4_cert(*args)
    assert (result.status, result.stderr) == (0, ""), result
    assert "--verbose" in result.stdout and "--debug" in result.stdout


@pytest.mark.parametrize("args", [[], ["-v"], ["--cn", "x.example"], ["-d", "-u", "someone"]])
def test_no_sub_command_prints_help_through_fatal_with_status_0(sandbox, args):
    result = sandbox.k4_cert(*args)
    assert result.status == 0, result
    assert result.plain_stderr.startswith(NO_SUBPARSER), result
    assert "--name" in result.plain_stderr[len(NO_SUBPARSER):]


def _serve_keyring(sandbox):
    sandbox.https.put_keyring(key("repo").data)


def test_update_runs_through_the_keyring_steps_with_status_0(sandbox):
    require_fixture_fingerprints(sandbox)
    installed = install_cert(sandbox, cn=cn(sandbox, "devel-1.devel"))
    renewed = cert_dump(installed, not_before=datetime.datetime(2024, 5, 1, 8, 0, 0))
    sandbox.https.put_cert_archive("devel-1.update.tar.gz",
                                   CertArchive().file(CONFIG_CLIENT_CERT[1:], renewed).build())
    _serve_keyring(sandbox)
    install_legacy_key(sandbox)
    sources = "/etc/apt/sources.list.d/korvanth.list"
    sandbox.write(sources, f"deb https://{sandbox.settings.apt_host}/debian bookworm main\n")
    result = sandbox.k4_cert("update")
    assert result.status == 0, result
    assert announced(result, "update", "devel-1")
    assert "Updating GPG key:" in result.plain_stdout
    assert f"Removing key {key('legacy').fingerprint} from the old location." in result.plain_stdout
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == renewed
    assert sandbox.read_bytes(APT_KEYRING_FILE) == key("repo").data
    assert "signed-by=" + APT_KEYRING_FILE in sandbox.read_text(sources)
    assert key("legacy").fingerprint_groups[:24] not in sandbox.run(["apt-key", "list"]).stdout


def test_get_over_ssh_installs_the_shared_archive_with_status_0(sandbox):
    dump = cert_dump(cn(sandbox, "student-1.students"))
    sandbox.ssh.put_archive("student-1", CertArchive().file(APT_CLIENT_CERT[1:], dump).build())
    _serve_keyring(sandbox)
    result = sandbox.k4_cert("-n", "student-1.students", "get", "-m", "SSH")
    assert result.status == 0, result
    assert announced(result, "get", "student-1")
    assert sandbox.read_text(APT_CLIENT_CERT) == dump
    assert "Updating GPG key:" in result.plain_stdout


def test_get_through_gitlab_login_installs_the_issued_certificate_with_status_0(sandbox):
    sandbox.https.put_cert_archive("ci-1.template.tar.gz",
                                   CertArchive().template("etc/ssl/korvanth/issued.crt", "# issued\n").build())
    _serve_keyring(sandbox)
    env = sandbox.vault.login_env("CI_JOB_JWT")
    result = sandbox.k4_cert("--cn", cn(sandbox, "ci-1.ci"), "get", env=env)
    assert result.status == 0, result
    calls = sandbox.vault.calls()
    assert [c["argv"][:2] for c in calls] == [["write", "-field=token"], ["login", "-no-print"],
                                              ["write", "-format=json"]]
    assert calls[0]["argv"][2] == "auth/gitlab-jwt/login" and calls[0]["stdin"] == sandbox.vault.ci_job_jwt
    assert calls[2]["argv"][3] == f"common_name={DEFAULT_HOSTNAME}.{sandbox.settings.domain}"
    issued = sandbox.read_text("/etc/ssl/korvanth/issued")
    assert issued.startswith("# issued\n-----BEGIN CERTIFICATE-----")


# ---- status 1 --------------------------------------------------------------------------------------

def test_sub_command_word_only_as_option_value_is_no_command(sandbox):
    result = sandbox.k4_cert("-n", "get")
    assert result.status == 1, result
    assert "k4-cert" in result.plain_stdout  # the usage
    assert fatal("One command must be given!") in result.plain_stderr


def test_failed_external_command_ends_with_status_1(sandbox):
    result = sandbox.k4_cert("-n", "devel-1.devel", "get", "-m", "SSH")  # no archive on the server
    assert result.status == 1, result
    assert result.stderr.strip()
    assert not sandbox.exists(CONFIG_CLIENT_CERT)
    assert sandbox.https.requests() == []  # the keyring steps did not run


@pytest.mark.parametrize("location", ["https://{host}:4443/certs/devel-1.update.tar.gz",  # nothing listens
                                      "https://127.0.0.1/certs/devel-1.update.tar.gz"])  # name not certified
def test_network_or_tls_failure_ends_with_status_1(sandbox, location):
    install_cert(sandbox)
    path = sandbox.settings.download_path + "devel-1.update.tar.gz"
    sandbox.https.redirect(path, location.format(host=sandbox.settings.download_host))
    result = sandbox.k4_cert("update")
    assert result.status == 1, result
    assert not sandbox.exists("/var/cache/k4-cert/devel-1.update.tar.gz")


@pytest.mark.parametrize("method, env, message", [
    ("gitlab", {}, "VAULT_ROLE not set!"),
    ("gitlab", {"VAULT_ROLE": "r"}, "Neither VAULT_JWT nor CI_JOB_JWT are set!"),
    ("vault_authorized", {"VAULT_CERT_DOMAIN": "example.org"}, "VAULT_CERT_ROLE not set"),
    ("vault_authorized", {"VAULT_CERT_ROLE": "k4-client"}, "VAULT_CERT_DOMAIN not set"),
])
def test_missing_secrets_manager_setting_ends_with_status_1(sandbox, method, env, message):
    result = sandbox.k4_cert("-n", "ci-1.ci", "get", "-m", method, env=env)
    assert result.status == 1, result
    assert message in result.plain_stderr
    assert sandbox.vault.calls() == []


@pytest.mark.parametrize("level, label", [("warning", "WARNING"), ("", ""), (" info", " INFO")])
def test_unknown_output_level_ends_with_status_1(sandbox, level, label):
    result = sandbox.k4_cert("--help", env={"TO_USER_LEVEL": level})
    assert result.status == 1, result
    assert f"Label '{label}' is not in 'Level'. It only has DEBUG, INFO, WARN, ERROR." in result.plain_stderr


def test_terminal_interrupt_ends_with_status_1(sandbox):
    sandbox.vault.configure(delay_seconds=30)
    env = {"VAULT_CERT_ROLE": sandbox.vault.pki_role, "VAULT_CERT_DOMAIN": sandbox.settings.domain}
    # Like a Ctrl-C: SIGINT to the whole foreground process group, once the issue request is running.
    interrupter = """if True:
        import os, signal, subprocess, sys, time
        def issuing():
            for d in filter(str.isdigit, os.listdir('/proc')):
                try:
                    with open(f'/proc/{d}/cmdline', 'rb') as f:
                        if b'pki' + b'/issue/' in f.read():
                            return True
                except OSError:
                    pass
            return False
        p = subprocess.Popen(sys.argv[1:], process_group=0)
        deadline = time.monotonic() + 20
        while not issuing() and time.monotonic() < deadline:
            time.sleep(0.05)
        os.killpg(p.pid, signal.SIGINT)
        print('k4e2e-status', p.wait())
    """
    result = sandbox.run(["/usr/bin/python3", "-c", interrupter, sandbox.binary(), "-n", "ci-1.ci", "get",
                          "-m", "vault_authorized"], env=env, timeout=60)
    assert result.stdout.splitlines()[-1] == "k4e2e-status 1", result
    assert not sandbox.exists("/etc/ssl/korvanth/issued")


# Runs the program of its arguments with standard output on "/dev/full", where every write fails.
ON_DEV_FULL = ("import os, sys; os.dup2(os.open('/dev/full', os.O_WRONLY), 1); "
               "os.execv(sys.argv[1], sys.argv[1:])")


@pytest.mark.parametrize("args", [["--help"], ["inspect"], ["-v", "inspect"]])
def test_failed_write_to_standard_output_ends_with_status_1(sandbox, args):
    if "inspect" in args:
        require_fixture_fingerprints(sandbox)
        sandbox.write(APT_KEYRING_FILE, key("repo").data, mode=0o644)  # an inspection that passes
    result = sandbox.run(["/usr/bin/python3", "-c", ON_DEV_FULL, sandbox.binary(), *args])
    assert result.status == 1, result
    assert result.plain_stderr.count("k4-cert: error: ") == 1, result  # one report line, however it failed
    assert "FATAL ERROR" not in result.plain_stderr, result


def test_inspection_failure_ends_with_status_1_without_name_or_keyring_steps(sandbox):
    result = sandbox.k4_cert("inspect")  # no keyring installed: its mode check is bad
    assert result.status == 1, result
    assert fatal("Inspection failed!") in result.plain_stderr
    assert sandbox.https.requests() == []


def test_inspection_without_bad_result_passes_with_status_0(sandbox):
    require_fixture_fingerprints(sandbox)
    sandbox.write(APT_KEYRING_FILE, key("repo").data, mode=0o644)
    quiet = sandbox.k4_cert("inspect")
    assert quiet.status == 0, quiet
    assert "All inspect tests passed." not in quiet.stdout
    verbose = sandbox.k4_cert("inspect", "-v")
    assert verbose.status == 0, verbose
    assert "All inspect tests passed." in verbose.plain_stdout


# ---- status 2 --------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, error", [
    (["get", "--bogus"], "unrecognized arguments: --bogus"),
    (["update", "--cn", "x.example"], "unrecognized arguments: --cn x.example"),  # a main option after the word
    (["update", "-f", "extra"], "unrecognized arguments: extra"),
    (["--cn", "x.example", "get", "__NAME:x", "x__log:y"], "unrecognized arguments: __NAME:x x__log:y"),
    (["get", "-m"], None),
    (["-n", "x", "frobnicate", "get"], None),
])
def test_rejected_command_line_ends_with_status_2(sandbox, args, error):
    result = sandbox.k4_cert(*args)
    assert result.status == 2, result
    assert "k4-cert" in result.stderr
    if error:
        assert error in result.plain_stderr


def test_leftovers_beginning_with_name_or_log_marker_are_dropped(sandbox):
    result = sandbox.k4_cert("--cn", cn(sandbox, "devel-1.devel"), "get", "-m", "none", "__name:x", "__log:y")
    assert result.status == 5, result
    assert fatal("Unknown method: none") in result.plain_stderr


def test_inconsistent_name_and_common_name_end_with_status_2(sandbox):
    other = cn(sandbox, "other.devel")
    result = sandbox.k4_cert("-n", "devel-1.devel", "--cn", other, "update")
    assert result.status == 2, result
    assert "k4-cert" in result.plain_stdout  # the usage
    assert fatal(f"Inconsistent name and common name (provided: CN from name: {cn(sandbox, 'devel-1.devel')}, "
                 f"CN provided: {other})!") in result.plain_stderr


def test_name_that_ends_with_the_suffix_gets_it_twice(sandbox):
    full = cn(sandbox, "x")
    result = sandbox.k4_cert("-n", full, "--cn", full, "get")
    assert result.status == 2, result
    twice = full + sandbox.settings.cert_suffix
    assert f"(provided: CN from name: {twice}, CN provided: {full})!" in result.plain_stderr


@pytest.mark.parametrize("command", ["get", "update"])
def test_neither_name_nor_common_name_ends_with_status_2(sandbox, command):
    result = sandbox.k4_cert(command)
    assert result.status == 2, result
    assert fatal("Neither name nor common name (CN) are given! One must be present for command "
                 f"{command}.") in result.plain_stderr


def test_installed_certificate_with_empty_common_name_gives_no_target(sandbox):
    install_cert(sandbox, cn="")
    result = sandbox.k4_cert("update")
    assert result.status == 2, result
    assert "Neither name nor common name (CN) are given!" in result.plain_stderr


# ---- status 3 and 5 --------------------------------------------------------------------------------

@pytest.mark.parametrize("target_args", [["-n", "devel-2.devel"], ["--cn", "devel-2.devel.{domain}"]])
def test_update_of_another_common_name_ends_with_status_3(sandbox, target_args):
    current = install_cert(sandbox, cn=cn(sandbox, "devel-1.devel"))
    args = [a.format(domain=sandbox.settings.domain) for a in target_args]
    result = sandbox.k4_cert(*args, "update")
    assert result.status == 3, result
    assert fatal(f"The target CN ({cn(sandbox, 'devel-2.devel')}) differs from the currently installed ({current})!\n"
                 "That is not supported with the `update` command. Use `get` instead.") in result.plain_stderr
    assert sandbox.https.requests() == []


def test_update_without_installed_certificate_accepts_any_target(sandbox):
    result = sandbox.k4_cert("-n", "devel-2.devel", "update")  # nothing served: 404
    assert result.status == 5, result
    assert announced(result, "update", "devel-2")


@pytest.mark.parametrize("method_args", [["-m", "ssh"], ["-mGITLAB"], ["--method", "Vault_authorized"],
                                         ["--method=none"]])
def test_unknown_method_ends_with_status_5_after_the_announcement(sandbox, method_args):
    value = method_args[-1].removeprefix("-m").removeprefix("--method=")
    result = sandbox.k4_cert("-n", "devel-1.devel", "get", *method_args)
    assert result.status == 5, result
    assert announced(result, "get", "devel-1")
    assert fatal(f"Unknown method: {value}") in result.plain_stderr
    assert sandbox.https.requests() == [] and sandbox.vault.calls() == []


@pytest.mark.parametrize("status, body", [(404, "no such archive"), (500, "database on fire")])
def test_download_answered_with_unexpected_status_ends_with_status_5(sandbox, status, body):
    install_cert(sandbox)
    sandbox.https.respond(sandbox.settings.download_path + "devel-1.update.tar.gz", status, body)
    result = sandbox.k4_cert("update")
    assert result.status == 5, result
    assert fatal(f"Received non-ok status ({status}): {body}") in result.plain_stderr


# ---- the installed certificate ---------------------------------------------------------------------

def _arrange_candidates(sandbox, config, apt):
    """config/apt: None, "file", "dir", "link" (to a regular file), "dangling" (link to nothing)."""
    for path, kind, name in ((CONFIG_CLIENT_CERT, config, "config-1.devel"), (APT_CLIENT_CERT, apt, "apt-1.devel")):
        if kind == "file":
            install_cert(sandbox, path, cn=cn(sandbox, name))
        elif kind == "dir":
            sandbox.mkdir(path)
        elif kind == "link":
            install_cert(sandbox, path + ".real", cn=cn(sandbox, name))
            sandbox.symlink(path + ".real", path)
        elif kind == "dangling":
            sandbox.mkdir(path.rsplit("/", 1)[0])
            sandbox.symlink(path + ".missing", path)


@pytest.mark.parametrize("config, apt, expected", [
    ("file", "file", "config-1.devel"),
    ("file", None, "config-1.devel"),
    (None, "file", "apt-1.devel"),
    ("dir", "file", "apt-1.devel"),
    ("dangling", "file", "apt-1.devel"),
    ("link", "file", "config-1.devel"),
    (None, "link", "apt-1.devel"),
])
def test_defaults_come_from_the_first_candidate_that_is_a_regular_file(sandbox, config, apt, expected):
    _arrange_candidates(sandbox, config, apt)
    result = sandbox.k4_cert("--help")
    assert result.status == 0, result
    assert help_default(result, "--name NAME") == expected
    assert help_default(result, "--cn CN") == cn(sandbox, expected)


@pytest.mark.parametrize("config, apt", [(None, None), ("dir", "dangling")])
def test_no_candidate_leaves_name_and_common_name_without_default(sandbox, config, apt):
    _arrange_candidates(sandbox, config, apt)
    result = sandbox.k4_cert("get")
    assert result.status == 2, result
    assert "Neither name nor common name (CN) are given!" in result.plain_stderr


@pytest.mark.parametrize("path", [CONFIG_CLIENT_CERT, APT_CLIENT_CERT])
def test_unreadable_certificate_is_made_world_readable(sandbox, path):
    install_cert(sandbox, path, cn=cn(sandbox, "devel-1.devel"), mode=0o600)
    result = sandbox.k4_cert("--help", env={"TO_USER_LEVEL": "INFO"})
    assert result.status == 0, result
    assert f"Making '{path}' world readable (not a secret)." in result.plain_stdout
    assert sandbox.mode(path) == 0o644
    assert help_default(result, "--name NAME") == "devel-1.devel"


def test_world_readable_message_obeys_the_load_time_level_alone(sandbox):
    install_cert(sandbox, mode=0o640)
    result = sandbox.k4_cert("-v", "--help")
    assert result.status == 0, result
    assert "world readable" not in result.stdout
    assert sandbox.mode(CONFIG_CLIENT_CERT) == 0o644


def test_readable_certificate_is_left_alone(sandbox):
    install_cert(sandbox, mode=0o444)
    result = sandbox.k4_cert("--help", env={"TO_USER_LEVEL": "DEBUG"})
    assert result.status == 0, result
    assert help_default(result, "--name NAME") == "devel-1.devel"
    assert "world readable" not in result.stdout and "chmod" not in result.stdout
    assert sandbox.mode(CONFIG_CLIENT_CERT) == 0o444


def test_refused_chmod_ends_with_status_1(sandbox):
    install_cert(sandbox, mode=0o600)
    sandbox.deny_sudo()
    result = sandbox.k4_cert("--help")
    assert result.status == 1, result
    assert sandbox.mode(CONFIG_CLIENT_CERT) == 0o600


@pytest.mark.parametrize("args", [["--help"], [], ["get", "-h"], ["inspect"], ["-n", "devel-1.devel", "update"]])
def test_two_subject_lines_end_every_run_with_status_1(sandbox, args):
    a, b = cn(sandbox, "a"), cn(sandbox, "b")
    install_cert(sandbox, subject_line=f"        Subject: CN={a}\n        Subject: CN={b} ")
    result = sandbox.k4_cert(*args)
    assert result.status == 1, result
    assert (f"Could not find a unique common name in '{CONFIG_CLIENT_CERT}'. Instead found 2: {a}, {b} ."
            in result.plain_stderr)
    assert sandbox.https.requests() == []


@pytest.mark.parametrize("subject_line, expected", [
    ("Subject: CN={cn}", "{name}"),
    ("    Subject: CN={cn}", "{name}"),
    ("        Subject: CN={cn}, O=Korvanth", "{cn},O=Korvanth"),
    ("        Subject: CN=host.example.org", "host.example.org"),
])
def test_subject_line_gives_the_defaults(sandbox, subject_line, expected):
    values = {"cn": cn(sandbox, "devel-1.devel"), "name": "devel-1.devel"}
    install_cert(sandbox, subject_line=subject_line.format(**values))
    result = sandbox.k4_cert("--help")
    assert result.status == 0, result
    assert help_default(result, "--name NAME") == expected.format(**values)


@pytest.mark.parametrize("subject_line", ["        Subject: CN = {cn}", "\tSubject: CN={cn}",
                                          "        Subject: O=Korvanth, CN={cn}", "        subject: CN={cn}",
                                          pytest.param(" " * MEBIBYTE, id="a megabyte of blanks"),
                                          pytest.param("        Subject: O=" + "K" * MEBIBYTE,
                                                       id="a megabyte of organisation"),
                                          pytest.param(" " * MEBIBYTE + "\tSubject: CN={cn}",
                                                       id="a megabyte of blanks, then a tab")])
def test_subject_line_that_does_not_match_gives_no_common_name(sandbox, subject_line):
    install_cert(sandbox, subject_line=subject_line.format(cn=cn(sandbox, "devel-1.devel")))
    result = sandbox.k4_cert("get")
    assert result.status == 2, clipped(result)
    assert "Neither name nor common name (CN) are given!" in result.plain_stderr


@pytest.mark.parametrize("variant", ["trailing blanks", "crlf", "lone cr"])
def test_common_name_is_read_without_blanks_and_line_ends(sandbox, variant):
    current = cn(sandbox, "devel-1.devel")
    blanks = variant == "trailing blanks"
    dump = cert_dump(current, subject_line=f"        Subject: CN={current}   " if blanks else None)
    if variant == "crlf":
        dump = dump.replace("\n", "\r\n")
    elif variant == "lone cr":
        dump = dump.replace("\n", "\r")
    sandbox.write(CONFIG_CLIENT_CERT, dump)
    # The same target as the installed common name: no status 3, the update goes on (nothing served: 404).
    result = sandbox.k4_cert("--cn", current, "update")
    assert result.status == 5, result
    assert announced(result, "update", "devel-1")


@pytest.mark.parametrize("subject_line, expected", [
    pytest.param(" " * MEBIBYTE + "Subject: CN={cn}", "{name}", id="leading blanks"),
    pytest.param("        Subject: CN=" + "x" * MEBIBYTE, "x" * MEBIBYTE, id="common name"),
    pytest.param("        Subject: CN={cn}" + " " * MEBIBYTE, "{name}", id="trailing blanks"),
])
def test_subject_line_of_a_megabyte_gives_the_defaults(sandbox, subject_line, expected):
    values = {"cn": cn(sandbox, "devel-1.devel"), "name": "devel-1.devel"}
    install_cert(sandbox, subject_line=subject_line.format(**values))
    result = sandbox.k4_cert("--help")
    assert result.status == 0, clipped(result)
    assert help_default(result, "--name NAME") == expected.format(**values)


@pytest.mark.parametrize("args, status, message", [
    pytest.param(["-n", "devel-1.devel", "update"], 3,
                 "The target CN ({target}) differs from the currently installed ({current})!", id="update"),
    pytest.param(["inspect"], 1, "Inspection failed!", id="inspect"),
])
def test_common_name_of_a_megabyte_is_read_by_every_command(sandbox, args, status, message):
    current = install_cert(sandbox, cn="x" * MEBIBYTE + sandbox.settings.cert_suffix)
    result = sandbox.k4_cert(*args)
    assert result.status == status, clipped(result)
    assert fatal(message.format(target=cn(sandbox, "devel-1.devel"), current=current)) in result.plain_stderr
    assert sandbox.https.requests() == []


# Runs the program of its arguments after the first, passes its status on, and writes to the file named
# first the peak resident memory (KiB) of the program and of every process it waited for.
WITH_PEAK_MEMORY = ("import resource, subprocess, sys\n"
                    "status = subprocess.call(sys.argv[2:])\n"
                    "with open(sys.argv[1], 'w') as f:\n"
                    "    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
                    "sys.exit(status if status >= 0 else 128 - status)\n")
# Appends that many line ends to a file (as root, without sending megabytes into the sandbox).
APPEND_LINE_ENDS = ("import sys\n"
                    "with open(sys.argv[1], 'ab') as f:\n"
                    "    f.write(b'\\n' * int(sys.argv[2]))\n")
EMPTY_LINES = 20_000_000
PEAK_BOUND_KIB = 64 << 10


@pytest.mark.parametrize("path, args", [
    (CONFIG_CLIENT_CERT, ["--help"]),
    (CONFIG_CLIENT_CERT, ["-v", "inspect"]),
    # Then the inspection's own reader of the apt certificate reads the long file as well.
    (APT_CLIENT_CERT, ["-v", "inspect"]),
], ids=["help", "inspect", "inspect of the apt certificate"])
def test_certificate_followed_by_millions_of_empty_lines_is_read_in_little_memory(sandbox, path, args):
    if "inspect" in args:
        require_fixture_fingerprints(sandbox)
        sandbox.write(APT_KEYRING_FILE, key("repo").data, mode=0o644)  # an inspection that passes
    current = install_cert(sandbox, path)
    sandbox.run_root(["/usr/bin/python3", "-c", APPEND_LINE_ENDS, path, EMPTY_LINES], check=True)
    size = sandbox.stat(path).size
    peak_file = f"{sandbox.home}/peak-kib"

    result = sandbox.run(["/usr/bin/python3", "-c", WITH_PEAK_MEMORY, peak_file, sandbox.binary(), *args])

    assert result.status == 0, result
    if "--help" in args:
        assert result.stderr == "", result
        assert help_default(result, "--name NAME") == "devel-1.devel"
    else:
        lines = result.plain_stdout.splitlines()
        assert "All inspect tests passed." in lines, result
        if path == APT_CLIENT_CERT:
            for line in ("• Installed apt certificate: " + current,
                         "✓ Apt certificacte validity start time: 2021-01-09 12:00:00",
                         "✓ Apt certificate expiry time: 2099-01-09 12:00:00"):
                assert line in lines, result
    peak_kib = int(sandbox.read_text(peak_file))
    assert peak_kib < PEAK_BOUND_KIB, f"peak resident memory {peak_kib} KiB for a file of {size} bytes"


# ---- names -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, short_name", [
    (["--name=other.devel"], "devel-1"),        # joined to its option: not provided, the default wins
    (["-nother.devel"], "devel-1"),
    (["-n", "other.devel"], "other"),
    (["--name", "other.devel", "--cn", "other.devel.{domain}"], "other"),
    (["--cn", "standalone"], "standalone"),
    (["--cn", "a.b.c.{domain}"], "a"),
    (["--name=get"], "get"),                   # the value equals another argument: provided
])
def test_target_and_short_name(sandbox, args, short_name):
    install_cert(sandbox, cn=cn(sandbox, "devel-1.devel"))
    args = [a.format(domain=sandbox.settings.domain) for a in args]
    result = sandbox.k4_cert(*args, "get", "-m", "none")
    assert result.status == 5, result
    assert announced(result, "get", short_name), result


# ---- the default retrieval method ------------------------------------------------------------------

@pytest.mark.parametrize("env, method", [
    ({}, "SSH"),
    ({"CI_JOB_JWT": "token"}, "gitlab"),
    ({"VAULT_JWT": "token"}, "gitlab"),
    ({"CI_JOB_JWT": ""}, "SSH"),
    ({"VAULT_JWT": "", "CI_JOB_JWT": "token"}, "gitlab"),
    ({"VAULT_JWT": "", "CI_JOB_JWT": ""}, "SSH"),
])
def test_default_method_follows_the_job_tokens(sandbox, env, method):
    result = sandbox.k4_cert("get", "--help", env=env)
    assert result.status == 0, result
    assert help_default(result, "--method METHOD") == method


def test_get_without_method_takes_the_gitlab_road_with_a_job_token(sandbox):
    result = sandbox.k4_cert("-n", "ci-1.ci", "get", env={"CI_JOB_JWT": "token"})
    assert result.status == 1, result
    assert "VAULT_ROLE not set!" in result.plain_stderr
    assert "Accepted publickey" not in sandbox.ssh.log()


def test_get_without_method_takes_the_ssh_road_without_job_token(sandbox):
    result = sandbox.k4_cert("-n", "devel-1.devel", "get")  # the archive is missing: scp fails
    assert result.status == 1, result
    assert f"Accepted publickey for {sandbox.user}" in sandbox.ssh.log()
    assert sandbox.vault.calls() == []


# ---- the debug output -------------------------------------------------------------------------------

def debug_lines(result):
    """The debug lines of a run, without their colour: the grey lines of standard output."""
    assert GREY not in result.stderr, result
    return [line[len(GREY):-len(END)] for line in result.stdout.splitlines()
            if line.startswith(GREY) and line.endswith(END)]


def fetched(url, etag):
    """The debug lines of a download answered 200, with the entity tag `etag` or without (None)."""
    cache_file = f"{DOWNLOAD_CACHE_DIR}/{url.rsplit('/', 1)[1]}"
    lines = [f"Fetching '{url}':", "Done.", f"Storing cache file for '{url}' at '{cache_file}':", "Done."]
    if etag:
        lines.append(f"Received ETag: {etag} for {url}. Storing as {cache_file}.etag")
    return lines


def asked_again(url, etag):
    """The debug lines of a conditional request with the stored `etag` (answered 304)."""
    cache_file = f"{DOWNLOAD_CACHE_DIR}/{url.rsplit('/', 1)[1]}"
    return [f"Found cache and etag files ({cache_file}, {cache_file}.etag). Reading the latter.",
            f"Read etag: {etag}", f"Fetching '{url}':"]


@pytest.mark.parametrize("archive_tagged", [True, False])
def test_debug_output_of_update_is_the_download_cache_lines_alone(sandbox, archive_tagged):
    current = install_cert(sandbox)
    sources = "/etc/apt/sources.list.d/korvanth.list"
    sandbox.write(sources, f"deb https://{sandbox.settings.apt_host}/debian bookworm main\n")
    archive = sandbox.settings.download_base_url + "devel-1.update.tar.gz"
    archive_etag = sandbox.https.put_cert_archive(
        "devel-1.update.tar.gz", CertArchive().file(CONFIG_CLIENT_CERT[1:], cert_dump(current)).build())
    if not archive_tagged:
        archive_etag = None
        sandbox.https.serve_without_etag(sandbox.settings.download_path + "devel-1.update.tar.gz")
    keyring_url = sandbox.settings.keyring_url
    keyring_etag = sandbox.https.put_keyring(key("repo").data)

    first = sandbox.k4_cert("-d", "update")
    assert first.status == 0, first
    assert debug_lines(first) == fetched(archive, archive_etag) + fetched(keyring_url, keyring_etag), first
    again = sandbox.k4_cert("update", "-d")
    assert again.status == 0, again
    archive_lines = asked_again(archive, archive_etag) if archive_tagged else fetched(archive, None)
    assert debug_lines(again) == archive_lines + asked_again(keyring_url, keyring_etag), again
    assert [r["status"] for r in sandbox.https.requests(wait_for=4)] == [200, 200, 304 if archive_tagged else 200,
                                                                          304]


# ---- builds without the inspection framework or without colouring -----------------------------------

def test_build_without_inspection_warns_at_load_and_offers_no_inspect(sandbox):
    result = sandbox.k4_cert("--help", variant="noinspect")
    assert result.status == 0, result
    assert "kvt_inspect not installed. Inspection not supported." in result.plain_stderr
    assert "inspect" not in result.stdout.replace("kvt_inspect", "")
    inspect = sandbox.k4_cert("inspect", variant="noinspect")
    assert inspect.status == 0, inspect
    assert NO_SUBPARSER in inspect.plain_stderr
    hidden = sandbox.k4_cert("--help", variant="noinspect", env={"TO_USER_LEVEL": "ERROR"})
    assert "kvt_inspect not installed" not in hidden.stderr


def test_build_without_colouring_prints_the_notice_and_no_colours(sandbox):
    result = sandbox.k4_cert(variant="nocolor")
    lines = result.stdout.splitlines()
    assert len(lines) >= 3 and lines[1] == "Try:" and "sudo" in lines[2].split(), result
    assert lines[0] and "Try:" not in result.stdout.split("Try:", 1)[1]
    assert NO_SUBPARSER in result.stderr
    assert "\x1b[" not in result.stdout + result.stderr
    coloured = sandbox.k4_cert()
    assert "\x1b[" in coloured.stderr
