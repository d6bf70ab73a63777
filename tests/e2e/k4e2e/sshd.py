"""The SSH server of the sandbox: sshd on 127.0.0.1:1022, serving "/srv/service/certs/"."""

SSH_DIR = "/run/k4-e2e/ssh"
SERVED_DIR = "/srv/service/certs"
PORT = 1022

SSHD_CONFIG = """\
Port {port}
ListenAddress 127.0.0.1
HostKey {ssh_dir}/ssh_host_ed25519_key
PidFile {ssh_dir}/sshd.pid
# No PAM: nothing of the host's session machinery (logs, motd, lastlog) is touched.
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PermitRootLogin no
AllowUsers {user}
PrintMotd no
PrintLastLog no
X11Forwarding no
Subsystem sftp internal-sftp
LogLevel VERBOSE
"""


class SshServer:
    """sshd inside the sandbox. It accepts the test user's key ("~/.ssh/id_ed25519"), whose
    "~/.ssh/known_hosts" holds the host key made at start under "[<ssh host>]:1022"."""

    port = PORT
    served_dir = SERVED_DIR

    def __init__(self, sandbox):
        self.sb = sandbox

    def prepare(self, home):
        sb = self.sb
        sb.mkdir(SSH_DIR, mode=0o700)
        sb.run_root(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "k4-e2e host key",
                     "-f", f"{SSH_DIR}/ssh_host_ed25519_key"], check=True)
        sb.write(f"{SSH_DIR}/sshd_config", SSHD_CONFIG.format(port=PORT, ssh_dir=SSH_DIR, user=sb.user))
        ssh = f"{home}/.ssh"
        sb.mkdir(ssh, mode=0o700, owner=sb.user)
        sb.run_root(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"{sb.user}@k4-e2e",
                     "-f", f"{ssh}/id_ed25519"], check=True)
        sb.run_root(["chown", f"{sb.uid}:{sb.gid}", f"{ssh}/id_ed25519", f"{ssh}/id_ed25519.pub"], check=True)
        sb.write(f"{ssh}/authorized_keys", sb.read_bytes(f"{ssh}/id_ed25519.pub"), mode=0o600, owner=sb.user)
        host_key = sb.read_text(f"{SSH_DIR}/ssh_host_ed25519_key.pub").split()
        sb.write(f"{ssh}/known_hosts", f"[{sb.settings.ssh_host}]:{PORT} {host_key[0]} {host_key[1]}\n",
                 mode=0o644, owner=sb.user)
        # Never prompt inside a test: a refused key fails at once instead of waiting for a password.
        sb.write(f"{ssh}/config", "Host *\n    BatchMode yes\n    StrictHostKeyChecking yes\n",
                 mode=0o600, owner=sb.user)

    def start(self):
        sb = self.sb
        sb._call("service_start", name="sshd", log=f"{SSH_DIR}/sshd.log",
                 argv=["/usr/sbin/sshd", "-D", "-e", "-f", f"{SSH_DIR}/sshd_config"])
        if not sb._call("wait_port", port=PORT):
            raise RuntimeError("sshd did not start:\n" + sb.read_text(f"{SSH_DIR}/sshd.log"))

    def reset(self):
        """Empty log (the served directory is emptied with /srv)."""
        if self.sb.exists(f"{SSH_DIR}/sshd.log"):
            self.sb.write(f"{SSH_DIR}/sshd.log", "")

    def put(self, name, content, mode=0o644):
        """Puts a file into "/srv/service/certs/" (e.g. put("devel-1.tar.gz", archive_bytes))."""
        self.sb.write(f"{SERVED_DIR}/{name}", content, mode=mode)

    def put_archive(self, short_name, content):
        """Puts the shared archive of a short name: "/srv/service/certs/<short_name>.tar.gz"."""
        self.put(f"{short_name}.tar.gz", content)

    def log(self) -> str:
        """sshd's log (connections, accepted keys, refusals)."""
        return self.sb.read_text(f"{SSH_DIR}/sshd.log")
