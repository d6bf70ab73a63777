"""Helpers of the k4-cert end-to-end tests.

Tests get a running, freshly reset `Sandbox` from the `sandbox` fixture (conftest.py) and use:

- `sandbox.k4_cert(*args, env=..., variant=..., umask=...)` -> `Result` (status, stdout, stderr): the
  installed binary, run as the unprivileged test user; `sandbox.run(argv)` for other programs as that
  user and `sandbox.run_root(argv)` for arranging things as root.
- files inside the sandbox: `write`, `append`, `read_text`, `read_bytes`, `stat`, `mode`, `exists`,
  `is_file`, `readlink`, `listdir`, `mkdir`, `symlink`, `remove`, `chmod`; `mount_tmpfs(path, size)`
  and `fill_up(path)` for a full file system; `set_hostname(name)`, `deny_sudo()`;
  `Result.plain_stdout`/`plain_stderr` drop colour sequences (`strip_colors`).
- peers: `sandbox.https` (nginx: `put`, `put_cert_archive`, `put_keyring`, `respond`, `redirect`,
  `serve_with_etag` (a tag as text or bytes), `serve_without_etag`, `not_modified`, `throttle`, `serve_coded`, `requests`),
  `sandbox.ssh` (sshd: `put_archive`),
  `sandbox.vault` (the `vault` stand-in: `configure`, `calls`, `login_env`, `is_logged_in`).
- `install_cert`, `install_legacy_key`, `leftover_temporaries` below; `CertArchive` (archives.py),
  `cert_dump` (certdump.py), the gpg fixture keys `key`/`keyring` (gpgkeys.py); `sandbox.settings` for every host and name of
  the build (never hard-code them).
"""

from .archives import INCOMING_MARKER, TEMPLATE_MARKER, CertArchive
from .certdump import cert_dump, cert_time
from .gpgkeys import LEGACY_FINGERPRINT, REPO_FINGERPRINT, FixtureKey, key, keyring
from .sandbox import (DEFAULT_HOSTNAME, HOME, USER, Result, Sandbox, SandboxError, SandboxUnavailable, StatResult,
                      strip_colors)
from .settings import Settings

__all__ = [
    "APT_CLIENT_CERT", "APT_KEYRING_FILE", "CONFIG_CLIENT_CERT", "DEFAULT_HOSTNAME", "DOWNLOAD_CACHE_DIR", "HOME",
    "INCOMING_MARKER", "LEGACY_FINGERPRINT", "REPO_FINGERPRINT", "TEMPLATE_MARKER", "USER", "CertArchive",
    "FixtureKey", "Result", "Sandbox", "SandboxError", "SandboxUnavailable", "Settings", "StatResult", "cert_dump",
    "cert_time", "install_cert", "install_legacy_key", "key", "keyring", "leftover_temporaries",
    "require_fixture_fingerprints",
    "strip_colors",
]

CONFIG_CLIENT_CERT = "/etc/ssl/korvanth/config_client.crt"
APT_CLIENT_CERT = "/etc/apt/k4_apt_client.crt"
APT_KEYRING_FILE = "/usr/share/keyrings/deb-k4w-keyring.gpg"
DOWNLOAD_CACHE_DIR = "/var/cache/k4-cert"


def install_cert(sandbox: Sandbox, path=CONFIG_CLIENT_CERT, cn=None, mode=0o644, **dump_args) -> str:
    """Writes a certificate text dump (root-owned, `mode`) at `path` in the sandbox, as an installed
    certificate; `cn` defaults to the common name of "devel-1.devel"; further arguments go to
    `cert_dump`. Returns the common name."""
    cn = cn if cn is not None else sandbox.settings.name_to_cn("devel-1.devel")
    sandbox.write(path, cert_dump(cn, **dump_args), mode=mode)
    return cn


def install_legacy_key(sandbox: Sandbox):
    """Puts the legacy repository key into the package tool's old keyring "/etc/apt/trusted.gpg",
    so that `apt-key list` shows it."""
    sandbox.write("/etc/apt/trusted.gpg", key("legacy").data, mode=0o644)


def leftover_temporaries(sandbox: Sandbox) -> list:
    """Names in "/tmp" of the sandbox that the tool's temporary files and directories would have
    ("k4-cert-..."); empty once a run cleaned up after itself."""
    return [name for name in sandbox.listdir("/tmp") if name.startswith("k4-cert-")]


def require_fixture_fingerprints(sandbox: Sandbox):
    """Skips the test unless the build under test was configured with the fixture keys' fingerprints
    (K4_CERT_LEGACY_KEY_FINGERPRINT, K4_CERT_REPO_KEY_FINGERPRINT)."""
    import pytest

    s = sandbox.settings
    if (s.legacy_key_fingerprint, s.repo_key_fingerprint) != (LEGACY_FINGERPRINT, REPO_FINGERPRINT):
        pytest.skip("the build is not configured with the fixture keys' fingerprints "
                    "(-DK4_CERT_LEGACY_KEY_FINGERPRINT=$(cat tests/e2e/fixtures/legacy-key.fpr) "
                    "-DK4_CERT_REPO_KEY_FINGERPRINT=$(cat tests/e2e/fixtures/repo-key.fpr))")
