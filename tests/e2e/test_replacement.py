"""The system files that `update` replaces through sudo (the keyring, the changed sources files, the
cached download and its entity tag): never cut short on a full file system, with the mode each should
have whatever the user's umask, a marked copy from an interrupted run simply overwritten, and whatever
else sits at a marked name (a link, a FIFO, another user's file) replaced, never written through. The
cache never keeps a tag beside content it does not describe, and a file where the cache's folder should
be fails only the caching."""

import random
import stat
from dataclasses import dataclass
from typing import Callable

import pytest

from k4e2e import (APT_KEYRING_FILE, CONFIG_CLIENT_CERT, DOWNLOAD_CACHE_DIR, HOME, INCOMING_MARKER, USER,
                   CertArchive, cert_dump, install_cert, keyring)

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
    assert f"{target}{INCOMING_MARKER}'" in result.plain_stderr, result  # the report names the folder
    assert sandbox.listdir(target + INCOMING_MARKER) == []
    if target in before:
        assert sandbox.read_bytes(target) == before[target]
    else:
        assert not sandbox.exists(target)


# ---- what sits at a marked name ----------------------------------------------------------------

# A folder of another user, into which a sources file links: the marked copy of the file lies there.
LISTS = "/srv/k4-lists"
LINKED_LIST = f"{LISTS}/linked.list"
ROOT_ONLY = "/etc/k4-e2e/root-only"
SUDOERS_FILE = "/etc/sudoers.d/README"
# The other user writes this into its own sources file, where the tool reads it and writes it out again.
GRANT = "nobody ALL=(ALL:ALL) NOPASSWD: ALL\n"
# A run takes well under a second; a copy into a FIFO would wait for a reader forever.
SHORT = 20


def other_user(sandbox):
    entry = next(line for line in sandbox.read_text("/etc/passwd").splitlines() if line.startswith("nobody:"))
    uid, gid = entry.split(":")[2:4]
    return int(uid), int(gid)


def give_to_other_user(sandbox, path):
    uid, gid = other_user(sandbox)
    sandbox.run_root(["chown", "-h", f"{uid}:{gid}", path], check=True)


def other_user_has_sudo(sandbox) -> bool:
    uid, gid = other_user(sandbox)
    return sandbox.run_root(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                             "sudo", "-n", "id", "-u"], timeout=SHORT).status == 0


def arrange_every_replacement(sandbox) -> dict:
    """An update that replaces each kind of file once; returns {path: (content, permissions)} of what
    each should hold afterwards."""
    host = sandbox.settings.apt_host
    cn = install_cert(sandbox)
    clear_sources(sandbox)
    sandbox.write(ROOT_ONLY, "root's alone\n", mode=0o600)
    if not sandbox.exists(SUDOERS_FILE):
        sandbox.write(SUDOERS_FILE, "# Read by sudo, as every file of this folder.\n", mode=0o440)
    sandbox.write(APT_KEYRING_FILE, keyring("other"), mode=0o664)
    sandbox.write(f"{SOURCES}/k4.list", f"deb https://{host}/debian bookworm main\n", mode=0o664)
    # To sudo, the repository line is a comment and the other one a rule.
    sandbox.write(LINKED_LIST, f"# deb https://{host}/debian linked main\n{GRANT}", mode=0o604)
    give_to_other_user(sandbox, LINKED_LIST)
    give_to_other_user(sandbox, LISTS)
    sandbox.symlink(LINKED_LIST, f"{SOURCES}/linked.list")
    sandbox.mkdir(DOWNLOAD_CACHE_DIR)
    archive = cert_archive(cn, "new")
    archive_etag = sandbox.https.put_cert_archive(ARCHIVE, archive)
    keyring_etag = sandbox.https.put_keyring(keyring("repo"))
    return {
        APT_KEYRING_FILE: (keyring("repo"), 0o664),
        f"{SOURCES}/k4.list": (f"deb [{SIGNED}] https://{host}/debian bookworm main\n".encode(), 0o664),
        LINKED_LIST: (f"# deb [{SIGNED}] https://{host}/debian linked main\n{GRANT}".encode(), 0o604),
        CACHE_FILE: (archive, 0o600),
        ETAG_FILE: (archive_etag.encode(), 0o644),
        KEYRING_CACHE_FILE: (keyring("repo"), 0o600),
        KEYRING_ETAG_FILE: (keyring_etag.encode(), 0o644),
    }


def link_to(target):
    return lambda sandbox, marked: sandbox.symlink(target, marked)


def fifo(sandbox, marked):
    sandbox.run_root(["mkfifo", "-m", "0600", marked], check=True)


def other_users_copy(sandbox, marked):
    sandbox.write(marked, "planted by another user\n", mode=0o666)
    give_to_other_user(sandbox, marked)


@dataclass
class Planted:
    name: str
    plant: Callable  # (sandbox, marked name)

    def __str__(self):
        return self.name


PLACES = {"keyring": APT_KEYRING_FILE, "sources": f"{SOURCES}/k4.list", "linked-sources": LINKED_LIST,
          "cache": CACHE_FILE, "tag": ETAG_FILE, "keyring-cache": KEYRING_CACHE_FILE,
          "keyring-tag": KEYRING_ETAG_FILE}


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("planted", [
    Planted("link-to-root-file", link_to(ROOT_ONLY)),
    Planted("link-to-sudoers-file", link_to(SUDOERS_FILE)),
    Planted("fifo", fifo),
    Planted("other-users-copy", other_users_copy),
], ids=str)
def test_what_sits_at_a_marked_name_is_replaced_never_written_through(sandbox, planted, place):
    expected = arrange_every_replacement(sandbox)
    planted.plant(sandbox, PLACES[place] + INCOMING_MARKER)
    guarded = {path: (sandbox.read_bytes(path), sandbox.stat(path)) for path in (ROOT_ONLY, SUDOERS_FILE)}
    assert not other_user_has_sudo(sandbox)

    result = sandbox.k4_cert("update", timeout=SHORT)

    assert result.status == 0 and not result.timed_out, result
    assert not other_user_has_sudo(sandbox)
    assert {path: (sandbox.read_bytes(path), sandbox.stat(path)) for path in guarded} == guarded
    replaced = {path: sandbox.stat(path, follow=False) for path in expected}
    # Each keeps its owner: the other user's sources file stays the other user's.
    owners = {LINKED_LIST: other_user(sandbox)}
    assert {path: (sandbox.read_bytes(path), st.mode, st.uid, st.gid) for path, st in replaced.items()} == {
        path: (content, stat.S_IFREG | permissions, *owners.get(path, (0, 0)))
        for path, (content, permissions) in expected.items()}
    assert sandbox.readlink(f"{SOURCES}/linked.list") == LINKED_LIST
    assert marked_paths(sandbox, "/etc", "/usr/share/keyrings", DOWNLOAD_CACHE_DIR, LISTS) == []


# ---- the cache's tag ---------------------------------------------------------------------------

SUDO_WRAPPER = f"{HOME}/bin/sudo"
REFUSED_LOG = f"{HOME}/refused-by-sudo"
# First on the user's PATH: fails the copy of the update archive's tag into place, sudo does the rest.
REFUSING_SUDO = f"""#!/bin/sh
for last; do :; done
case "$1 $last" in
"cp "*/{ARCHIVE}.etag{INCOMING_MARKER})
    echo "$*" >>{REFUSED_LOG}
    echo "sudo: refused by the test" >&2
    exit 1;;
esac
exec /usr/bin/sudo "$@"
"""


def test_failed_copy_of_the_tag_leaves_no_tag_beside_the_new_archive(sandbox):
    cn = install_cert(sandbox)
    sandbox.https.put_keyring(keyring("repo"))
    old = cert_archive(cn, "v1")
    old_etag = sandbox.https.put_cert_archive(ARCHIVE, old)
    sandbox.write(CACHE_FILE, old, mode=0o600)
    sandbox.write(ETAG_FILE, old_etag)
    new = cert_archive(cn, "v2")
    new_etag = sandbox.https.put_cert_archive(ARCHIVE, new)
    sandbox.write(SUDO_WRAPPER, REFUSING_SUDO, mode=0o755, owner=USER)

    failed = sandbox.k4_cert("update")

    assert failed.status == 1, failed
    assert len(sandbox.read_text(REFUSED_LOG).splitlines()) == 1, failed
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == cert_dump(cn, extra_lines=["v2"])
    assert sandbox.read_bytes(CACHE_FILE) == new
    assert not sandbox.exists(ETAG_FILE)
    assert marked_paths(sandbox, DOWNLOAD_CACHE_DIR) == []

    sandbox.remove(SUDO_WRAPPER)
    again = sandbox.k4_cert("update")

    assert again.status == 0, again
    assert (sandbox.read_bytes(CACHE_FILE), sandbox.read_bytes(ETAG_FILE)) == (new, new_etag.encode())
    assert [(r["status"], r["if_none_match"]) for r in sandbox.https.requests(wait_for=3)
            if r["uri"].endswith(ARCHIVE)] == [(200, old_etag), (200, "")]


# ---- a file at the cache's path ----------------------------------------------------------------

def test_file_at_the_cache_folders_path_fails_the_caching_only_and_stays(sandbox):
    cn = install_cert(sandbox)
    sandbox.https.put_cert_archive(ARCHIVE, cert_archive(cn, "new"))
    sandbox.https.put_keyring(keyring("repo"))
    sandbox.write(DOWNLOAD_CACHE_DIR, "not a folder\n")
    before = (sandbox.read_bytes(DOWNLOAD_CACHE_DIR), sandbox.stat(DOWNLOAD_CACHE_DIR, follow=False))
    tmp = sandbox.listdir("/tmp")

    result = sandbox.k4_cert("update")

    assert result.status == 1, result
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == cert_dump(cn, extra_lines=["new"])
    assert (sandbox.read_bytes(DOWNLOAD_CACHE_DIR), sandbox.stat(DOWNLOAD_CACHE_DIR, follow=False)) == before
    assert marked_paths(sandbox, "/etc", "/var/cache") == []
    assert sandbox.listdir("/tmp") == tmp
