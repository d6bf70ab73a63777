"""`k4-cert update`: the update archive through the download cache with entity tags (bytes, sent back
as stored) and content codings, its installation below "/" with incoming names, moves and templates,
and what may stand in a move's way."""

import gzip
import stat
import zlib

import pytest

from k4e2e import (APT_CLIENT_CERT, CONFIG_CLIENT_CERT, DOWNLOAD_CACHE_DIR, HOME, INCOMING_MARKER, USER,
                   CertArchive, cert_dump, install_cert, keyring, leftover_temporaries)

ARCHIVE = "devel-1.update.tar.gz"
CACHE_FILE = f"{DOWNLOAD_CACHE_DIR}/{ARCHIVE}"
ETAG_FILE = CACHE_FILE + ".etag"


def archive_path(sandbox):
    return sandbox.settings.download_path + ARCHIVE


def serve(sandbox, archive: bytes) -> str:
    sandbox.https.put_keyring(keyring("repo"))
    return sandbox.https.put_cert_archive(ARCHIVE, archive)


def simple_archive(cn, marker="v1") -> bytes:
    return CertArchive().file("etc/ssl/korvanth/config_client.crt", cert_dump(cn, extra_lines=[marker])).build()


def archive_requests(sandbox, wait_for=1):
    return [r for r in sandbox.https.requests(wait_for=wait_for) if r["uri"].endswith(ARCHIVE)]


def marked_paths(sandbox, top):
    found = sandbox.run_root(["find", top, "-name", f"*{INCOMING_MARKER}*"], check=True)
    return found.stdout.split()


def test_update_installs_the_archive_then_caches_it_with_its_entity_tag(sandbox):
    cn = install_cert(sandbox)
    new_dump = cert_dump(cn, extra_lines=["            new"])
    archive = (CertArchive()
               .directory("etc/ssl/korvanth")
               .file("etc/ssl/korvanth/config_client.crt", new_dump, mode=0o600)
               .file(APT_CLIENT_CERT.lstrip("/"), new_dump, mode=0o600)
               .file("etc/ssl/korvanth/README", "plain member\n")
               .symlink("etc/ssl/korvanth/current.crt", "config_client.crt")
               .template("etc/ssl/korvanth/client.key", "# key follows\n")
               .directory("etc/k4-e2e/conf.d")
               .file("etc/k4-e2e/conf.d/a.conf", "conf\n")
               .build())
    etag = serve(sandbox, archive)

    result = sandbox.k4_cert("-v", "update")

    assert result.status == 0, result
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == new_dump
    # The installed certificate known at start is made readable again; a candidate the archive
    # creates for the first time keeps its mode.
    assert sandbox.mode(CONFIG_CLIENT_CERT) == 0o644
    assert sandbox.mode(APT_CLIENT_CERT) == 0o600
    assert sandbox.read_text("/etc/ssl/korvanth/README") == "plain member\n"
    assert sandbox.readlink("/etc/ssl/korvanth/current.crt") == "config_client.crt"
    assert sandbox.read_text("/etc/k4-e2e/conf.d/a.conf") == "conf\n"
    assert not sandbox.exists("/etc/ssl/korvanth/client")
    assert marked_paths(sandbox, "/etc") == []
    out, err = result.plain_stdout, result.plain_stderr
    assert "Updating '/etc/ssl/korvanth/config_client.crt'." in out
    assert "Updating '/etc/ssl/korvanth/README'." not in out
    assert ("Error: Don't know how to instantiate /etc/ssl/korvanth/client as key! Skipping and removing it."
            in err)
    assert out.index("Extracting certs and config tar:") < out.index("Success!") < out.index("Updating GPG key:")

    assert sandbox.read_bytes(CACHE_FILE) == archive
    assert sandbox.read_bytes(ETAG_FILE) == etag.encode()
    assert sandbox.run(["cat", ETAG_FILE]).status == 0  # readable without sudo
    assert [r["if_none_match"] for r in archive_requests(sandbox)] == [""]
    assert leftover_temporaries(sandbox) == []


def test_every_kind_of_member_is_installed_and_no_marked_directory_is_left(sandbox):
    install_cert(sandbox)
    registry = "./etc/docker/certs.d/registry.korvanth.test"
    archive = (CertArchive()
               # Named as "tar -C dir ." names them.
               .directory("./etc/docker/certs.d")
               .directory(registry)
               .file(f"{registry}/client.cert", "cert\n", mode=0o644)
               .file(f"{registry}/client.key", "key\n", mode=0o600)
               .hardlink(f"{registry}/ca.crt", f"{registry}/client.cert")
               .file("./etc/ssl/korvanth/.k4-hidden", "hidden\n", mode=0o640)
               .build())
    serve(sandbox, archive)

    result = sandbox.k4_cert("-v", "update")

    assert result.status == 0, result
    installed = "/etc/docker/certs.d/registry.korvanth.test"
    assert sandbox.read_text(f"{installed}/client.key") == "key\n"
    assert sandbox.mode(f"{installed}/client.key") == 0o600
    assert sandbox.mode(f"{installed}/client.cert") == 0o644
    assert sandbox.stat(f"{installed}/ca.crt").ino == sandbox.stat(f"{installed}/client.cert").ino
    assert sandbox.read_text("/etc/ssl/korvanth/.k4-hidden") == "hidden\n"
    assert sandbox.mode("/etc/ssl/korvanth/.k4-hidden") == 0o640
    assert marked_paths(sandbox, "/etc") == []
    assert f"Updating '{installed}/client.key'." in result.plain_stdout
    assert "Updating '/etc/ssl/korvanth/.k4-hidden'." in result.plain_stdout
    assert "/./" not in result.plain_stdout


def test_marked_directory_that_is_not_empty_is_reported_and_kept(sandbox):
    cn = install_cert(sandbox)
    foreign = f"/etc/k4-e2e/conf.d{INCOMING_MARKER}/foreign"
    sandbox.write(foreign, "not the archive's\n")
    serve(sandbox, CertArchive().directory("etc/k4-e2e/conf.d").file("etc/k4-e2e/conf.d/a.conf", "conf\n")
          .file("etc/ssl/korvanth/config_client.crt", cert_dump(cn, extra_lines=["v1"])).build())

    result = sandbox.k4_cert("update")

    assert result.status == 0, result
    assert sandbox.read_text("/etc/k4-e2e/conf.d/a.conf") == "conf\n"
    assert sandbox.read_text(foreign) == "not the archive's\n"
    assert (f"Error: Could not remove '/etc/k4-e2e/conf.d{INCOMING_MARKER}'; leaving it in place."
            in result.plain_stderr)
    assert "Updating GPG key:" in result.plain_stdout


def test_unchanged_archive_is_reinstalled_only_with_force(sandbox):
    cn = install_cert(sandbox)
    etag = serve(sandbox, simple_archive(cn))
    assert sandbox.k4_cert("update").status == 0
    installed = sandbox.read_text(CONFIG_CLIENT_CERT)
    tampered = cert_dump(cn, extra_lines=["tampered"])
    sandbox.write(CONFIG_CLIENT_CERT, tampered)

    plain = sandbox.k4_cert("-v", "update")
    assert plain.status == 0, plain
    assert "Nothing new on the server. Not updating anything. Use -f to override." in plain.plain_stdout
    assert "Updating GPG key:" in plain.plain_stdout
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == tampered

    forced = sandbox.k4_cert("-v", "update", "-f")
    assert forced.status == 0, forced
    assert ("Nothing new on the server. Updating from cached content because of 'force'."
            in forced.plain_stdout)
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == installed
    assert [(r["status"], r["if_none_match"]) for r in archive_requests(sandbox, wait_for=6)] == [
        (200, ""), (304, etag), (304, etag)]
    assert sandbox.read_bytes(ETAG_FILE) == etag.encode()


@pytest.mark.parametrize("force", [True, False])
def test_not_modified_while_nothing_is_cached_installs_nothing(sandbox, force):
    # A server, or a proxy before it, that answers 304 to a request that carried no tag.
    install_cert(sandbox)
    serve(sandbox, b"")
    sandbox.https.not_modified(archive_path(sandbox))
    before = sandbox.read_text(CONFIG_CLIENT_CERT)

    result = sandbox.k4_cert("-v", "update", *(["-f"] if force else []))

    assert [r["if_none_match"] for r in archive_requests(sandbox)] == [""]
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == before
    assert not sandbox.exists(CACHE_FILE)
    if force:
        assert result.status == 1, result
        assert result.plain_stderr.endswith(
            f"k4-cert: error: The server reported nothing new for '{sandbox.settings.download_base_url}{ARCHIVE}', "
            f"but nothing is cached at '{CACHE_FILE}'\n"), result
        assert "Extracting certs" not in result.plain_stdout
        assert "returned non-zero exit status" not in result.plain_stderr
    else:
        assert result.status == 0, result
        assert "Nothing new on the server. Not updating anything. Use -f to override." in result.plain_stdout
    assert leftover_temporaries(sandbox) == []


def test_archive_packed_carelessly_leaves_the_folders_that_exist_as_they_were(sandbox):
    # Packed by the test user from a private temporary folder, without --owner=0: "etc/" is the user's at
    # 0750. (Its "./" would name "/", which the sandbox keeps read-only even for root.)
    cn = install_cert(sandbox)
    dump = cert_dump(cn, extra_lines=["packed by hand"])
    pack = ('d=$(mktemp -d) && cd "$d" && mkdir -p etc/ssl/korvanth etc/k4-e2e-private && '
            'cat > etc/ssl/korvanth/config_client.crt && echo secret > etc/k4-e2e-private/token && '
            'chmod 0750 etc && chmod 0700 etc/ssl etc/k4-e2e-private && '
            f'tar -czf {HOME}/careless.tar.gz etc && cd / && rm -rf "$d"')
    sandbox.run(["sh", "-c", pack], input=dump, check=True)
    listing = sandbox.run(["tar", "-tvzf", f"{HOME}/careless.tar.gz"], check=True).stdout
    assert listing.startswith(f"drwxr-x--- {USER}/"), listing
    serve(sandbox, sandbox.read_bytes(f"{HOME}/careless.tar.gz"))
    existing = ["/etc", "/etc/ssl", "/etc/ssl/korvanth"]
    before = {path: sandbox.stat(path) for path in existing}

    result = sandbox.k4_cert("update")

    assert result.status == 0, result
    for path in existing:
        after = sandbox.stat(path)
        assert (after.uid, after.gid, after.permissions) == (
            before[path].uid, before[path].gid, before[path].permissions), path
    created = sandbox.stat("/etc/k4-e2e-private")
    assert (created.uid, created.permissions) == (sandbox.uid, 0o700)
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == dump
    assert sandbox.read_text("/etc/k4-e2e-private/token") == "secret\n"


def test_entity_tag_is_sent_back_exactly_and_dropped_when_the_answer_has_none(sandbox):
    cn = install_cert(sandbox)
    serve(sandbox, simple_archive(cn))
    weak = 'W/"k4-weak-1"'
    sandbox.https.serve_with_etag(archive_path(sandbox), weak)
    assert sandbox.k4_cert("update").status == 0
    assert sandbox.read_bytes(ETAG_FILE) == weak.encode()
    assert sandbox.k4_cert("update").status == 0

    sandbox.https.serve_without_etag(archive_path(sandbox))
    sandbox.https.put_cert_archive(ARCHIVE, simple_archive(cn, "v2"))
    assert sandbox.k4_cert("update").status == 0
    assert not sandbox.exists(ETAG_FILE)
    assert "v2" in sandbox.read_text(CONFIG_CLIENT_CERT)
    assert sandbox.k4_cert("update").status == 0
    assert [(r["status"], r["if_none_match"]) for r in archive_requests(sandbox, wait_for=8)] == [
        (200, ""), (304, weak), (200, weak), (200, "")]


@pytest.mark.parametrize("status, body", [(404, "no archive for devel-1"), (500, "server broke")])
def test_unexpected_status_ends_with_status_5_before_anything_changes(sandbox, status, body):
    cn = install_cert(sandbox)
    serve(sandbox, simple_archive(cn))
    sandbox.https.respond(archive_path(sandbox), status, body)
    before = sandbox.read_text(CONFIG_CLIENT_CERT)

    result = sandbox.k4_cert("update")

    assert result.status == 5, result
    assert f"FATAL ERROR: Received non-ok status ({status}): {body}" in result.plain_stderr
    assert "Updating GPG key:" not in result.plain_stdout
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == before
    assert not sandbox.exists(CACHE_FILE)
    assert [r["uri"] for r in sandbox.https.requests(wait_for=1)] == [archive_path(sandbox)]
    assert leftover_temporaries(sandbox) == []


def test_failed_installation_leaves_the_cache_as_it_was(sandbox):
    cn = install_cert(sandbox)
    good = simple_archive(cn)
    etag = serve(sandbox, good)
    assert sandbox.k4_cert("update").status == 0
    sandbox.https.put_cert_archive(ARCHIVE, b"this is not a gzip archive")

    result = sandbox.k4_cert("update")

    assert result.status == 1, result
    assert "Updating GPG key:" not in result.plain_stdout
    assert sandbox.read_bytes(CACHE_FILE) == good
    assert sandbox.read_bytes(ETAG_FILE) == etag.encode()
    assert leftover_temporaries(sandbox) == []


@pytest.mark.parametrize("coding, encode", [("gzip", gzip.compress), ("deflate", zlib.compress)])
def test_archive_in_a_content_coding_is_decoded_before_it_is_installed_and_cached(sandbox, coding, encode):
    cn = install_cert(sandbox)
    archive = (CertArchive().file("etc/ssl/korvanth/config_client.crt", cert_dump(cn, extra_lines=["decoded"]))
               .file("etc/k4rel/a.conf", "a\n").build())
    sandbox.https.put_keyring(keyring("repo"))
    etag = sandbox.https.put_cert_archive(ARCHIVE, encode(archive))
    sandbox.https.serve_coded(archive_path(sandbox), coding)

    result = sandbox.k4_cert("-v", "update")

    assert result.status == 0, result
    assert "decoded" in sandbox.read_text(CONFIG_CLIENT_CERT), (result, sandbox.https.requests())
    assert sandbox.read_text("/etc/k4rel/a.conf") == "a\n"
    assert sandbox.read_bytes(CACHE_FILE) == archive
    assert sandbox.read_bytes(ETAG_FILE) == etag.encode()
    assert marked_paths(sandbox, "/etc") == []


def test_archive_in_an_unknown_content_coding_is_refused_and_changes_nothing(sandbox):
    cn = install_cert(sandbox)
    good = simple_archive(cn)
    etag = serve(sandbox, good)
    assert sandbox.k4_cert("update").status == 0
    installed = sandbox.read_text(CONFIG_CLIENT_CERT)
    # A well-formed archive under a coding label: only a tool that ignores the label would install it.
    sandbox.https.put_cert_archive(ARCHIVE, simple_archive(cn, "v2"))
    sandbox.https.serve_coded(archive_path(sandbox), "x-unknown")

    result = sandbox.k4_cert("update")

    assert result.status == 1, result
    url = sandbox.settings.download_base_url + ARCHIVE
    assert f"k4-cert: error: Could not fetch '{url}'" in result.plain_stderr, result
    assert "Updating GPG key:" not in result.plain_stdout
    assert sandbox.read_text(CONFIG_CLIENT_CERT) == installed
    assert sandbox.read_bytes(CACHE_FILE) == good
    assert sandbox.read_bytes(ETAG_FILE) == etag.encode()
    assert marked_paths(sandbox, "/etc") == []
    assert leftover_temporaries(sandbox) == []


def test_missing_cache_directory_is_created(sandbox):
    cn = install_cert(sandbox)
    serve(sandbox, simple_archive(cn))
    assert not sandbox.exists(DOWNLOAD_CACHE_DIR)
    result = sandbox.k4_cert("update")
    assert result.status == 0, result
    assert sandbox.stat(DOWNLOAD_CACHE_DIR).uid == 0
    assert sorted(sandbox.listdir(DOWNLOAD_CACHE_DIR)) == sorted(
        [ARCHIVE, ARCHIVE + ".etag", "deb-k4w-keyring.gpg", "deb-k4w-keyring.gpg.etag"])


@pytest.mark.parametrize("scheme, installs", [("https", True), ("http", False)])
def test_redirects_are_followed_over_https_only(sandbox, scheme, installs):
    cn = install_cert(sandbox)
    serve(sandbox, b"")
    sandbox.https.put_cert_archive("moved.tar.gz", simple_archive(cn, "moved"))
    target = f"{scheme}://{sandbox.settings.download_host}{sandbox.settings.download_path}moved.tar.gz"
    sandbox.https.redirect(archive_path(sandbox), target)

    result = sandbox.k4_cert("update")

    if installs:
        assert result.status == 0, result
        assert "moved" in sandbox.read_text(CONFIG_CLIENT_CERT)
        assert sandbox.exists(CACHE_FILE)  # cached under the requested name
    else:
        assert result.status == 1, result
        assert "Could not fetch" in result.plain_stderr
        assert "moved" not in sandbox.read_text(CONFIG_CLIENT_CERT)


def test_without_its_http_module_the_tool_starts_but_cannot_download(sandbox):
    cn = install_cert(sandbox)
    serve(sandbox, simple_archive(cn, "new"))
    # The program alone, away from the module that an installation puts beside it.
    alone = f"{sandbox.home}/alone/bin/k4-cert"
    sandbox.run(["install", "-D", sandbox.binary(), alone], check=True)

    assert sandbox.run([alone, "--help"]).status == 0
    result = sandbox.run([alone, "update"])

    assert result.status == 1, result
    assert (f"Could not load the HTTP client module '{sandbox.home}/alone/lib/k4-cert/k4-cert-http.so'"
            in result.plain_stderr)
    assert "new" not in sandbox.read_text(CONFIG_CLIENT_CERT)
    assert sandbox.https.requests(wait_for=0) == []


# ---- entity tags as bytes ----------------------------------------------------------------------

def test_entity_tag_that_is_not_utf8_is_stored_and_sent_back_byte_for_byte(sandbox):
    cn = install_cert(sandbox)
    serve(sandbox, simple_archive(cn))
    latin1 = b'"caf\xe9"'
    sandbox.https.serve_with_etag(archive_path(sandbox), latin1)
    first = sandbox.k4_cert("update")
    assert first.status == 0, first
    assert sandbox.read_bytes(ETAG_FILE) == latin1

    second = sandbox.k4_cert("-v", "update")

    assert second.status == 0, second
    assert "Nothing new on the server. Not updating anything." in second.plain_stdout
    assert [(r["status"], r["if_none_match"].encode("utf-8", "surrogateescape"))
            for r in archive_requests(sandbox, wait_for=4)] == [(200, b""), (304, latin1)]


@pytest.mark.parametrize("stored", [b'"a\rb"', b'"a\nb"', b'"a\x00b"', b'"k4-1"\n'],
                         ids=["CR", "LF", "NUL", "line end"])
def test_stored_entity_tag_that_cannot_travel_in_a_header_is_not_sent(sandbox, stored):
    cn = install_cert(sandbox)
    archive = simple_archive(cn)
    etag = serve(sandbox, archive)
    sandbox.write(CACHE_FILE, archive, mode=0o600)
    sandbox.write(ETAG_FILE, stored)

    result = sandbox.k4_cert("update")

    assert result.status == 0, result
    assert [(r["status"], r["if_none_match"]) for r in archive_requests(sandbox)] == [(200, "")]
    assert sandbox.read_bytes(ETAG_FILE) == etag.encode()


# ---- what stands in the way --------------------------------------------------------------------

@pytest.mark.parametrize("link", [False, True], ids=["folder", "link to a folder"])
def test_folder_in_a_members_way_gets_nothing_put_inside(sandbox, link):
    cn = install_cert(sandbox)
    sandbox.mkdir("/etc/k4t")
    if link:
        sandbox.mkdir("/srv/p")
        sandbox.symlink("/etc/k4t", "/srv/p/x.conf")
    else:
        sandbox.mkdir("/srv/p/x.conf")
    serve(sandbox, CertArchive().file("srv/p/x.conf", "member\n")
          .file("etc/ssl/korvanth/config_client.crt", cert_dump(cn, extra_lines=["v1"])).build())

    result = sandbox.k4_cert("update")

    assert sandbox.listdir("/etc/k4t") == []
    if link:
        # As tar itself treats a link in a member's way: the link, not its target, is replaced.
        assert result.status == 0, result
        assert stat.S_ISREG(sandbox.stat("/srv/p/x.conf", follow=False).mode)
        assert sandbox.read_text("/srv/p/x.conf") == "member\n"
    else:
        assert result.status == 1, result
        assert sandbox.listdir("/srv/p/x.conf") == []
        assert not sandbox.exists(CACHE_FILE)  # so the next run tries again


def test_folder_at_the_cache_files_path_fails_every_run_and_collects_nothing(sandbox):
    cn = install_cert(sandbox)
    serve(sandbox, simple_archive(cn))
    sandbox.mkdir(CACHE_FILE)

    for _ in range(2):
        result = sandbox.k4_cert("update")
        assert result.status == 1, result
        assert sandbox.listdir(CACHE_FILE) == []

    assert sandbox.listdir(DOWNLOAD_CACHE_DIR) == [ARCHIVE]
    assert leftover_temporaries(sandbox) == []


X_CONF = "etc/k4rel/x.conf"


@pytest.mark.parametrize("add_twice, reported, installed", [
    # What `tar -czf A etc etc/k4rel/x.conf` writes: the second entry is a hard link to the first.
    (lambda a: a.directory("etc").directory("etc/k4rel").file(X_CONF, "x\n").hardlink(X_CONF, X_CONF),
     "Updating '/etc/k4rel/x.conf'.", {"/etc/k4rel/x.conf": "x\n"}),
    (lambda a: a.file(X_CONF, "x\n").file(X_CONF, "x\n"), "Updating '/etc/k4rel/x.conf'.",
     {"/etc/k4rel/x.conf": "x\n"}),
    (lambda a: a.template("etc/k4rel/client.key", "# key\n").template("etc/k4rel/client.key", "# key\n"),
     "Error: Don't know how to instantiate /etc/k4rel/client as key! Skipping and removing it.",
     {"/etc/k4rel/client": None}),
], ids=["hard link to itself", "file twice", "template twice"])
def test_member_listed_twice_is_handled_once(sandbox, add_twice, reported, installed):
    cn = install_cert(sandbox)
    archive = add_twice(CertArchive()).file("etc/ssl/korvanth/config_client.crt",
                                            cert_dump(cn, extra_lines=["v2"])).build()
    etag = serve(sandbox, archive)

    result = sandbox.k4_cert("-v", "update")

    assert result.status == 0, result
    assert (result.plain_stdout + result.plain_stderr).count(reported) == 1, result
    for path, content in installed.items():
        assert (sandbox.read_text(path) if sandbox.exists(path) else None) == content
    assert "v2" in sandbox.read_text(CONFIG_CLIENT_CERT)
    assert marked_paths(sandbox, "/etc") == []
    assert sandbox.read_bytes(CACHE_FILE) == archive
    assert sandbox.read_bytes(ETAG_FILE) == etag.encode()
    assert sandbox.k4_cert("update").status == 0
    assert [(r["status"], r["if_none_match"]) for r in archive_requests(sandbox, wait_for=4)] == [
        (200, ""), (304, etag)]


# ---- names in the URL --------------------------------------------------------------------------

@pytest.mark.parametrize("name, encoded", [
    ("a#b", "a%23b"), ("a?b", "a%3Fb"), ("a b", "a%20b"), ("a/b", "a%2Fb"), ("Az09-_~", "Az09-_~"),
])
def test_name_is_percent_encoded_in_the_url_and_the_cache_file(sandbox, name, encoded):
    cn = install_cert(sandbox, cn=sandbox.settings.name_to_cn(name))
    sandbox.https.put_keyring(keyring("repo"))
    archive = simple_archive(cn, "named")
    sandbox.https.put_cert_archive(f"{name}.update.tar.gz", archive)

    result = sandbox.k4_cert("-n", name, "update")

    assert result.status == 0, result
    uri = sandbox.https.requests(wait_for=1)[0]["uri"]
    assert uri == f"{sandbox.settings.download_path}{encoded}.update.tar.gz"
    assert "named" in sandbox.read_text(CONFIG_CLIENT_CERT)
    assert sandbox.read_bytes(f"{DOWNLOAD_CACHE_DIR}/{encoded}.update.tar.gz") == archive
