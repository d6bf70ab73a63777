"""The end-to-end sandbox: private namespaces in which `k4-cert` meets real sudo, nginx, sshd, gpg and
apt-key, without touching the host.

Layout inside the sandbox (all of it vanishes with the sandbox):

- "/etc" and "/usr/share/keyrings": copies of the host's trees made at start (the test user, its sudoers
  rule, "/etc/hosts" entries and the test CA added), each seen through an overlay that every reset
  replaces by a fresh one, so a test starts from the copy again.
- every other file system of the host is read-only inside, so not even a command under sudo reaches it.
- "/tmp", "/var/tmp", "/var/cache", "/var/log", "/srv", "/root", "/dev/shm" and "/run": empty scratch
  file systems;
  "/srv/service/certs" is what sshd serves; "/run/k4-e2e" holds the sandbox's own state (CAs, server
  configurations, logs), "/run/sudo" sudo's.
- the test user `USER` with home `HOME`, which holds its SSH key, known_hosts and "~/bin/vault".
"""

import base64
import json
import os
import pathlib
import re
import shlex
import subprocess
import time
from dataclasses import dataclass

from .settings import Settings

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "fixtures"

SCRATCH = "/run/k4-e2e"
USER = "k4test"
HOME = f"/run/home/{USER}"
DEFAULT_HOSTNAME = "ci-worker-7"
CA_DIR = f"{SCRATCH}/ca"
# Empty scratch file systems over these trees of the host (with their modes), emptied at each reset.
SCRATCH_MOUNTS = (("/tmp", 0o1777), ("/var/tmp", 0o1777), ("/var/cache", 0o755), ("/var/log", 0o755),
                  ("/srv", 0o755), ("/root", 0o700), ("/dev/shm", 0o1777))
# Trees of the host that the sandbox covers; a binary below one of them is bound into the sandbox.
COVERED = ("/etc", "/usr/share/keyrings", "/run", *(path for path, _ in SCRATCH_MOUNTS))


class SandboxUnavailable(Exception):
    """The sandbox cannot be started on this machine (not root, namespaces refused); tests skip."""


class SandboxError(Exception):
    """An operation inside a running sandbox failed."""


@dataclass
class Result:
    """Outcome of a program run in the sandbox: `status` (None when it could not start), decoded
    `stdout`/`stderr` (undecodable bytes replaced), the raw `stdout_bytes`/`stderr_bytes`."""

    argv: list
    status: int | None
    stdout_bytes: bytes
    stderr_bytes: bytes
    timed_out: bool = False
    seconds: float = 0.0

    @property
    def stdout(self) -> str:
        return self.stdout_bytes.decode("utf-8", "replace")

    @property
    def stderr(self) -> str:
        return self.stderr_bytes.decode("utf-8", "replace")

    @property
    def output(self) -> str:
        """Standard output followed by standard error."""
        return self.stdout + self.stderr

    @property
    def plain_stdout(self) -> str:
        """Standard output without terminal colour sequences."""
        return strip_colors(self.stdout)

    @property
    def plain_stderr(self) -> str:
        """Standard error without terminal colour sequences."""
        return strip_colors(self.stderr)

    def __str__(self):
        return (f"$ {shlex.join(self.argv)}\n-> status {self.status}{' (timed out)' if self.timed_out else ''}"
                f"\n--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}")


@dataclass
class StatResult:
    """File status inside the sandbox: `mode` (whole st_mode), `uid`, `gid`, `size`, `mtime`, `ino`."""

    mode: int
    uid: int
    gid: int
    size: int
    mtime: float
    ino: int
    nlink: int

    @property
    def permissions(self) -> int:
        """The permission bits, e.g. 0o644."""
        return self.mode & 0o7777


class Sandbox:
    """A running sandbox. Start it once (`start`), `reset` it before each test, `stop` it at the end.

    Paths given to its methods are paths inside the sandbox. `run` and `k4_cert` run programs as the
    test user, `run_root` as root.
    """

    def __init__(self, settings: Settings, binaries: dict):
        self.settings = settings
        self.binaries = {k: v for k, v in binaries.items() if v}
        self.user, self.home = USER, HOME
        self.uid = self.gid = None
        self._proc = None
        self._stderr_fd = None
        self._exe = {}
        # Overlays make a reset cheap; K4_CERT_E2E_RESET=copy forces the copying fallback that machines
        # without overlayfs get.
        self._overlay_mode = os.environ.get("K4_CERT_E2E_RESET") != "copy"
        self._fresh = True
        # peers, set up in start()
        from .https import HttpsServer
        from .sshd import SshServer
        from .vault import VaultStandin

        self.https = HttpsServer(self)
        self.ssh = SshServer(self)
        self.vault = VaultStandin(self)
        self.start_seconds = None
        self.init_pid = None  # host PID of the sandbox's init process (PID 1 inside)
        self.readonly_failures = []  # host mounts that could not be made read-only inside

    # ---- life cycle ----------------------------------------------------------------------------
    def start(self):
        """Starts the namespaces and every peer. Raises SandboxUnavailable when the machine refuses."""
        if os.geteuid() != 0:
            raise SandboxUnavailable(f"the sandbox needs root for its namespaces (running as uid {os.geteuid()})")
        started = time.monotonic()
        expose = []
        for variant, path in self.binaries.items():
            real = os.path.realpath(path)
            if not os.path.isfile(real):
                raise SandboxError(f"binary of variant {variant!r} not found: {path}")
            directory = os.path.dirname(real)
            if any(directory == c or directory.startswith(c + "/") for c in COVERED):
                # The whole installation: the program finds its HTTP client module at ../lib/.
                prefix, below = directory, os.path.basename(real)
                if os.path.basename(directory) == "bin":
                    prefix, below = os.path.dirname(directory), f"bin/{below}"
                expose.append(prefix)
                self._exe[variant] = (len(expose) - 1, below)
            else:
                self._exe[variant] = real
        self._stderr_fd = os.memfd_create("k4e2e-agent-stderr")
        config = {"scratch": SCRATCH, "expose": expose,
                  "scratch_mounts": [(p, m) for p, m in SCRATCH_MOUNTS if os.path.isdir(p)]}
        argv = ["unshare", "--mount", "--net", "--uts", "--pid", "--fork", "--mount-proc", "--kill-child",
                "--propagation", "private", "/usr/bin/python3", "-I", str(HERE / "agent.py"), json.dumps(config)]
        try:
            self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=self._stderr_fd, cwd="/")
        except OSError as e:
            raise SandboxUnavailable(f"cannot run unshare: {e}") from e
        line = self._proc.stdout.readline()
        if not line:
            self._proc.wait()
            reason = self._agent_stderr().strip() or f"unshare ended with status {self._proc.returncode}"
            self._proc = None
            os.close(self._stderr_fd)
            self._stderr_fd = None
            raise SandboxUnavailable(f"namespaces refused: {reason}")
        answer = json.loads(line)
        if not answer["ok"]:
            self.stop()
            if answer.get("errno") in (1, 13):  # EPERM, EACCES: mounts refused by the machine
                raise SandboxUnavailable(f"mounts refused in the sandbox: {answer['error']}")
            raise SandboxError(f"sandbox set-up failed: {answer['error']}")
        exposed = answer["result"]["exposed"]
        self.readonly_failures = answer["result"]["readonly_failures"]
        with open(f"/proc/{self._proc.pid}/task/{self._proc.pid}/children") as f:
            self.init_pid = int(f.read().split()[0])
        for variant, value in list(self._exe.items()):
            if isinstance(value, tuple):
                self._exe[variant] = f"{exposed[value[0]]}/{value[1]}"
        try:
            self._prepare()
        except BaseException:
            self.stop()
            raise
        self.start_seconds = time.monotonic() - started

    def stop(self):
        """Ends the sandbox: its init process exits, which kills every process inside."""
        if self._proc is None:
            return
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc = None
        if self._stderr_fd is not None:
            os.close(self._stderr_fd)
            self._stderr_fd = None

    def _agent_stderr(self) -> str:
        os.lseek(self._stderr_fd, 0, os.SEEK_SET)
        return os.read(self._stderr_fd, 1 << 20).decode("utf-8", "replace")

    def _call(self, op, **kwargs):
        if self._proc is None:
            raise SandboxError("the sandbox is not running")
        self._proc.stdin.write((json.dumps({"op": op, **kwargs}) + "\n").encode())
        self._proc.stdin.flush()
        line = self._proc.stdout.readline()
        if not line:
            raise SandboxError(f"the sandbox's init process died:\n{self._agent_stderr()}")
        answer = json.loads(line)
        if not answer["ok"]:
            if answer.get("errno") == 2:
                raise FileNotFoundError(2, answer["error"])
            raise SandboxError(f"{op} failed: {answer['error']}")
        return answer["result"]

    # ---- set-up of the pristine trees, the user and the peers ----------------------------------
    def _prepare(self):
        etc = f"{SCRATCH}/pristine/etc"
        self._add_user(etc)
        self._make_cas()
        self.append(f"{etc}/ssl/certs/ca-certificates.crt", self.read_bytes(f"{CA_DIR}/ca.crt"))
        hosts = self.read_text(f"{etc}/hosts")
        hosts = "127.0.0.1\tlocalhost\n" + "".join(
            line + "\n" for line in hosts.splitlines() if not line.startswith(("127.0.0.1", "127.0.1.1")))
        hosts += "127.0.0.1\t" + " ".join(self.settings.sandbox_hosts) + "\n"
        self.write(f"{etc}/hosts", hosts)
        self._call("bind_readonly", source=etc, target="/etc")
        self._call("bind_readonly", source=f"{SCRATCH}/pristine/keyrings", target="/usr/share/keyrings")
        self._call("mkdir", path="/run/home")
        self._call("mkdir", path="/run/sshd")
        self._call("mkdir", path="/run/sudo", mode=0o711)
        home = f"{SCRATCH}/pristine/home"
        self._call("mkdir", path=home, mode=0o755, uid=self.uid, gid=self.gid)
        self._call("mkdir", path=f"{home}/bin", mode=0o755, uid=self.uid, gid=self.gid)
        self.ssh.prepare(home)
        self.vault.prepare(home)
        self.https.prepare()
        self.reset()
        self.ssh.start()
        self.https.start()

    def _add_user(self, etc):
        used_uids = {int(line.split(":")[2]) for line in self.read_text(f"{etc}/passwd").splitlines() if line}
        used_gids = {int(line.split(":")[2]) for line in self.read_text(f"{etc}/group").splitlines() if line}
        self.uid = next(i for i in range(4711, 60000) if i not in used_uids and i not in used_gids)
        self.gid = self.uid
        self.append(f"{etc}/passwd", f"{USER}:x:{self.uid}:{self.gid}:k4-cert e2e test user:{HOME}:/bin/bash\n")
        self.append(f"{etc}/group", f"{USER}:x:{self.gid}:\n")
        # "*": no password, yet not locked, so sshd without PAM still accepts the user's key.
        self.append(f"{etc}/shadow", f"{USER}:*:19000:0:99999:7:::\n")
        if self.exists(f"{etc}/gshadow"):
            self.append(f"{etc}/gshadow", f"{USER}:!::\n")
        self.write(f"{etc}/sudoers.d/k4-e2e", SUDOERS_DEFAULTS + SUDOERS_RULE, mode=0o440)

    def _make_cas(self):
        self._call("mkdir", path=CA_DIR)
        alt = ",".join(f"DNS:{h}" for h in self.settings.sandbox_hosts)
        self.write(f"{CA_DIR}/openssl.cnf", OPENSSL_CNF.format(server_alt_names=alt))
        for name in ("ca", "pki-ca"):
            self.run_root(["openssl", "req", "-x509", "-config", "openssl.cnf", "-extensions", "ca_ext",
                           "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "3650",
                           "-subj", f"/CN=K4 e2e {'HTTPS' if name == 'ca' else 'PKI'} test CA"],
                          cwd=CA_DIR, check=True)
        self.run_root(["openssl", "req", "-x509", "-config", "openssl.cnf", "-extensions", "server_ext",
                       "-CA", "ca.crt", "-CAkey", "ca.key", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out", "server.crt",
                       "-days", "825", "-subj", f"/CN={self.settings.download_host}"], cwd=CA_DIR, check=True)

    def reset(self):
        """Gives the sandbox a fresh state: the copies of /etc and /usr/share/keyrings, the home, empty
        /tmp, /var/cache and /srv/service/certs, the default host name, default peers; kills what a
        previous test left running."""
        self._call("kill_strays")
        self._call("unmount_test_mounts")
        replace = not self._fresh
        for target, lower, state in (("/etc", f"{SCRATCH}/pristine/etc", f"{SCRATCH}/overlay/etc"),
                                     ("/usr/share/keyrings", f"{SCRATCH}/pristine/keyrings",
                                      f"{SCRATCH}/overlay/keyrings")):
            if self._overlay_mode:
                try:
                    self._call("overlay", target=target, lower=lower, state=state, replace=replace)
                    continue
                except SandboxError:
                    if replace:
                        raise
                    self._overlay_mode = False  # no overlayfs here: fall back to copying
            work = f"{SCRATCH}/work{target}"
            if self._fresh:
                self._call("copytree", source=lower, target=work)
                self._call("bind", source=work, target=target)
            else:
                self._call("clear_dir", path=work)
                self.run_root(["cp", "-a", f"{lower}/.", work], check=True)
        self._call("copytree", source=f"{SCRATCH}/pristine/home", target=HOME)
        for path, _ in SCRATCH_MOUNTS:
            if self.exists(path):
                self._call("clear_dir", path=path)
        self._call("mkdir", path="/srv/service/certs")
        self.set_hostname(DEFAULT_HOSTNAME)
        self.https.reset()
        self.ssh.reset()
        self.vault.reset()
        self._fresh = False

    # ---- files ---------------------------------------------------------------------------------
    def read_bytes(self, path) -> bytes:
        """Content of a file in the sandbox; FileNotFoundError when it is missing."""
        return base64.b64decode(self._call("read", path=str(path)))

    def read_text(self, path) -> str:
        """Content of a file in the sandbox as UTF-8 text."""
        return self.read_bytes(path).decode()

    def write(self, path, content, mode=0o644, owner="root", parents=True):
        """Writes a file (text or bytes) with `mode`, owned by `owner` ("root" or the test user's name);
        missing parent directories are created (owned by root). A symbolic link at `path` is refused."""
        data = content.encode() if isinstance(content, str) else bytes(content)
        uid, gid = self._owner(owner)
        self._call("write", path=str(path), data=base64.b64encode(data).decode(), mode=mode, uid=uid, gid=gid,
                   parents=parents)

    def append(self, path, content):
        """Appends text or bytes to a file, keeping its owner and mode."""
        data = content.encode() if isinstance(content, str) else bytes(content)
        self._call("write", path=str(path), data=base64.b64encode(data).decode(), append=True)

    def stat(self, path, follow=True) -> StatResult | None:
        """Status of a path (following symbolic links unless `follow` is false), None when missing."""
        st = self._call("stat", path=str(path), follow=follow)
        return None if st is None else StatResult(**st)

    def mode(self, path) -> int | None:
        """Permission bits of a path (e.g. 0o644), None when missing."""
        st = self.stat(path)
        return None if st is None else st.permissions

    def exists(self, path) -> bool:
        """Whether something exists at the path (a dangling symbolic link counts)."""
        return self.stat(path, follow=False) is not None

    def is_file(self, path) -> bool:
        """Whether the path is a regular file (symbolic links followed)."""
        st = self.stat(path)
        return st is not None and (st.mode & 0o170000) == 0o100000

    def readlink(self, path) -> str:
        """Target of a symbolic link."""
        return self._call("readlink", path=str(path))

    def listdir(self, path) -> list:
        """Sorted names in a directory."""
        return self._call("listdir", path=str(path))

    def mkdir(self, path, mode=0o755, owner="root"):
        """Creates a directory and its parents."""
        uid, gid = self._owner(owner)
        self._call("mkdir", path=str(path), mode=mode, uid=uid, gid=gid)

    def remove(self, path):
        """Removes a file, link or directory tree; nothing when missing."""
        self._call("remove", path=str(path))

    def symlink(self, target, path):
        """Creates the symbolic link `path` pointing at `target`."""
        self._call("symlink", target=str(target), path=str(path))

    def chmod(self, path, mode):
        """Changes the permission bits of a path."""
        self._call("chmod", path=str(path), mode=mode)

    def mount_tmpfs(self, path, size, mode=None):
        """Covers the directory `path`, for this test only, with an empty file system of `size` bytes
        (whole pages) whose root has `mode` (default: the directory's own mode); the next reset takes
        it away and the directory's former content shows again."""
        if mode is None:
            mode = self.mode(path)
        self._call("mount_tmpfs", path=str(path), size=int(size), mode=mode)

    def fill_up(self, directory):
        """Fills the file system of `directory` to its last block with zeros, written to a file in the
        subdirectory ".k4-e2e-fill" (a folder, so that nothing reading the files of `directory` reads it)."""
        filler = f"{directory}/.k4-e2e-fill"
        self.mkdir(filler, mode=0o700)
        result = self.run_root(["dd", "if=/dev/zero", f"of={filler}/zeros", "bs=4096"])
        if "No space left on device" not in result.stderr:
            raise SandboxError(f"could not fill up the file system of {directory}:\n{result}")

    def _owner(self, owner):
        if owner in ("root", 0, None):
            return 0, 0
        if owner in (USER, self.uid):
            return self.uid, self.gid
        raise ValueError(f"unknown owner {owner!r}")

    # ---- programs ------------------------------------------------------------------------------
    def user_env(self, env=None) -> dict:
        """The test user's login environment, updated by `env` (a value None removes a variable)."""
        base = {"HOME": HOME, "USER": USER, "LOGNAME": USER, "SHELL": "/bin/bash", "LANG": "C.UTF-8",
                "PATH": f"{HOME}/bin:/usr/local/bin:/usr/bin:/bin"}
        return _merge(base, env)

    def run(self, argv, env=None, input=None, timeout=120, cwd=None, check=False, umask=None) -> Result:
        """Runs `argv` as the test user, without a terminal, with `user_env(env)`; `input` (text or bytes)
        goes to standard input, else it is empty; `umask` replaces the usual 022. With `check`, a
        non-zero status raises SandboxError."""
        return self._run(argv, self.user_env(env), self.uid, self.gid, input, timeout, cwd or HOME, check, umask)

    def run_root(self, argv, env=None, input=None, timeout=120, cwd="/", check=False) -> Result:
        """Runs `argv` as root inside the sandbox: for arranging a test, and for the tool where a test means
        a run by root (a CI worker)."""
        base = {"HOME": "/root", "USER": "root", "LOGNAME": "root", "LANG": "C.UTF-8",
                "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
        return self._run(argv, _merge(base, env), 0, 0, input, timeout, cwd, check)

    def _run(self, argv, env, uid, gid, input, timeout, cwd, check, umask=None):
        argv = [str(a) for a in argv]
        data = None
        if input is not None:
            data = base64.b64encode(input.encode() if isinstance(input, str) else input).decode()
        groups = [self.gid] if uid else []
        answer = self._call("run", argv=argv, env=env, uid=uid, gid=gid, groups=groups, cwd=str(cwd),
                            input=data, timeout=timeout, umask=umask)
        result = Result(argv, answer["status"], base64.b64decode(answer["stdout"]),
                        base64.b64decode(answer["stderr"]), answer["timed_out"], answer["seconds"])
        if check and result.status != 0:
            raise SandboxError(f"command failed in the sandbox:\n{result}")
        return result

    def binary(self, variant="default") -> str | None:
        """Path inside the sandbox of the k4-cert binary of a variant ("default", "noinspect",
        "nocolor"), None when that variant was not given."""
        return self._exe.get(variant)

    def k4_cert(self, *args, env=None, variant="default", input=None, timeout=120, umask=None) -> Result:
        """Runs the installed k4-cert of `variant` with `args` as the test user. `env` updates the
        user's login environment (TO_USER_LEVEL, CI_JOB_JWT, ...); `umask` replaces the usual 022.
        Skips the test when the variant's binary was not given."""
        path = self.binary(variant)
        if path is None:
            import pytest

            pytest.skip(f"no k4-cert binary of variant {variant!r} (set {VARIANT_ENV[variant]})")
        return self.run([path, *args], env=env, input=input, timeout=timeout, umask=umask)

    def set_hostname(self, name):
        """Sets the sandbox's host name (what `hostname` and the tool see) and maps it to 127.0.1.1."""
        self._call("sethostname", name=name)
        hosts = [line for line in self.read_text("/etc/hosts").splitlines() if not line.startswith("127.0.1.1")]
        self.write("/etc/hosts", "\n".join(hosts + [f"127.0.1.1\t{name}"]) + "\n")

    def deny_sudo(self):
        """Takes the test user's sudo rule away for this test (sudo then refuses, without a prompt)."""
        self.write("/etc/sudoers.d/k4-e2e", SUDOERS_DEFAULTS, mode=0o440)

    def ca_certificate(self) -> str:
        """PEM of the test CA that signed the HTTPS server's certificate."""
        return self.read_text(f"{CA_DIR}/ca.crt")


# Nothing of sudo reaches the host: no syslog, no mail, no lecture state in /var/lib/sudo.
SUDOERS_DEFAULTS = """\
Defaults !syslog
Defaults lecture=never
Defaults !mail_badpass, !mail_no_user, !mail_no_host, !mail_no_perms, !mail_all_cmnds, !mail_always
"""
SUDOERS_RULE = f"{USER} ALL=(ALL:ALL) NOPASSWD: ALL\n"

VARIANT_ENV = {"default": "K4_CERT_BIN", "noinspect": "K4_CERT_NOINSPECT_BIN", "nocolor": "K4_CERT_NOCOLOR_BIN"}


_COLOR = re.compile(r"\x1b\[[0-9;]*m")


def strip_colors(text: str) -> str:
    """`text` without the terminal's colour escape sequences."""
    return _COLOR.sub("", text)


def _merge(base, env):
    merged = dict(base)
    for key, value in (env or {}).items():
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = str(value)
    return merged


OPENSSL_CNF = """\
[req]
distinguished_name = dn
prompt = no
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = {server_alt_names}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
