"""Text dumps of certificates as the installed certificate files carry them: the readable form that
`openssl x509 -text` prints (with the subject written "CN=..." without blanks), optionally followed by
a PEM block."""

import datetime

CERT_TIME_FORMAT = "%b %e %H:%M:%S %Y GMT"


def cert_time(moment: datetime.datetime) -> str:
    """A time as the dump writes it: "Jan  9 12:00:00 2021 GMT" (day padded with a blank)."""
    return moment.strftime(CERT_TIME_FORMAT)


def cert_dump(cn="devel-1.devel.korvanth.test", not_before=datetime.datetime(2021, 1, 9, 12, 0, 0),
              not_after=datetime.datetime(2099, 1, 9, 12, 0, 0), subject_line=None, issuer="CN=K4 Test CA",
              extra_lines=(), pem=None) -> str:
    """A certificate text dump. `cn` gives the line "        Subject: CN=<cn>"; `subject_line`, when
    given, replaces that whole line (or several lines, for edge cases); `not_before`/`not_after` are
    datetimes or already formatted texts; `extra_lines` are added after the subject; `pem` (text) is
    appended as the encoded certificate, else a short placeholder block is."""
    before = not_before if isinstance(not_before, str) else cert_time(not_before)
    after = not_after if isinstance(not_after, str) else cert_time(not_after)
    subject = subject_line if subject_line is not None else f"        Subject: CN={cn}"
    lines = [
        "Certificate:",
        "    Data:",
        "        Version: 3 (0x2)",
        "        Serial Number:",
        "            4a:1b:62:0f:9e:30:77:c1:2d:55:08:e4:93:a6:1c:0b",
        "        Signature Algorithm: ecdsa-with-SHA256",
        f"        Issuer: {issuer}",
        "        Validity",
        f"            Not Before: {before}",
        f"            Not After : {after}",
        subject,
        *extra_lines,
        "        Subject Public Key Info:",
        "            Public Key Algorithm: id-ecPublicKey",
        "                Public-Key: (256 bit)",
        "        X509v3 extensions:",
        "            X509v3 Extended Key Usage:",
        "                TLS Web Client Authentication",
        "    Signature Algorithm: ecdsa-with-SHA256",
    ]
    block = pem.rstrip("\n") if pem is not None else (
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUShtiD54wd8EtVQjkk6YcC2s0ZTAwCgYIKoZIzj0EAwIw\n"
        "-----END CERTIFICATE-----")
    return "\n".join(lines) + "\n" + block + "\n"
