"""Control of the `vault` stand-in (see vault_standin.py) from the tests."""

import json

from .vault_standin import CALLS, CONFIG, STATE_DIR, TOKENS

DEFAULT_CONFIG = {
    "login_role": "k4-ci-login",
    "jwts": ["ci-job-jwt-e2e", "vault-jwt-e2e"],
    "pki_role": "k4-client",
    "ttl_days": 30,
    "key_type": "rsa",
    "fail": {},
    "malformed": None,
    "delay_seconds": 0,
}


class VaultStandin:
    """The stand-in client on the test user's PATH. Defaults after each reset: login role
    `DEFAULT_CONFIG["login_role"]`, accepted job tokens `DEFAULT_CONFIG["jwts"]`, PKI role
    `DEFAULT_CONFIG["pki_role"]`, no injected failure."""

    login_role = DEFAULT_CONFIG["login_role"]
    ci_job_jwt, vault_jwt = DEFAULT_CONFIG["jwts"]
    pki_role = DEFAULT_CONFIG["pki_role"]

    def __init__(self, sandbox):
        self.sb = sandbox

    def prepare(self, home):
        sb = self.sb
        sb.mkdir(STATE_DIR, mode=0o755, owner=sb.user)
        sb.write(f"{STATE_DIR}/openssl.cnf", sb.read_bytes("/run/k4-e2e/ca/openssl.cnf"))
        sb.write(f"{STATE_DIR}/pki-ca.crt", sb.read_bytes("/run/k4-e2e/ca/pki-ca.crt"))
        # The stand-in runs as the test user and signs with this key: readable by it (test CA only).
        sb.write(f"{STATE_DIR}/pki-ca.key", sb.read_bytes("/run/k4-e2e/ca/pki-ca.key"), mode=0o644)
        from .sandbox import HERE

        sb.write(f"{home}/bin/vault", (HERE / "vault_standin.py").read_bytes(), mode=0o755)

    def reset(self):
        self.configure()
        self.sb.remove(CALLS)
        self.sb.remove(TOKENS)

    def configure(self, **changes):
        """Sets the stand-in's behaviour, starting from the defaults each time. Keys:
        login_role (text), jwts (accepted job tokens), login_paths (accepted token-request paths),
        pki_role (text), ttl_days (int), key_type ("rsa" or "ec"), token_output (format of the
        token request's output, "{token}\\n" by default), fail ({"token"|"login"|"issue":
        {"status": int, "stderr": text}}), malformed (None, "not-json", "no-data", "data-not-object",
        "missing-member", "extra-member", "wrong-type", or a dict of members that replace those of
        "data", e.g. {"ca_chain": "PEM"}), delay_seconds (a pause before the issue request answers)."""
        unknown = set(changes) - set(DEFAULT_CONFIG) - {"login_paths", "token_output"}
        if unknown:
            raise ValueError(f"unknown stand-in settings: {sorted(unknown)}")
        self.sb.write(CONFIG, json.dumps({**DEFAULT_CONFIG, **changes}))

    def calls(self) -> list:
        """The stand-in's calls since the reset, oldest first: dicts with argv, stdin (None when not
        read), status, uid, env."""
        try:
            text = self.sb.read_text(CALLS)
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line]

    def is_logged_in(self) -> bool:
        """Whether the test user holds a login ("~/.vault-token")."""
        return self.sb.exists(f"{self.sb.home}/.vault-token")

    def pki_ca_certificate(self) -> str:
        """PEM of the PKI test CA that signs the issued certificates."""
        return self.sb.read_text(f"{STATE_DIR}/pki-ca.crt")

    def login_env(self, which="CI_JOB_JWT") -> dict:
        """Environment for a `get` through the "gitlab" method: the login role, the PKI role and domain,
        and an accepted job token in `which` ("CI_JOB_JWT" or "VAULT_JWT")."""
        token = self.ci_job_jwt if which == "CI_JOB_JWT" else self.vault_jwt
        return {"VAULT_ROLE": self.login_role, "VAULT_CERT_ROLE": self.pki_role,
                "VAULT_CERT_DOMAIN": self.sb.settings.domain, which: token}
