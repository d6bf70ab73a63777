"""The sandbox itself: each peer works inside it, resets isolate tests, and the host stays untouched."""

import json
import os
import re
import socket

import pytest

from k4e2e import APT_KEYRING_FILE, DEFAULT_HOSTNAME, HOME, SandboxError, install_legacy_key, key, keyring


def test_test_user_runs_sudo_without_password(sandbox):
    me = sandbox.run(["id", "-un"])
    assert me.stdout.strip() == sandbox.user and me.status == 0
    assert sandbox.run(["id", "-u"]).stdout.strip() != "0"
    result = sandbox.run(["sudo", "-n", "true"])
    assert (result.status, result.stderr) == (0, ""), result
    assert sandbox.run(["sudo", "-n", "id", "-u"]).stdout == "0\n"


def test_hostname_is_set_per_test_and_resolves(sandbox):
    sandbox.set_hostname("runner-42")
    assert sandbox.run(["hostname"]).stdout == "runner-42\n"
    # sudo resolves the host name; an unresolvable one would add a warning to every sudo call.
    result = sandbox.run(["sudo", "-n", "true"])
    assert result.stderr == "", result
    assert socket.gethostname() != "runner-42"


def test_https_answers_200_then_304_for_its_entity_tag(sandbox):
    url = sandbox.settings.download_base_url + "devel-1.update.tar.gz"
    etag = sandbox.https.put_cert_archive("devel-1.update.tar.gz", b"archive bytes")
    first = sandbox.run(["curl", "-sS", "-D", "-", "-o", "/tmp/body", url])
    assert first.status == 0, first
    assert first.stdout.startswith("HTTP/1.1 200 ")
    assert f"ETag: {etag}\r\n" in first.stdout
    assert sandbox.read_bytes("/tmp/body") == b"archive bytes"
    second = sandbox.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-H", f"If-None-Match: {etag}", url])
    assert second.stdout.startswith("HTTP/1.1 304 "), second
    log = sandbox.https.requests(wait_for=2)
    assert [(r["status"], r["if_none_match"]) for r in log] == [(200, ""), (304, etag)]
    assert log[0]["host"] == sandbox.settings.download_host


def test_https_verifies_against_the_test_ca_only(sandbox):
    sandbox.https.put_keyring(b"keyring")
    ok = sandbox.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", sandbox.settings.keyring_url])
    assert ok.stdout == "200", ok
    # Trusting another authority only, the client refuses the server.
    sandbox.write("/tmp/other-ca.crt", sandbox.vault.pki_ca_certificate())
    refused = sandbox.run(["curl", "-sS", "--cacert", "/tmp/other-ca.crt", sandbox.settings.keyring_url])
    assert refused.status == 60, refused


def test_https_special_answers(sandbox):
    https, base = sandbox.https, sandbox.settings.download_base_url

    def get(name, *extra):
        r = sandbox.run(["curl", "-sS", "-o", "/tmp/body", "-w", "%{http_code} %header{etag}", *extra, base + name])
        return r.stdout, sandbox.read_bytes("/tmp/body") if sandbox.exists("/tmp/body") else b""

    assert get("missing.tar.gz")[0].startswith("404")
    https.respond(f"{sandbox.settings.download_path}broken.tar.gz", 500, "database on fire")
    assert get("broken.tar.gz") == ("500 ", b"database on fire")
    https.put_cert_archive("target.tar.gz", b"moved here")
    https.redirect(f"{sandbox.settings.download_path}moved.tar.gz", base + "target.tar.gz")
    assert get("moved.tar.gz", "-L")[1] == b"moved here"
    old = https.etag_of(f"{sandbox.settings.download_path}target.tar.gz")
    new = https.put_cert_archive("target.tar.gz", b"moved here")  # same content, new file
    assert new != old
    assert get("target.tar.gz", "-H", f"If-None-Match: {old}")[0] == f"200 {new}"
    https.serve_with_etag(f"{sandbox.settings.download_path}target.tar.gz", 'W/"weak-1"')
    assert get("target.tar.gz")[0] == '200 W/"weak-1"'
    assert get("target.tar.gz", "-H", 'If-None-Match: W/"weak-1"')[0].startswith("304")
    https.serve_without_etag(f"{sandbox.settings.download_path}target.tar.gz")
    assert get("target.tar.gz", "-H", f"If-None-Match: {new}")[0] == "200 "


def test_scp_copies_from_port_1022(sandbox):
    sandbox.ssh.put_archive("devel-1", b"shared archive")
    host = sandbox.settings.ssh_host
    result = sandbox.run(["scp", "-P", "1022", f"{host}:/srv/service/certs/devel-1.tar.gz", "/tmp/copy"])
    assert result.status == 0, result
    assert sandbox.read_bytes("/tmp/copy") == b"shared archive"
    assert sandbox.stat("/tmp/copy").uid == sandbox.uid
    refused = sandbox.run(["scp", "-P", "1022", f"nobody@{host}:/srv/service/certs/devel-1.tar.gz", "/tmp/x"])
    assert refused.status != 0


def test_apt_key_lists_and_deletes_the_legacy_key(sandbox):
    legacy = key("legacy")
    before = sandbox.run(["apt-key", "list"])
    assert legacy.fingerprint_groups[:24] not in before.stdout
    install_legacy_key(sandbox)
    listed = sandbox.run(["apt-key", "list"])
    assert listed.status == 0, listed
    assert legacy.fingerprint_groups[:24] in listed.stdout
    deleted = sandbox.run(["sudo", "apt-key", "del", legacy.fingerprint])
    assert deleted.status == 0, deleted
    assert legacy.fingerprint_groups[:24] not in sandbox.run(["apt-key", "list"]).stdout


@pytest.mark.parametrize("name, pub_line_end", [
    ("repo", "[expires: 2099-12-31]"),
    ("repo-expired", "[expired: 2021-01-09]"),
    ("repo-noexpiry", "[SC]"),
    ("other", "[expires: 2099-12-31]"),
    ("legacy", "[SC]"),
])
def test_fixture_keys_as_gpg_lists_them(sandbox, name, pub_line_end):
    fixture = key(name)
    sandbox.write(APT_KEYRING_FILE, fixture.data)
    listing = sandbox.run(["gpg", "--keyring", APT_KEYRING_FILE, "-k"])
    assert listing.status == 0, listing
    pub = [line for line in listing.stdout.splitlines() if line.startswith("pub")]
    assert len(pub) == 1 and pub[0].endswith(pub_line_end), listing
    assert fixture.fingerprint in [line.strip() for line in listing.stdout.splitlines() if line.startswith(" ")]
    assert (fixture.expiry or "") in pub[0]


def test_fixture_keyring_with_two_keys(sandbox):
    sandbox.write(APT_KEYRING_FILE, keyring("repo", "legacy"))
    listing = sandbox.run(["gpg", "--keyring", APT_KEYRING_FILE, "-k"]).stdout
    assert key("repo").fingerprint in listing and key("legacy").fingerprint in listing


def _vault_login(sandbox):
    token = sandbox.run(["vault", "write", "-field=token", "auth/gitlab-jwt/login",
                         f"role={sandbox.vault.login_role}", "jwt=-"], input=sandbox.vault.ci_job_jwt)
    assert token.status == 0, token
    login = sandbox.run(["vault", "login", "-no-print", "-"], input=token.stdout.strip())
    assert login.status == 0 and login.stdout == "", login


def test_vault_standin_issues_a_certificate_that_openssl_verifies(sandbox):
    cn = f"{DEFAULT_HOSTNAME}.{sandbox.settings.domain}"
    _vault_login(sandbox)
    issued = sandbox.run(["vault", "write", "-format=json", f"pki/issue/{sandbox.vault.pki_role}",
                          f"common_name={cn}"])
    assert issued.status == 0, issued
    data = json.loads(issued.stdout)["data"]
    assert sorted(data) == sorted(["expiration", "issuing_ca", "certificate", "ca_chain", "serial_number",
                                   "private_key", "private_key_type"])
    assert isinstance(data["expiration"], int) and data["ca_chain"] == [data["issuing_ca"]]
    assert re.fullmatch(r"[0-9a-f]{2}(:[0-9a-f]{2})+", data["serial_number"])
    sandbox.write("/tmp/pki-ca.crt", sandbox.vault.pki_ca_certificate())
    sandbox.write("/tmp/issued.crt", data["certificate"] + "\n")
    sandbox.write("/tmp/issued.key", data["private_key"] + "\n")
    verified = sandbox.run(["openssl", "verify", "-CAfile", "/tmp/pki-ca.crt", "/tmp/issued.crt"])
    assert verified.stdout == "/tmp/issued.crt: OK\n", verified
    subject = sandbox.run(["openssl", "x509", "-in", "/tmp/issued.crt", "-noout", "-subject", "-nameopt", "RFC2253"])
    assert subject.stdout == f"subject=CN={cn}\n"
    cert_key = sandbox.run(["openssl", "x509", "-in", "/tmp/issued.crt", "-noout", "-pubkey"]).stdout
    own_key = sandbox.run(["openssl", "pkey", "-in", "/tmp/issued.key", "-pubout"]).stdout
    assert cert_key == own_key
    calls = sandbox.vault.calls()
    assert [c["argv"][:2] for c in calls] == [["write", "-field=token"], ["login", "-no-print"],
                                              ["write", "-format=json"]]
    assert calls[0]["stdin"] == sandbox.vault.ci_job_jwt


def test_vault_standin_refusals(sandbox):
    vault = sandbox.vault
    issue = ["vault", "write", "-format=json", f"pki/issue/{vault.pki_role}",
             f"common_name=x.{sandbox.settings.domain}"]
    assert sandbox.run(issue).status == 2  # no login yet
    wrong_role = sandbox.run(["vault", "write", "-field=token", "auth/gitlab-jwt-v2/login", "role=nope", "jwt=-"],
                             input=vault.vault_jwt)
    assert wrong_role.status == 2 and "could not be found" in wrong_role.stderr
    wrong_jwt = sandbox.run(["vault", "write", "-field=token", "auth/gitlab-jwt-v2/login",
                             f"role={vault.login_role}", "jwt=-"], input="forged")
    assert wrong_jwt.status == 2
    _vault_login(sandbox)
    vault.configure(malformed="extra-member")
    assert "extra_member" in json.loads(sandbox.run(issue).stdout)["data"]
    vault.configure(fail={"issue": {"status": 2, "stderr": "Code: 500. Errors: * internal error"}})
    failed = sandbox.run(issue)
    assert (failed.status, failed.stdout) == (2, "") and "internal error" in failed.stderr


def test_reset_restores_every_changed_tree(sandbox):
    for path in ("/etc/ssl/korvanth/config_client.crt", "/usr/share/keyrings/deb-k4w-keyring.gpg",
                 "/var/cache/k4-cert/x", "/tmp/x", "/srv/service/certs/x.tar.gz", f"{HOME}/x"):
        sandbox.write(path, "changed")
    sandbox.append("/etc/passwd", "intruder:x:0:0::/:/bin/sh\n")
    sandbox.remove("/etc/apt/sources.list.d")
    sandbox.set_hostname("changed-host")
    sandbox.vault.configure(pki_role="other")
    sandbox.https.respond("/certs/x", 500)
    sandbox.reset()
    for path in ("/etc/ssl/korvanth/config_client.crt", "/usr/share/keyrings/deb-k4w-keyring.gpg",
                 "/var/cache/k4-cert", "/tmp/x", "/srv/service/certs/x.tar.gz", f"{HOME}/x"):
        assert not sandbox.exists(path), path
    assert "intruder" not in sandbox.read_text("/etc/passwd")
    assert sandbox.exists("/etc/apt/sources.list.d") == os.path.lexists("/etc/apt/sources.list.d")
    assert sandbox.run(["hostname"]).stdout.strip() != "changed-host"
    assert sandbox.https.requests() == []
    assert sandbox.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                        sandbox.settings.download_base_url + "x"]).stdout == "404"
    assert sandbox.vault.calls() == []


def test_host_is_untouched(sandbox):
    sandbox.write("/etc/k4-e2e-probe", "inside")
    sandbox.write("/tmp/k4-e2e-probe", "inside")
    sandbox.set_hostname("probe-host")
    assert not os.path.lexists("/etc/k4-e2e-probe") and not os.path.lexists("/tmp/k4-e2e-probe")
    with open("/etc/passwd") as f:
        assert f"\n{sandbox.user}:" not in "\n" + f.read()
    assert socket.gethostname() != "probe-host"
    for ns in ("mnt", "net", "uts", "pid"):
        assert os.readlink(f"/proc/{sandbox.init_pid}/ns/{ns}") != os.readlink(f"/proc/self/ns/{ns}"), ns


def test_host_file_systems_are_read_only_even_for_sudo(sandbox):
    assert sandbox.readonly_failures == []
    for path in ("/usr/local/k4-e2e-probe", "/var/lib/k4-e2e-probe", "/k4-e2e-probe"):
        result = sandbox.run(["sudo", "-n", "touch", path])
        assert result.status != 0 and "Read-only file system" in result.stderr, result
        assert not os.path.lexists(path)
    assert sandbox.run(["sudo", "-n", "touch", "/etc/k4-e2e-probe", "/tmp/k4-e2e-probe"]).status == 0


def test_file_helpers_refuse_paths_that_resolve_outside_the_sandbox(sandbox):
    sandbox.symlink("/usr/share/doc", "/etc/k4-e2e-escape")
    for attempt in (lambda: sandbox.write("/etc/k4-e2e-escape/probe", "x"),
                    lambda: sandbox.mkdir("/etc/k4-e2e-escape/probe"),
                    lambda: sandbox.chmod("/etc/k4-e2e-escape", 0o700),
                    lambda: sandbox.write("/usr/bin/k4-e2e-probe", "x")):
        with pytest.raises(SandboxError, match="outside the sandbox"):
            attempt()
    assert not os.path.lexists("/usr/share/doc/probe") and not os.path.lexists("/usr/bin/k4-e2e-probe")
