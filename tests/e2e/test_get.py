"""`k4-cert get`: the shared archive over SCP, and a certificate issued by the secrets manager merged
into the template archive, with and without the CI job-token login."""

import re

import pytest

from k4e2e import CONFIG_CLIENT_CERT, DOWNLOAD_CACHE_DIR, CertArchive, cert_dump, keyring, leftover_temporaries
from k4e2e.vault_standin import STATE_DIR

TEMPLATE_ARCHIVE = "devel-1.template.tar.gz"
CRT = "/etc/ssl/korvanth/client.crt"
KEY = "/etc/ssl/korvanth/client.key"


def shared_archive(sandbox, marker="shared"):
    cn = sandbox.settings.name_to_cn("devel-1.devel")
    return (CertArchive()
            .file("etc/ssl/korvanth/config_client.crt", cert_dump(cn, extra_lines=[marker]))
            .template("etc/ssl/korvanth/client.key", "# no certificate for shared archives\n")
            .build())


def template_archive():
    # "client.crt.crt" is a template of type "crt" that becomes "client.crt".
    return (CertArchive()
            .directory("etc/ssl/korvanth")
            .template("etc/ssl/korvanth/client.crt.crt", "")
            .template("etc/ssl/korvanth/client.key.key", "# issued key\n")
            .template("etc/ssl/korvanth/client.pem", "unknown type\n")
            .file("etc/ssl/korvanth/README", "plain\n")
            .build())


def serve_templates(sandbox):
    sandbox.https.put_keyring(keyring("repo"))
    return sandbox.https.put_cert_archive(TEMPLATE_ARCHIVE, template_archive())


def template_requests(sandbox, wait_for=0):
    return [r for r in sandbox.https.requests(wait_for=wait_for) if r["uri"].endswith(TEMPLATE_ARCHIVE)]


def subject_of(sandbox, path):
    return sandbox.run(["openssl", "x509", "-noout", "-subject", "-in", path], check=True).stdout.strip()


def call_kinds(calls):
    """The kind of each call of the client: "token", "login" or "issue"."""
    return ["login" if c["argv"][0] == "login" else "token" if "-field=token" in c["argv"] else "issue"
            for c in calls]


def assert_nothing_fetched_or_installed(sandbox):
    assert sandbox.https.requests() == []
    assert not sandbox.exists(DOWNLOAD_CACHE_DIR)
    assert not sandbox.exists(CRT) and not sandbox.exists(KEY)
    assert not sandbox.exists("/etc/ssl/korvanth/README")
    assert leftover_temporaries(sandbox) == []


# ---- SSH ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("user_args", [[], ["-u", "k4test"]])
def test_ssh_copies_the_shared_archive_and_installs_it(sandbox, user_args):
    sandbox.ssh.put_archive("devel-1", shared_archive(sandbox))
    sandbox.https.put_keyring(keyring("repo"))

    result = sandbox.k4_cert("-n", "devel-1.devel", *user_args, "get", "-m", "SSH")

    assert result.status == 0, result
    assert "shared" in sandbox.read_text(CONFIG_CLIENT_CERT)
    assert not sandbox.exists("/etc/ssl/korvanth/client")
    assert "Don't know how to instantiate /etc/ssl/korvanth/client as key!" in result.plain_stderr
    assert "Updating GPG key:" in result.plain_stdout
    assert leftover_temporaries(sandbox) == []


@pytest.mark.parametrize("user_args, served", [([], False), (["-u", "nobody"], True)])
def test_ssh_failure_installs_nothing(sandbox, user_args, served):
    if served:
        sandbox.ssh.put_archive("devel-1", shared_archive(sandbox))
    sandbox.https.put_keyring(keyring("repo"))

    result = sandbox.k4_cert("-n", "devel-1.devel", *user_args, "get", "-m", "SSH")

    assert result.status == 1, result
    assert not sandbox.exists(CONFIG_CLIENT_CERT)
    assert sandbox.https.requests() == []
    assert leftover_temporaries(sandbox) == []


# ---- secrets manager ---------------------------------------------------------------------------

def test_gitlab_issues_a_certificate_for_the_host_and_fills_the_templates(sandbox):
    sandbox.set_hostname("runner-7")
    serve_templates(sandbox)
    env = sandbox.vault.login_env("CI_JOB_JWT")

    # Without -m the method is "gitlab", because a CI job token is set.
    result = sandbox.k4_cert("-d", "-n", "devel-1.devel", "get", env=env)

    assert result.status == 0, result
    calls = sandbox.vault.calls()
    assert [c["argv"] for c in calls] == [
        ["write", "-field=token", "auth/gitlab-jwt/login", f"role={sandbox.vault.login_role}", "jwt=-"],
        ["login", "-no-print", "-"],
        ["write", "-format=json", f"pki/issue/{sandbox.vault.pki_role}",
         f"common_name=runner-7.{sandbox.settings.domain}"],
    ]
    assert calls[0]["stdin"] == sandbox.vault.ci_job_jwt
    assert calls[1]["stdin"].strip() == calls[1]["stdin"] != ""

    issued = sandbox.read_text(CRT)
    assert issued.endswith("-----END CERTIFICATE-----\n") and not issued.endswith("\n\n")
    assert subject_of(sandbox, CRT) == f"subject=CN = runner-7.{sandbox.settings.domain}"
    key = sandbox.read_text(KEY)
    assert key.startswith("# issued key\n-----BEGIN PRIVATE KEY-----")
    assert not sandbox.exists("/etc/ssl/korvanth/client")  # the pem template is removed
    assert "Don't know how to instantiate /etc/ssl/korvanth/client as pem!" in result.plain_stderr
    assert sandbox.read_text("/etc/ssl/korvanth/README") == "plain\n"

    # Neither the job token nor the private key shows on a command line or in the output.
    secrets = [sandbox.vault.ci_job_jwt, key.splitlines()[2]]
    for secret in secrets:
        assert all(secret not in " ".join(c["argv"]) for c in calls)
        assert secret not in result.stdout and secret not in result.stderr
    assert leftover_temporaries(sandbox) == []


@pytest.mark.parametrize("tokens, login_path, used", [
    ({"CI_JOB_JWT": "ci"}, "auth/gitlab-jwt/login", "ci"),
    ({"VAULT_JWT": "v2"}, "auth/gitlab-jwt-v2/login", "v2"),
    ({"VAULT_JWT": "v2", "CI_JOB_JWT": "ci"}, "auth/gitlab-jwt-v2/login", "v2"),
    ({"VAULT_JWT": "", "CI_JOB_JWT": "ci"}, "auth/gitlab-jwt/login", "ci"),  # empty counts as unset
])
def test_gitlab_login_path_and_token_follow_the_job_token_variables(sandbox, tokens, login_path, used):
    serve_templates(sandbox)
    jwts = {"ci": sandbox.vault.ci_job_jwt, "v2": sandbox.vault.vault_jwt, "": ""}
    env = {**sandbox.vault.login_env("CI_JOB_JWT"), "CI_JOB_JWT": None,
           **{name: jwts[which] for name, which in tokens.items()}}

    result = sandbox.k4_cert("-d", "-n", "devel-1.devel", "get", "-m", "gitlab", env=env)

    assert result.status == 0, result
    calls = sandbox.vault.calls()
    assert [c["argv"] for c in calls[:2]] == [
        ["write", "-field=token", login_path, f"role={sandbox.vault.login_role}", "jwt=-"],
        ["login", "-no-print", "-"],
    ]
    assert calls[0]["stdin"] == jwts[used]
    # The job tokens and the client token travel on standard input only, and the debug output shows none.
    client_token = calls[1]["stdin"].strip()
    for secret in (sandbox.vault.ci_job_jwt, sandbox.vault.vault_jwt, client_token):
        assert all(secret not in arg for c in calls for arg in c["argv"])
        assert secret not in result.stdout and secret not in result.stderr
    assert sandbox.is_file(CRT)


@pytest.mark.parametrize("env_change, config, stderr_line, vault_calls", [
    ({"VAULT_ROLE": None}, {}, "k4-cert: error: VAULT_ROLE not set!", []),
    ({"VAULT_ROLE": "", "CI_JOB_JWT": None}, {}, "k4-cert: error: VAULT_ROLE not set!", []),
    ({"CI_JOB_JWT": None}, {}, "k4-cert: error: Neither VAULT_JWT nor CI_JOB_JWT are set!", []),
    ({"CI_JOB_JWT": "", "VAULT_JWT": ""}, {}, "k4-cert: error: Neither VAULT_JWT nor CI_JOB_JWT are set!", []),
    ({"VAULT_CERT_ROLE": None, "VAULT_CERT_DOMAIN": None}, {}, "k4-cert: error: VAULT_CERT_ROLE not set",
     ["token", "login"]),
    ({"VAULT_CERT_DOMAIN": ""}, {}, "k4-cert: error: VAULT_CERT_DOMAIN not set", ["token", "login"]),
    ({}, {"fail": {"token": {"status": 2}}}, "Error: injected failure of the token request", ["token"]),
    ({}, {"fail": {"login": {"status": 2}}}, "Error: injected failure of the login request", ["token", "login"]),
    ({}, {"fail": {"issue": {"status": 2}}}, "Error: injected failure of the issue request",
     ["token", "login", "issue"]),
])
def test_secrets_manager_failures_end_before_the_download(sandbox, env_change, config, stderr_line, vault_calls):
    serve_templates(sandbox)
    if config:
        sandbox.vault.configure(**config)
    env = {**sandbox.vault.login_env("CI_JOB_JWT"), **env_change}

    result = sandbox.k4_cert("-n", "devel-1.devel", "get", "-m", "gitlab", env=env)

    assert result.status == 1, result
    assert stderr_line in result.plain_stderr.splitlines(), result
    assert call_kinds(sandbox.vault.calls()) == vault_calls
    assert_nothing_fetched_or_installed(sandbox)


@pytest.mark.parametrize("malformed, named", [
    ("not-json", "not JSON"),
    ("no-data", '"data"'),
    ("data-not-object", '"data"'),
    ("missing-member", "serial_number"),
    ("extra-member", "extra_member"),
    ({"expiration": "1767225600"}, "expiration"),
    ({"expiration": 1767225600.5}, "expiration"),
    ({"ca_chain": "-----BEGIN CERTIFICATE-----"}, "ca_chain"),
    ({"ca_chain": ["-----BEGIN CERTIFICATE-----", 7]}, "ca_chain"),
    ({"private_key": None}, "private_key"),
])
def test_malformed_issue_answer_is_reported_and_installs_nothing(sandbox, malformed, named):
    serve_templates(sandbox)
    sandbox.vault.configure(malformed=malformed)

    result = sandbox.k4_cert("-n", "devel-1.devel", "get", "-m", "gitlab", env=sandbox.vault.login_env())

    assert result.status == 1, result
    assert call_kinds(sandbox.vault.calls()) == ["token", "login", "issue"]
    errors = [line for line in result.plain_stderr.splitlines() if line.startswith("k4-cert: error: ")]
    assert len(errors) == 1 and named in errors[0], result
    # A message for users: no C++ names of the parser's failure kinds, and no part of the answer's key.
    assert not re.search(r"::|nlohmann|exception|type_error|parse_error", result.stderr), result
    key_line = sandbox.read_text(f"{STATE_DIR}/issued-rsa.key").splitlines()[1]
    assert key_line not in result.stdout and key_line not in result.stderr
    assert_nothing_fetched_or_installed(sandbox)


def test_vault_authorized_needs_an_existing_login(sandbox):
    serve_templates(sandbox)
    env = sandbox.vault.login_env("CI_JOB_JWT")
    refused = sandbox.k4_cert("-n", "devel-1.devel", "get", "-m", "vault_authorized", env=env)
    assert refused.status == 1, refused
    assert [c["argv"][0] for c in sandbox.vault.calls()] == ["write"]
    assert template_requests(sandbox) == []

    assert sandbox.k4_cert("-n", "devel-1.devel", "get", "-m", "gitlab", env=env).status == 0
    again = sandbox.k4_cert("-n", "devel-1.devel", "get", "-m", "vault_authorized", env=env)
    assert again.status == 0, again
    assert [c["argv"][0] for c in sandbox.vault.calls()][-1:] == ["write"]


def test_unchanged_template_archive_is_installed_again_with_a_new_certificate(sandbox):
    etag = serve_templates(sandbox)
    env = sandbox.vault.login_env("CI_JOB_JWT")
    assert sandbox.k4_cert("-n", "devel-1.devel", "get", env=env).status == 0
    first = sandbox.read_text(CRT)

    result = sandbox.k4_cert("-n", "devel-1.devel", "get", env=env)

    assert result.status == 0, result
    assert sandbox.read_text(CRT) != first
    assert [(r["status"], r["if_none_match"]) for r in template_requests(sandbox, wait_for=4)] == [
        (200, ""), (304, etag)]
    assert sandbox.is_file(f"{DOWNLOAD_CACHE_DIR}/{TEMPLATE_ARCHIVE}")


def test_template_archive_url_percent_encodes_the_name(sandbox):
    sandbox.https.put_keyring(keyring("repo"))
    sandbox.https.put_cert_archive("a#b.template.tar.gz", template_archive())

    result = sandbox.k4_cert("-n", "a#b.devel", "get", env=sandbox.vault.login_env("CI_JOB_JWT"))

    assert result.status == 0, result
    assert sandbox.https.requests(wait_for=1)[0]["uri"] == f"{sandbox.settings.download_path}a%23b.template.tar.gz"
    assert sandbox.is_file(CRT)
    assert sandbox.is_file(f"{DOWNLOAD_CACHE_DIR}/a%23b.template.tar.gz")
