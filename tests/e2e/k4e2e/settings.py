"""The organisation's settings of the build under test, as the end-to-end tests see them."""

import os
import pathlib
import re
from dataclasses import dataclass
from urllib.parse import urlsplit

_KEYS = {
    "download_base_url": "K4_CERT_DOWNLOAD_BASE_URL",
    "ssh_host": "K4_CERT_SSH_HOST",
    "domain": "K4_CERT_DOMAIN",
    "apt_host": "K4_CERT_APT_HOST",
    "apt_former_host_1": "K4_CERT_APT_FORMER_HOST_1",
    "apt_former_host_2": "K4_CERT_APT_FORMER_HOST_2",
    "registry_host": "K4_CERT_REGISTRY_HOST",
    "legacy_key_fingerprint": "K4_CERT_LEGACY_KEY_FINGERPRINT",
    "repo_key_fingerprint": "K4_CERT_REPO_KEY_FINGERPRINT",
}


@dataclass(frozen=True)
class Settings:
    """The K4_CERT_* cache values of the build whose binary is tested."""

    download_base_url: str
    ssh_host: str
    domain: str
    apt_host: str
    apt_former_host_1: str
    apt_former_host_2: str
    registry_host: str
    legacy_key_fingerprint: str
    repo_key_fingerprint: str

    @property
    def download_host(self) -> str:
        """Host of the certificate download server (from K4_CERT_DOWNLOAD_BASE_URL)."""
        return urlsplit(self.download_base_url).hostname

    @property
    def download_path(self) -> str:
        """URL path of the certificate base URL, e.g. "/certs/"."""
        return urlsplit(self.download_base_url).path

    @property
    def cert_suffix(self) -> str:
        """"." and the certificate domain: a name followed by it is a common name."""
        return "." + self.domain

    @property
    def keyring_url(self) -> str:
        """URL of the repository keyring that the tool downloads."""
        return f"https://{self.apt_host}/deb-k4w-keyring.gpg"

    @property
    def apt_hosts(self) -> tuple:
        """The repository's current host name, then its two former ones."""
        return (self.apt_host, self.apt_former_host_1, self.apt_former_host_2)

    @property
    def sandbox_hosts(self) -> tuple:
        """Every host name that the sandbox maps to 127.0.0.1 and its HTTPS certificate names."""
        names = [self.download_host, self.ssh_host, *self.apt_hosts, self.registry_host]
        return tuple(dict.fromkeys(names))

    def name_to_cn(self, name: str) -> str:
        """The common name of a certificate name."""
        return name + self.cert_suffix

    @classmethod
    def load(cls, binary: str | None = None) -> "Settings":
        """From the environment (CTest passes every value), else from the CMakeCache.txt of the build
        named by K4_CERT_BUILD_DIR or of the build that `binary` was installed from
        (<build>/stage/bin/k4-cert). Raises LookupError when a value is found nowhere."""
        values = {field: os.environ.get(var) for field, var in _KEYS.items()}
        if any(v is None for v in values.values()):
            cache = _find_cache(binary)
            if cache is not None:
                cached = _read_cache(cache)
                for field, var in _KEYS.items():
                    if values[field] is None:
                        values[field] = cached.get(var)
        missing = [_KEYS[f] for f, v in values.items() if v is None]
        if missing:
            raise LookupError("settings of the build under test not found: " + ", ".join(missing))
        return cls(**values)


def _find_cache(binary):
    candidates = []
    if os.environ.get("K4_CERT_BUILD_DIR"):
        candidates.append(pathlib.Path(os.environ["K4_CERT_BUILD_DIR"]) / "CMakeCache.txt")
    if binary:
        candidates.append(pathlib.Path(binary).resolve().parents[2] / "CMakeCache.txt")
    return next((c for c in candidates if c.is_file()), None)


def _read_cache(path):
    values = {}
    for line in path.read_text().splitlines():
        m = re.match(r"^(K4_CERT_[A-Z0-9_]+):[A-Z]+=(.*)$", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values
