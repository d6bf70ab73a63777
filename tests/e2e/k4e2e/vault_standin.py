#!/usr/bin/python3
"""Stand-in for the secrets manager's command-line client `vault`, installed as "~/bin/vault" of the
sandbox's test user. It speaks the three requests that k4-cert makes:

    vault write -field=token auth/gitlab-jwt[-v2]/login role=<role> jwt=<value>
        The token request. A value "-" is read from standard input, "@<file>" from a file, as the real
        client does. Accepts the configured login role and job tokens; prints a new client token.
    vault login -no-print -
        Reads a client token on standard input; a token that the token request issued is remembered
        in "~/.vault-token" and authorises later requests.
    vault write -format=json pki/issue/<role> common_name=<cn>
        Refused without a login. Otherwise issues a real certificate for <cn> with openssl, signed by
        the sandbox's PKI test CA, and prints the answer whose "data" has the seven members. Every
        certificate of a key type carries the same private key, made on first use.

Every call is appended to "calls.jsonl" in the state directory (arguments, standard input when read,
environment). "config.json" there chooses roles, tokens, failures and malformed answers (see
`VaultStandin.configure`).
"""

import calendar
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import uuid

STATE_DIR = "/run/k4-e2e/vault"
CONFIG = f"{STATE_DIR}/config.json"
CALLS = f"{STATE_DIR}/calls.jsonl"
TOKENS = f"{STATE_DIR}/tokens"
LOGIN_PATHS = ("auth/gitlab-jwt/login", "auth/gitlab-jwt-v2/login")
MEMBERS = ("expiration", "issuing_ca", "certificate", "ca_chain", "serial_number", "private_key",
           "private_key_type")


class Refused(Exception):
    def __init__(self, message, status=2):
        super().__init__(message)
        self.status = status


class Call:
    def __init__(self, argv):
        self.argv = argv
        self.stdin = None
        with open(CONFIG) as f:
            self.config = json.load(f)

    def read_stdin(self):
        if self.stdin is None:
            self.stdin = sys.stdin.read()
        return self.stdin

    def record(self, status):
        entry = {"argv": self.argv, "stdin": self.stdin, "status": status, "uid": os.getuid(),
                 "env": dict(os.environ)}
        with open(CALLS, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def injected_failure(self, request):
        failure = (self.config.get("fail") or {}).get(request)
        if failure:
            raise Refused(failure.get("stderr", f"Error: injected failure of the {request} request"),
                          failure.get("status", 2))

    # ---- requests ------------------------------------------------------------------------------
    def run(self):
        if len(self.argv) >= 1 and self.argv[0] == "write":
            return self.write(self.argv[1:])
        if len(self.argv) >= 1 and self.argv[0] == "login":
            return self.login(self.argv[1:])
        raise Refused(f"vault stand-in: unsupported command {self.argv!r}", 1)

    def write(self, args):
        flags = [a for a in args if a.startswith("-") and a != "-"]
        rest = [a for a in args if a not in flags]
        if not rest:
            raise Refused("Not enough arguments (expected 1, got 0)", 1)
        path, pairs = rest[0], rest[1:]
        data = {}
        for pair in pairs:
            key, sep, value = pair.partition("=")
            if not sep:
                raise Refused(f"Failed to parse K=V data: invalid key/value pair {pair!r}", 1)
            if value == "-":
                value = self.read_stdin()
            elif value.startswith("@"):
                with open(value[1:]) as f:
                    value = f.read()
            data[key] = value
        if path in LOGIN_PATHS:
            return self.token_request(path, flags, data)
        if path.startswith("pki/issue/"):
            return self.issue(path[len("pki/issue/"):], flags, data)
        raise Refused(f"Error writing data to {path}: Code: 404. Errors:\n\n* no handler for route \"{path}\"")

    def token_request(self, path, flags, data):
        self.injected_failure("token")
        cfg = self.config
        if path not in cfg.get("login_paths", LOGIN_PATHS):
            raise Refused(f"Error writing data to {path}: Code: 400. Errors:\n\n* no such auth method")
        if data.get("role") != cfg["login_role"]:
            raise Refused(f"Error writing data to {path}: Code: 400. Errors:\n\n* role \"{data.get('role')}\" "
                          "could not be found")
        if data.get("jwt") not in cfg["jwts"]:
            raise Refused(f"Error writing data to {path}: Code: 400. Errors:\n\n* error validating token: "
                          "invalid signature")
        token = "hvs.k4e2e-" + uuid.uuid4().hex
        with open(TOKENS, "a") as f:
            f.write(token + "\n")
        if "-field=token" in flags:
            sys.stdout.write(cfg.get("token_output", "{token}\n").format(token=token))
        else:
            sys.stdout.write(json.dumps({"auth": {"client_token": token}}) + "\n")

    def login(self, args):
        self.injected_failure("login")
        if args[-1:] != ["-"]:
            raise Refused("vault stand-in: only 'login [-no-print] -' is supported", 1)
        token = self.read_stdin().strip()
        if token not in _issued_tokens():
            raise Refused("Error authenticating: error looking up token: Code: 403. Errors:\n\n* permission denied")
        home = os.path.expanduser("~")
        fd = os.open(os.path.join(home, ".vault-token"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(token)
        if "-no-print" not in args:
            sys.stdout.write("Success! You are now authenticated.\n")

    def issue(self, role, flags, data):
        path = f"pki/issue/{role}"
        time.sleep(self.config.get("delay_seconds", 0))
        token = os.environ.get("VAULT_TOKEN") or _read(os.path.expanduser("~/.vault-token"))
        if not token or token.strip() not in _issued_tokens():
            raise Refused(f"Error writing data to {path}: Error making API request.\n\nCode: 403. Errors:\n\n"
                          "* permission denied")
        self.injected_failure("issue")
        cfg = self.config
        if role != cfg["pki_role"]:
            raise Refused(f"Error writing data to {path}: Code: 400. Errors:\n\n* unknown role: {role}")
        cn = data.get("common_name", "")
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", cn):
            raise Refused(f"Error writing data to {path}: Code: 400. Errors:\n\n* common name {cn} not allowed "
                          "by this role")
        issued = _issue(cn, cfg)
        answer = {"request_id": str(uuid.uuid4()), "lease_id": "", "lease_duration": 0, "renewable": False,
                  "data": issued, "warnings": None}
        malformed = cfg.get("malformed")
        if malformed == "not-json":
            sys.stdout.write("this is not JSON {\n")
            return
        if malformed == "no-data":
            del answer["data"]
        elif malformed == "data-not-object":
            answer["data"] = [issued]
        elif malformed == "missing-member":
            del issued["serial_number"]
        elif malformed == "extra-member":
            issued["extra_member"] = "unexpected"
        elif malformed == "wrong-type":
            issued["expiration"] = str(issued["expiration"])
        elif isinstance(malformed, dict):
            issued.update(malformed)
        sys.stdout.write(json.dumps(answer, indent=2) + "\n")


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def _issued_tokens():
    return set((_read(TOKENS) or "").split())


def _private_key(key_type):
    """Path of the private key of `key_type` that the issued certificates carry. Made on the first issue
    and kept in the state directory, which resets leave alone: a new RSA key costs up to a second."""
    path = f"{STATE_DIR}/issued-{key_type}.key"
    if not os.path.exists(path):
        algorithm = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if key_type == "rsa" else \
            ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
        made = f"{path}.{os.getpid()}"
        subprocess.run(["openssl", "genpkey", *algorithm, "-out", made], check=True, capture_output=True)
        os.replace(made, path)
    return path


def _issue(cn, cfg):
    """A certificate for `cn` signed by the PKI test CA, as the PKI answers it (PEM without final line end)."""
    with tempfile.TemporaryDirectory() as tmp:
        key_type = cfg.get("key_type", "rsa")
        key = _private_key(key_type)
        subprocess.run(["openssl", "req", "-x509", "-config", f"{STATE_DIR}/openssl.cnf", "-extensions", "client_ext",
                        "-CA", f"{STATE_DIR}/pki-ca.crt", "-CAkey", f"{STATE_DIR}/pki-ca.key", "-key", key,
                        "-out", f"{tmp}/cert.pem", "-days", str(cfg.get("ttl_days", 30)),
                        "-subj", f"/CN={cn}"], check=True, capture_output=True)
        info = subprocess.run(["openssl", "x509", "-in", f"{tmp}/cert.pem", "-noout", "-serial", "-enddate"],
                              check=True, capture_output=True, text=True).stdout
        serial = re.search(r"serial=([0-9A-F]+)", info).group(1)
        serial = serial if len(serial) % 2 == 0 else "0" + serial
        not_after = re.search(r"notAfter=(.*)", info).group(1).strip()
        expiration = calendar.timegm(time.strptime(not_after, "%b %d %H:%M:%S %Y %Z"))
        ca = _read(f"{STATE_DIR}/pki-ca.crt").strip()
        return {
            "expiration": expiration,
            "issuing_ca": ca,
            "certificate": _read(f"{tmp}/cert.pem").strip(),
            "ca_chain": [ca],
            "serial_number": ":".join(serial[i:i + 2] for i in range(0, len(serial), 2)).lower(),
            "private_key": _read(key).strip(),
            "private_key_type": key_type,
        }


def main():
    call = Call(sys.argv[1:])
    try:
        call.run()
        status = 0
    except Refused as e:
        sys.stderr.write(str(e) + "\n")
        status = e.status
    call.record(status)
    sys.exit(status)


if __name__ == "__main__":
    main()
