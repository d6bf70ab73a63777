"""The committed OpenPGP test keys (fixtures/, made by fixtures/make-gpg-fixtures.sh).

| name              | fingerprint          | expiry                                    |
|-------------------|----------------------|-------------------------------------------|
| legacy            | legacy-key.fpr       | none (the old key that `apt-key` lists)   |
| repo              | repo-key.fpr         | 2099-12-31 (the current repository key)   |
| repo-expired      | repo-key.fpr as well | expired 2021-01-09                        |
| repo-noexpiry     | repo-key.fpr as well | none                                      |
| other             | other-key.fpr        | 2099-12-31 (an unrelated key)             |

The three repo variants are one primary key with different self-signatures, so they share the
fingerprint. A keyring file is the binary export; several keys in one keyring are their exports
concatenated (`keyring("repo", "legacy")`).
"""

import pathlib
from dataclasses import dataclass

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"

_FILES = {
    "legacy": ("legacy-key.gpg", "legacy-key.fpr"),
    "repo": ("repo-key.gpg", "repo-key.fpr"),
    "repo-expired": ("repo-key-expired.gpg", "repo-key.fpr"),
    "repo-noexpiry": ("repo-key-noexpiry.gpg", "repo-key.fpr"),
    "other": ("other-key.gpg", "other-key.fpr"),
}
EXPIRY = {"legacy": None, "repo": "2099-12-31", "repo-expired": "2021-01-09", "repo-noexpiry": None,
          "other": "2099-12-31"}


@dataclass(frozen=True)
class FixtureKey:
    """One fixture key: `name`, `fingerprint` (40 upper-case hex digits), `expiry` ("YYYY-MM-DD" or
    None), `data` (the binary export)."""

    name: str
    fingerprint: str
    expiry: str | None
    data: bytes

    @property
    def fingerprint_groups(self) -> str:
        """The fingerprint in ten groups of four, separated by single blanks."""
        return " ".join(self.fingerprint[i:i + 4] for i in range(0, 40, 4))


def key(name) -> FixtureKey:
    """The fixture key of that name (see the table above)."""
    data_file, fpr_file = _FILES[name]
    fingerprint = (FIXTURES / fpr_file).read_text().strip()
    return FixtureKey(name, fingerprint, EXPIRY[name], (FIXTURES / data_file).read_bytes())


def keyring(*names) -> bytes:
    """A binary keyring holding the named keys (variants of the repo key must not be combined)."""
    return b"".join(key(n).data for n in names)


LEGACY_FINGERPRINT = key("legacy").fingerprint
REPO_FINGERPRINT = key("repo").fingerprint
