"""The system files that `update` replaces through sudo (the keyring, the changed sources files, the
cached download and its entity tag): never cut short on a full file system, with the mode each should
have whatever the user's umask, and a marked copy from an interrupted run simply overwritten."""

import random
from dataclasses import dataclass
from typing import Callable

import pytest

from k4e2e import (APT_KEYRING_FILE, DOWNLOAD_CACHE_DIR, INCOMING_MARKER, CertArchive, cert_dump, install_cert,
                   keyring)

ARCHIVE = "devel-1.update.tar.gz"
CACHE_FILE = f"{DOWNLOAD_CACHE_DIR}/{ARCHIVE}"
ETAG_FILE = CACHE_FILE + ".etag"
KEYRING_CACHE_FILE = f"{DOWNLOAD_CACHE_DIR}/deb-k4w-keyring.gpg"
KEYRING_ETAG_FILE = KEYRING_CACHE_FILE + ".etag"
SOURCES = "/etc/apt/sources.list.d"
SIGNED = f"signed-by={APT_KEYRING_FILE}"
PAGE = 4096


def cert_archive(cn, marker, blob_size=0) -> bytes:
    archive = CertArchive().file("etc/ssl/korvanth/config_client.crt", cert_dump(cn, extra_lines=[marker]))
    if blob_size:
        # Random bytes do not compress: the archive is about as large as the blob.
        archive.file("etc/k4-e2e/blob.bin", random.Random(marker).randbytes(blob_size))
    return archive.build()


def marked_paths(sandbox, *tops):
    found = sandbox.run_root(["find", *tops, "-name", f"*{INCOMING_MARKER}*"], check=True)
    return found.stdout.split()


def clear_sources(sandbox):
    sandbox.remove(SOURCES)
    sandbox.mkdir(SOURCES)


# ---- a full file system ------------------------------------------------------------------------

def old_keyring(sandbox, cn):
    sandbox.write(APT_KEYRING_FILE, keyring("repo"))
    # More than a page, so that not even a copy over the old file, into the page it frees, would fit.
    sandbox.https.put_keyring(keyring("repo", "other") * 9)
    return [APT_KEYRING_FILE]


def old_sources_file(sandbox, cn):
    host = sandbox.settings.apt_host
    sandbox.write(f"{SOURCES}/k4.list",
                  "".join(f"deb https://{host}/debian bookworm main k4-{i:03}\n" for i in range(150)))
    return [f"{SOURCES}/k4.list"]


def old_cache_entry(sandbox, cn):
    old = cert_archive(cn, "v1")
    etag = sandbox.https.put_cert_archive(ARCHIVE, old)
    sandbox.write(CACHE_FILE, old, mode=0o600)
    sandbox.write(ETAG_FILE, etag)
    sandbox.https.put_cert_archive(ARCHIVE, cert_archive(cn, "v2", blob_size=4 * PAGE))
    return [CACHE_FILE, ETAG_FILE]


@dataclass
class FullFolder:
    folder: str
    arrange: Callable  # (sandbox, cn) -> paths of the old files, written into the emptied folder

    def __str__(self):
        return self.folder


@pytest.mark.parametrize("case", [
    FullFolder("/usr/share/keyrings", old_keyring),
    FullFolder(SOURCES, old_sources_file),
    FullFolder(DOWNLOAD_CACHE_DIR, old_cache_entry),
], ids=str)
def test_full_file_system_leaves_the_old_file_whole(sandbox, case):
    cn = install_cert(sandbox)
    sandbox.https.put_cert_archive(ARCHIVE, cert_archive(cn, "new"))
    sandbox.https.put_keyring(keyring("repo"))
    sandbox.mkdir(case.folder)
    sandbox.mount_tmpfs(case.folder, 16 * PAGE)
    old_files = case.arrange(sandbox, cn)
    sandbox.fill_up(case.folder)
    old = {path: (sandbox.read_bytes(path), sandbox.stat(path)) for path in old_files}
    names = sandbox.listdir(case.folder)
    tmp = sandbox.listdir("/tmp")

    result = sandbox.k4_cert("update")

    assert result.status == 1, result
    assert "No space left on device" in result.plain_stderr, result
    assert {path: (sandbox.read_bytes(path), sandbox.stat(path)) for path in old_files} == old
    assert sandbox.listdir(case.folder) == names  # no marked copy, no temporary file
    assert sandbox.listdir("/tmp") == tmp


# ---- modes -------------------------------------------------------------------------------------

def test_new_cache_entries_are_readable_and_conditional_under_umask_077(sandbox):
    cn = install_cert(sandbox)
    archive_etag = sandbox.https.put_cert_archive(ARCHIVE, cert_archive(cn, "new"))
    keyring_etag = sandbox.https.put_keyring(keyring("repo"))
    assert not sandbox.exists(DOWNLOAD_CACHE_DIR)

    first = sandbox.k4_cert("update", umask=0o077)

    assert first.status == 0, first
    modes = {path: (sandbox.stat(path).permissions, sandbox.stat(path).uid)
             for path in (DOWNLOAD_CACHE_DIR, CACHE_FILE, ETAG_FILE, KEYRING_CACHE_FILE, KEYRING_ETAG_FILE,
                          APT_KEYRING_FILE)}
    assert modes == {DOWNLOAD_CACHE_DIR: (0o755, 0), ETAG_FILE: (0o644, 0), KEYRING_ETAG_FILE: (0o644, 0),
                     # A cached certificate archive may hold private keys.
                     CACHE_FILE: (0o600, 0), KEYRING_CACHE_FILE: (0o600, 0),
                     APT_KEYRING_FILE: (0o644, 0)}

    second = sandbox.k4_cert("update", umask=0o077)

    assert second.status == 0, second
    requests = [(r["uri"].rsplit("/", 1)[1], r["status"], r["if_none_match"])
                for r in sandbox.https.requests(wait_for=4)]
    assert requests == [(ARCHIVE, 200, ""), ("deb-k4w-keyring.gpg", 200, ""),
                        (ARCHIVE, 304, archive_etag), ("deb-k4w-keyring.gpg", 304, keyring_etag)]


def test_replaced_files_keep_their_mode_and_overwrite_a_leftover_marked_copy(sandbox):
    host = sandbox.settings.apt_host
    cn = install_cert(sandbox)
    clear_sources(sandbox)
    linked = "/etc/apt/k4-lists/linked.list"
    sandbox.write(APT_KEYRING_FILE, keyring("other"), mode=0o664)
    sandbox.write(f"{SOURCES}/k4.list", f"deb https://{host}/debian bookworm main\n", mode=0o664)
    sandbox.write(linked, f"deb https://{host}/debian linked main\n", mode=0o604)
    sandbox.symlink(linked, f"{SOURCES}/linked.list")
    old = cert_archive(cn, "v1")
    sandbox.write(CACHE_FILE, old, mode=0o640)
    sandbox.write(ETAG_FILE, sandbox.https.put_cert_archive(ARCHIVE, old))
    new = cert_archive(cn, "v2")
    archive_etag = sandbox.https.put_cert_archive(ARCHIVE, new)
    keyring_etag = sandbox.https.put_keyring(keyring("repo"))
    # What an interrupted run leaves beside each file, with a mode that none of them should get (but
    # readable in the sources folder, whose every file the tool reads as the user, a leftover included).
    replaced = (APT_KEYRING_FILE, f"{SOURCES}/k4.list", linked, CACHE_FILE, ETAG_FILE, KEYRING_CACHE_FILE,
                KEYRING_ETAG_FILE)
    for path in replaced:
        sandbox.write(path + INCOMING_MARKER, "left over by an interrupted run\n",
                      mode=0o644 if path.startswith(SOURCES) else 0o600)

    result = sandbox.k4_cert("update", umask=0o077)

    assert result.status == 0, result
    assert {path: (sandbox.read_bytes(path), sandbox.stat(path).permissions, sandbox.stat(path).uid)
            for path in replaced} == {
        APT_KEYRING_FILE: (keyring("repo"), 0o664, 0),
        f"{SOURCES}/k4.list": (f"deb [{SIGNED}] https://{host}/debian bookworm main\n".encode(), 0o664, 0),
        linked: (f"deb [{SIGNED}] https://{host}/debian linked main\n".encode(), 0o604, 0),
        CACHE_FILE: (new, 0o640, 0),
        ETAG_FILE: (archive_etag.encode(), 0o644, 0),
        KEYRING_CACHE_FILE: (keyring("repo"), 0o600, 0),
        KEYRING_ETAG_FILE: (keyring_etag.encode(), 0o644, 0),
    }
    assert sandbox.readlink(f"{SOURCES}/linked.list") == linked
    assert marked_paths(sandbox, "/etc", "/usr/share/keyrings", DOWNLOAD_CACHE_DIR) == []


@pytest.mark.parametrize("target", [APT_KEYRING_FILE, f"{SOURCES}/k4.list", CACHE_FILE])
def test_folder_at_the_marked_name_is_a_failure_that_gets_nothing_inside(sandbox, target):
    host = sandbox.settings.apt_host
    cn = install_cert(sandbox)
    sandbox.https.put_cert_archive(ARCHIVE, cert_archive(cn, "new"))
    sandbox.https.put_keyring(keyring("repo"))
    clear_sources(sandbox)
    sandbox.write(APT_KEYRING_FILE, keyring("other"))
    sandbox.write(f"{SOURCES}/k4.list", f"deb https://{host}/debian bookworm main\n")
    before = {path: sandbox.read_bytes(path) for path in (APT_KEYRING_FILE, f"{SOURCES}/k4.list")}
    sandbox.mkdir(target + INCOMING_MARKER)

    result = sandbox.k4_cert("update")

    assert result.status == 1, result
    assert sandbox.listdir(target + INCOMING_MARKER) == []
    if target in before:
        assert sandbox.read_bytes(target) == before[target]
    else:
        assert not sandbox.exists(target)
