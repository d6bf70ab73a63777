"""`k4-cert update` whose standard output goes nowhere: a pipe whose reader has gone (`| head -n 1`, a
reader that exits at once) or a device that refuses every write. A message that cannot be written
must not cut the work short: the installation, the keyring and the sources steps all run to their
end, nothing is left half-moved, and only then does the run end with status 1 and one report line."""

import pytest

from k4e2e import (APT_KEYRING_FILE, CONFIG_CLIENT_CERT, DOWNLOAD_CACHE_DIR, INCOMING_MARKER, CertArchive,
                   cert_dump, install_cert, install_legacy_key, key, keyring, leftover_temporaries,
                   require_fixture_fingerprints)

ARCHIVE = "devel-1.update.tar.gz"
SOURCES = "/etc/apt/sources.list.d/korvanth.list"
LOST_OUTPUT = "k4-cert: error: Could not write to standard output"

# Each runs the program of its arguments with standard output lost in its own way; SIGPIPE has its
# default action, as a login shell leaves it (Python would ignore it, and the tool inherits that).
# The wrappers end with the program's own status (a shell reports a death by SIGPIPE as 141).
BEHIND_HEAD = ["/bin/bash", "-c", '"$@" | head -n 1; exit "${PIPESTATUS[0]}"', "bash"]
READER_GONE = ["/usr/bin/python3", "-c",
               "import os, signal, sys\n"
               "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
               "r, w = os.pipe()\n"
               "os.close(r)\n"
               "os.dup2(w, 1)\n"
               "os.execv(sys.argv[1], sys.argv[1:])\n"]
ON_DEV_FULL = ["/usr/bin/python3", "-c",
               "import os, signal, sys\n"
               "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
               "os.dup2(os.open('/dev/full', os.O_WRONLY), 1)\n"
               "os.execv(sys.argv[1], sys.argv[1:])\n"]


def marked_paths(sandbox, *tops):
    found = sandbox.run_root(["find", *tops, "-name", f"*{INCOMING_MARKER}*"], check=True)
    return found.stdout.split()


@pytest.mark.parametrize("wrapper, options", [
    (BEHIND_HEAD, ["-v"]),
    (BEHIND_HEAD, ["-d"]),
    (READER_GONE, []),
    (ON_DEV_FULL, ["-v"]),
], ids=["-v | head -n 1", "-d | head -n 1", "reader gone", "/dev/full"])
def test_lost_output_ends_with_status_1_after_every_step_has_run(sandbox, wrapper, options):
    require_fixture_fingerprints(sandbox)  # so that the legacy key is recognised and removed
    cn = install_cert(sandbox)
    renewed = cert_dump(cn, extra_lines=["            renewed"])
    archive = (CertArchive()
               .file(CONFIG_CLIENT_CERT[1:], renewed)
               .directory("etc/k4rel")
               .file("etc/k4rel/a.conf", "a\n")  # an extension: extracted under its marked name, then moved
               .file("etc/k4rel/README", "plain\n")
               .file("etc/k4rel/b.conf", "b\n", mode=0o600)
               .build())
    archive_etag = sandbox.https.put_cert_archive(ARCHIVE, archive)
    keyring_etag = sandbox.https.put_keyring(keyring("repo"))
    install_legacy_key(sandbox)
    host = sandbox.settings.apt_host
    sandbox.write(SOURCES, f"deb https://{host}/debian bookworm main\n")
    tmp_before = sandbox.listdir("/tmp")

    result = sandbox.run([*wrapper, sandbox.binary(), *options, "update"], timeout=60)

    assert result.status == 1, result
    reports = [line for line in result.plain_stderr.splitlines() if line.startswith("k4-cert: error: ")]
    assert len(reports) == 1 and reports[0].startswith(LOST_OUTPUT), result
    assert "FATAL ERROR" not in result.plain_stderr, result

    assert sandbox.read_text(CONFIG_CLIENT_CERT) == renewed
    assert sandbox.read_text("/etc/k4rel/a.conf") == "a\n"
    assert sandbox.read_text("/etc/k4rel/README") == "plain\n"
    assert (sandbox.read_text("/etc/k4rel/b.conf"), sandbox.mode("/etc/k4rel/b.conf")) == ("b\n", 0o600)
    assert sandbox.read_bytes(APT_KEYRING_FILE) == keyring("repo")
    assert sandbox.read_text(SOURCES) == f"deb [signed-by={APT_KEYRING_FILE}] https://{host}/debian bookworm main\n"
    assert key("legacy").fingerprint_groups[:24] not in sandbox.run(["apt-key", "list"]).stdout

    cache = {name: sandbox.read_bytes(f"{DOWNLOAD_CACHE_DIR}/{name}") for name in sandbox.listdir(DOWNLOAD_CACHE_DIR)}
    assert cache == {ARCHIVE: archive, f"{ARCHIVE}.etag": archive_etag.encode(),
                     "deb-k4w-keyring.gpg": keyring("repo"), "deb-k4w-keyring.gpg.etag": keyring_etag.encode()}
    assert marked_paths(sandbox, "/etc", "/usr/share/keyrings", "/var/cache") == []
    assert sandbox.listdir("/tmp") == tmp_before and leftover_temporaries(sandbox) == []
