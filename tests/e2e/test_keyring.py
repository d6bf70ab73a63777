"""The keyring steps after `get` and `update`: the repository keyring through the download cache, the
"signed-by=" option in every package source of the repository, and the removal of the legacy key."""

import gzip

from k4e2e import (APT_KEYRING_FILE, DOWNLOAD_CACHE_DIR, CertArchive, cert_dump, install_cert, install_legacy_key,
                   key, keyring, leftover_temporaries, require_fixture_fingerprints)

SOURCES = "/etc/apt/sources.list.d"
SIGNED = f"signed-by={APT_KEYRING_FILE}"


def serve_update(sandbox, keyring_bytes=None):
    cn = install_cert(sandbox)
    archive = CertArchive().file("etc/ssl/korvanth/config_client.crt", cert_dump(cn)).build()
    sandbox.https.put_cert_archive("devel-1.update.tar.gz", archive)
    return sandbox.https.put_keyring(keyring_bytes if keyring_bytes is not None else keyring("repo"))


def clear_sources(sandbox):
    sandbox.remove(SOURCES)
    sandbox.mkdir(SOURCES)


def test_keyring_is_installed_world_readable_and_cached(sandbox):
    etag = serve_update(sandbox)
    result = sandbox.k4_cert("update")
    assert result.status == 0, result
    assert sandbox.read_bytes(APT_KEYRING_FILE) == keyring("repo")
    assert sandbox.mode(APT_KEYRING_FILE) & 0o004
    assert sandbox.read_bytes("/var/cache/k4-cert/deb-k4w-keyring.gpg") == keyring("repo")
    assert sandbox.read_text("/var/cache/k4-cert/deb-k4w-keyring.gpg.etag") == etag
    assert sandbox.https.requests(wait_for=2)[-1]["host"] == sandbox.settings.apt_host


def test_keyring_in_a_content_coding_is_installed_and_cached_decoded(sandbox):
    serve_update(sandbox)
    etag = sandbox.https.put_keyring(gzip.compress(keyring("repo")))
    sandbox.https.serve_coded("/deb-k4w-keyring.gpg", "gzip")

    result = sandbox.k4_cert("update")

    assert result.status == 0, result
    assert sandbox.read_bytes(APT_KEYRING_FILE) == keyring("repo"), sandbox.https.requests()
    assert sandbox.read_bytes("/var/cache/k4-cert/deb-k4w-keyring.gpg") == keyring("repo")
    assert sandbox.read_text("/var/cache/k4-cert/deb-k4w-keyring.gpg.etag") == etag


def test_forced_reinstall_takes_the_keyring_from_the_root_only_cache_and_keeps_its_mode(sandbox):
    # The cached copy is root's and private; the keyring made from it gets the installed file's mode.
    serve_update(sandbox)
    assert sandbox.k4_cert("update").status == 0
    cached = "/var/cache/k4-cert/deb-k4w-keyring.gpg"
    assert (sandbox.stat(cached).permissions, sandbox.stat(cached).uid) == (0o600, 0)
    sandbox.write(APT_KEYRING_FILE, b"changed locally", mode=0o664)
    tmp = sandbox.listdir("/tmp")

    result = sandbox.k4_cert("update", "-f", umask=0o077)

    assert result.status == 0, result
    assert sandbox.https.requests(wait_for=4)[-1]["status"] == 304
    assert sandbox.read_bytes(APT_KEYRING_FILE) == keyring("repo")
    installed = sandbox.stat(APT_KEYRING_FILE)
    assert (installed.permissions, installed.uid) == (0o664, 0)
    assert (sandbox.stat(cached).permissions, sandbox.read_bytes(cached)) == (0o600, keyring("repo"))
    assert sandbox.listdir("/tmp") == tmp


def test_run_by_root_leaves_the_cache_files_as_they_were(sandbox):
    # A CI worker runs the tool as root: the cache's files are then the running user's own, and still
    # only ever read.
    serve_update(sandbox)
    cached = [f"{DOWNLOAD_CACHE_DIR}/devel-1.update.tar.gz", f"{DOWNLOAD_CACHE_DIR}/deb-k4w-keyring.gpg"]
    sandbox.write(APT_KEYRING_FILE, b"old keyring", mode=0o644)

    for args in (["update"], ["update", "-f"]):
        result = sandbox.run_root([sandbox.binary(), *args])
        assert result.status == 0, result
        for path in cached:
            st = sandbox.stat(path)
            assert (st.permissions, st.uid) == (0o600, 0), (args, path)
        sandbox.write(APT_KEYRING_FILE, b"changed locally", mode=0o644)

    assert [r["status"] for r in sandbox.https.requests(wait_for=4)] == [200, 200, 304, 304]
    assert sandbox.read_bytes(f"{DOWNLOAD_CACHE_DIR}/deb-k4w-keyring.gpg") == keyring("repo")
    assert leftover_temporaries(sandbox) == []


def test_rewritten_sources_files_keep_their_owner_group_and_mode(sandbox):
    # One that the test user reads through its group, one of another user: the next run still reads
    # both, and finds nothing to change.
    host = sandbox.settings.apt_host
    serve_update(sandbox)
    clear_sources(sandbox)
    line = f"deb https://{host}/debian bookworm main\n"
    files = {f"{SOURCES}/group.list": (0, sandbox.gid, 0o640), f"{SOURCES}/nobody.list": (65534, 65534, 0o644)}
    for path, (uid, gid, mode) in files.items():
        sandbox.write(path, line, mode=mode)
        sandbox.run_root(["chown", f"{uid}:{gid}", path], check=True)

    for run in ("rewrites", "reads again"):
        result = sandbox.k4_cert("-v", "update")
        assert result.status == 0, (run, result)
        for path, (uid, gid, mode) in files.items():
            st = sandbox.stat(path)
            assert (st.uid, st.gid, st.permissions) == (uid, gid, mode), (run, path)
            assert sandbox.read_text(path) == f"deb [{SIGNED}] https://{host}/debian bookworm main\n", (run, path)
    assert "Updated " not in result.plain_stdout
    assert leftover_temporaries(sandbox) == []


def test_repository_lines_get_the_keyring_and_only_changed_files_are_replaced(sandbox):
    s = sandbox.settings
    host, former_1, former_2 = s.apt_hosts
    serve_update(sandbox)
    clear_sources(sandbox)
    sandbox.write(f"{SOURCES}/k4.list",
                  f"deb https://{host}/debian bookworm main\n"
                  f"deb [arch=amd64] https://{former_1}/debian bookworm main\n"
                  f"# deb https://{former_2}/debian bookworm main\n"
                  f"deb-src https://{host}/debian bookworm main\n"
                  "deb https://deb.debian.org/debian bookworm main\n")
    sandbox.write(f"{SOURCES}/.hidden", f"deb https://{host}/ x\n")
    sandbox.write(f"{SOURCES}/notes.disabled", f"deb [signed-by=/etc/other.gpg] https://{host}/ x")
    sandbox.write(f"{SOURCES}/done.list", f"deb [{SIGNED}] https://{host}/ x\n")
    sandbox.write(f"{SOURCES}/nested.list/inner.list", f"deb https://{host}/ x\n")
    done_before = sandbox.stat(f"{SOURCES}/done.list")

    result = sandbox.k4_cert("-v", "update")

    assert result.status == 0, result
    assert sandbox.read_text(f"{SOURCES}/k4.list") == (
        f"deb [{SIGNED}] https://{host}/debian bookworm main\n"
        f"deb [arch=amd64 {SIGNED}] https://{former_1}/debian bookworm main\n"
        f"# deb [{SIGNED}] https://{former_2}/debian bookworm main\n"
        f"deb-src https://{host}/debian bookworm main\n"
        "deb https://deb.debian.org/debian bookworm main\n")
    assert sandbox.read_text(f"{SOURCES}/.hidden") == f"deb [{SIGNED}] https://{host}/ x\n"
    assert sandbox.read_text(f"{SOURCES}/notes.disabled") == f"deb [signed-by=/etc/other.gpg {SIGNED}] https://{host}/ x"
    assert sandbox.read_text(f"{SOURCES}/nested.list/inner.list") == f"deb https://{host}/ x\n"
    assert sandbox.stat(f"{SOURCES}/done.list") == done_before
    assert sandbox.mode(f"{SOURCES}/k4.list") == 0o644

    out = result.plain_stdout
    assert f"Updated {SOURCES}/k4.list to reference to the new key:" in out
    assert f"> deb [arch=amd64 {SIGNED}] https://{former_1}/debian bookworm main" in out  # diff, new second
    assert f"Updated {SOURCES}/done.list" not in out

    again = sandbox.k4_cert("-v", "update")
    assert again.status == 0, again
    assert "Updated " not in again.plain_stdout
    assert leftover_temporaries(sandbox) == []


def test_sources_are_adapted_even_when_the_keyring_is_unchanged(sandbox):
    host = sandbox.settings.apt_host
    serve_update(sandbox)
    clear_sources(sandbox)
    assert sandbox.k4_cert("update").status == 0
    sandbox.write(f"{SOURCES}/later.list", f"deb https://{host}/ x\n")
    sandbox.write(APT_KEYRING_FILE, b"changed locally")

    result = sandbox.k4_cert("update")

    assert result.status == 0, result
    assert sandbox.read_bytes(APT_KEYRING_FILE) == b"changed locally"  # 304 without force: not reinstalled
    assert sandbox.read_text(f"{SOURCES}/later.list") == f"deb [{SIGNED}] https://{host}/ x\n"


def test_legacy_key_is_deleted_when_the_package_tool_lists_it(sandbox):
    require_fixture_fingerprints(sandbox)
    legacy = key("legacy")
    serve_update(sandbox)
    install_legacy_key(sandbox)

    result = sandbox.k4_cert("update")

    assert result.status == 0, result
    out = result.plain_stdout
    assert f"Removing key {legacy.fingerprint} from the old location." in out
    assert out.rstrip().endswith("Success!")
    listing = sandbox.run(["apt-key", "list"]).stdout
    assert legacy.fingerprint_groups[:24] not in listing

    again = sandbox.k4_cert("update")
    assert again.status == 0, again
    assert "Removing key" not in again.plain_stdout


def test_without_legacy_key_nothing_is_deleted(sandbox):
    serve_update(sandbox)
    result = sandbox.k4_cert("update")
    assert result.status == 0, result
    assert "Removing key" not in result.plain_stdout


def test_keyring_download_failure_stops_before_the_sources(sandbox):
    host = sandbox.settings.apt_host
    serve_update(sandbox)
    clear_sources(sandbox)
    sandbox.write(f"{SOURCES}/k4.list", f"deb https://{host}/ x\n")
    sandbox.https.respond("/deb-k4w-keyring.gpg", 500, "keyring unavailable")
    install_legacy_key(sandbox)

    result = sandbox.k4_cert("update")

    assert result.status == 5, result
    assert "FATAL ERROR: Received non-ok status (500): keyring unavailable" in result.plain_stderr
    assert sandbox.read_text(f"{SOURCES}/k4.list") == f"deb https://{host}/ x\n"
    assert sandbox.exists("/etc/apt/trusted.gpg") and "Removing key" not in result.plain_stdout


def test_missing_sources_directory_is_no_failure(sandbox):
    serve_update(sandbox)
    sandbox.remove(SOURCES)
    result = sandbox.k4_cert("update")
    assert result.status == 0, result
    assert sandbox.read_bytes(APT_KEYRING_FILE) == keyring("repo")


def test_sources_file_that_is_not_text_is_reported_by_its_path(sandbox):
    host = sandbox.settings.apt_host
    serve_update(sandbox)
    clear_sources(sandbox)
    latin1 = f"deb https://{host}/debian caf\xe9 main\n".encode("latin-1")
    sandbox.write(f"{SOURCES}/k4.list", latin1)

    result = sandbox.k4_cert("update")

    assert result.status == 1, result
    errors = [line for line in result.plain_stderr.splitlines() if line.startswith("k4-cert: error: ")]
    assert len(errors) == 1 and f"'{SOURCES}/k4.list'" in errors[0], result
    assert sandbox.read_bytes(f"{SOURCES}/k4.list") == latin1
