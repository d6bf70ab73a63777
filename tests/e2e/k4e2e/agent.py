"""The sandbox's init process: PID 1 of private mount, network, UTS and PID namespaces.

Started by `Sandbox.start` through `unshare`. It builds the static part of the sandbox's file system,
then serves requests of the test driver, one JSON object per line on standard input, one answer per
line on standard output. Every path in a request is a path as the sandbox sees it, so symbolic links
resolve inside the sandbox and never reach the host. When standard input ends (the driver finished or
died) the agent exits, and with it, as PID 1, every process of the sandbox.

Only the standard library is used: this file runs with the host's /usr/bin/python3 before anything of
the sandbox exists.
"""

import base64
import ctypes
import errno
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_REMOUNT = 32
MS_NOEXEC = 8
MS_NOATIME = 1024
MS_NODIRATIME = 2048
MS_RELATIME = 1 << 21
MS_STRICTATIME = 1 << 24
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def _b(text):
    return None if text is None else os.fsencode(text)


def mount(source, target, fstype=None, flags=0, data=None):
    """mount(2) without the path canonicalisation of mount(8), so "/proc/self/fd/N" works as source."""
    if _libc.mount(_b(source), _b(target), _b(fstype), flags, _b(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target} ({fstype or 'bind'}): {os.strerror(err)}")


_PER_MOUNT_FLAGS = {"nosuid": MS_NOSUID, "nodev": MS_NODEV, "noexec": MS_NOEXEC, "noatime": MS_NOATIME,
                    "nodiratime": MS_NODIRATIME, "relatime": MS_RELATIME, "strictatime": MS_STRICTATIME}


def _unescape(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def host_mounts():
    """(mount point, per-mount flags) of every mount that this namespace copied from the host."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            flags = 0
            for option in fields[5].split(","):
                flags |= _PER_MOUNT_FLAGS.get(option, 0)
            yield _unescape(fields[4]), flags


def umount_lazy(target):
    if _libc.umount2(_b(target), MNT_DETACH) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"umount {target}: {os.strerror(err)}")


class Agent:
    def __init__(self, config):
        self.config = config
        self.scratch = config["scratch"]
        self.services = {}  # name -> Popen
        self.exited = {}  # pid -> status of children reaped outside of Popen
        # Trees that belong to the sandbox alone; file operations refuse any path that resolves
        # elsewhere (an absolute symbolic link in a copied tree would otherwise reach the host).
        self.private_roots = ["/run"]
        self.test_mounts = []  # what op_mount_tmpfs mounted for the current test, in mount order

    # ---- static set-up -------------------------------------------------------------------------
    def setup(self):
        os.umask(0o022)
        os.chdir("/")
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        # Every file system of the host is read-only in here (the flag belongs to this namespace's copy
        # of the mount), so not even a command under sudo can change the host; only the scratch trees
        # mounted below are writable. /proc, /sys and the device nodes stay as they are.
        readonly_failures = []
        for point, flags in host_mounts():
            if point.startswith(("/proc", "/sys", "/dev")):
                continue
            try:
                mount(None, point, None, MS_REMOUNT | MS_BIND | MS_RDONLY | flags)
            except OSError as e:
                readonly_failures.append(f"{point}: {e.strerror}")
        # Directories of the host that the sandbox must still see (the binaries under test) even when
        # they lie below a tree that is covered next: held open and bound below the scratch root.
        held = [os.open(path, os.O_PATH | os.O_DIRECTORY) for path in self.config["expose"]]
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=1g")
        os.makedirs(self.scratch, exist_ok=True)
        exposed = []
        for i, fd in enumerate(held):
            target = os.path.join(self.scratch, "exe", str(i))
            os.makedirs(target)
            mount(f"/proc/self/fd/{fd}", target, None, MS_BIND)
            os.close(fd)
            exposed.append(target)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for target in ("/etc", "/usr/share/keyrings"):
            if not os.path.isdir(target):
                raise OSError(errno.ENOENT, f"{target} does not exist on this machine")
        pristine = os.path.join(self.scratch, "pristine")
        os.makedirs(pristine)
        subprocess.run(["cp", "-a", "/etc", os.path.join(pristine, "etc")], check=True)
        subprocess.run(["cp", "-a", "/usr/share/keyrings", os.path.join(pristine, "keyrings")], check=True)
        for path, mode in self.config["scratch_mounts"]:
            mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, f"mode={mode:o},size=512m")
            self.private_roots.append(path)
        return {"exposed": exposed, "readonly_failures": readonly_failures}

    # ---- request handling ----------------------------------------------------------------------
    def serve(self):
        try:
            answer = {"ok": True, "result": self.setup()}
        except Exception as e:  # reported to the driver, which turns it into a failure or a skip
            answer = {"ok": False, "error": f"{type(e).__name__}: {e}", "errno": getattr(e, "errno", None)}
        self._send(answer)
        if not answer["ok"]:
            return
        for line in sys.stdin:
            try:
                request = json.loads(line)
                op = getattr(self, "op_" + request.pop("op"))
                answer = {"ok": True, "result": op(**request)}
            except OSError as e:
                answer = {"ok": False, "error": str(e), "errno": e.errno}
            except Exception as e:
                answer = {"ok": False, "error": f"{type(e).__name__}: {e}", "errno": None}
            self._reap()
            self._send(answer)

    @staticmethod
    def _send(answer):
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()

    def _reap(self):
        # PID 1 inherits every orphan of the sandbox; only reap while no Popen is waiting.
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.exited[pid] = status

    # ---- files ---------------------------------------------------------------------------------
    def _private(self, path, follow=False):
        """`path` when it (with `follow`) or its directory resolves below a private root; else EACCES."""
        path = os.path.abspath(path)
        real = os.path.realpath(path if follow else os.path.dirname(path))
        if not any(real == root or real.startswith(root + "/") for root in self.private_roots):
            raise OSError(errno.EACCES, f"{path} resolves to {real}, outside the sandbox's private trees")
        return path

    def op_ping(self):
        return "pong"

    def op_read(self, path):
        with open(path, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def op_write(self, path, data, mode=0o644, uid=0, gid=0, parents=True, append=False):
        path = self._private(path)
        if parents:
            os.makedirs(os.path.dirname(path) or "/", exist_ok=True)
        flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | (os.O_APPEND if append else os.O_TRUNC)
        fd = os.open(path, flags, 0o600)
        try:
            os.write(fd, base64.b64decode(data))
            if not append:
                os.fchown(fd, uid, gid)
                os.fchmod(fd, mode)
        finally:
            os.close(fd)

    def op_stat(self, path, follow=True):
        try:
            st = os.stat(path) if follow else os.lstat(path)
        except FileNotFoundError:
            return None
        return {"mode": st.st_mode, "uid": st.st_uid, "gid": st.st_gid, "size": st.st_size,
                "mtime": st.st_mtime, "ino": st.st_ino, "nlink": st.st_nlink}

    def op_readlink(self, path):
        return os.readlink(path)

    def op_listdir(self, path):
        return sorted(os.listdir(path))

    def op_mkdir(self, path, mode=0o755, uid=0, gid=0):
        path = self._private(path, follow=True)
        os.makedirs(path, exist_ok=True)
        os.chown(path, uid, gid)
        os.chmod(path, mode)

    def op_symlink(self, target, path):
        os.symlink(target, self._private(path))

    def op_link(self, target, path):
        os.link(self._private(target, follow=True), self._private(path))

    def op_chmod(self, path, mode):
        os.chmod(self._private(path, follow=True), mode)

    def op_chown(self, path, uid, gid):
        os.chown(self._private(path), uid, gid, follow_symlinks=False)

    def op_utime(self, path, mtime):
        os.utime(self._private(path, follow=True), (mtime, mtime))

    def op_remove(self, path):
        path = self._private(path)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)

    def op_clear_dir(self, path):
        """Removes everything inside `path`, keeping the directory (and the mount on it)."""
        path = self._private(path, follow=True)
        for name in os.listdir(path):
            self.op_remove(os.path.join(path, name))

    def op_copytree(self, source, target):
        target = self._private(target)
        self.op_remove(target)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        subprocess.run(["cp", "-a", source, target], check=True)

    # ---- mounts and names ----------------------------------------------------------------------
    def op_bind_readonly(self, source, target):
        mount(self._private(source, follow=True), target, None, MS_BIND)
        mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY)
        self.private_roots.append(target)

    def op_bind(self, source, target):
        mount(self._private(source, follow=True), target, None, MS_BIND)
        self.private_roots.append(target)

    def op_overlay(self, target, lower, state, replace):
        """Mounts a fresh overlay of `lower` on `target`; with `replace`, detaches the previous one."""
        if replace:
            umount_lazy(target)
        self.op_remove(state)
        upper, work = os.path.join(state, "upper"), os.path.join(state, "work")
        os.makedirs(upper)
        os.makedirs(work)
        mount("overlay", target, "overlay", 0, f"lowerdir={lower},upperdir={upper},workdir={work}")

    def op_mount_tmpfs(self, path, size, mode=0o755):
        """Mounts an empty tmpfs of `size` bytes (rounded up to whole pages) on the directory `path`,
        e.g. to let a test fill a folder up; `op_unmount_test_mounts` takes it away again."""
        path = self._private(path, follow=True)
        if not os.path.isdir(path):
            raise OSError(errno.ENOTDIR, f"{path} is not a directory")
        mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, f"mode={mode:o},size={int(size)}")
        self.test_mounts.append(path)

    def op_unmount_test_mounts(self):
        # The latest first: one may lie below or over another.
        while self.test_mounts:
            umount_lazy(self.test_mounts.pop())

    def op_sethostname(self, name):
        socket.sethostname(name)

    # ---- processes -----------------------------------------------------------------------------
    def op_run(self, argv, env, uid=0, gid=0, groups=(), cwd="/", input=None, timeout=120, umask=None):
        """Runs `argv` in a new session (no controlling terminal), with `umask` when given (else the
        agent's 022), and returns status and output."""
        kwargs = {} if umask is None else {"umask": umask}
        if uid != 0 or gid != 0:
            kwargs.update(user=uid, group=gid, extra_groups=list(groups))
        stdin = subprocess.PIPE if input is not None else subprocess.DEVNULL
        started = time.monotonic()
        try:
            proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True, **kwargs)
        except OSError as e:
            return {"status": None, "stdout": "", "stderr": base64.b64encode(str(e).encode()).decode(),
                    "timed_out": False, "start_error": str(e), "seconds": 0.0}
        data = base64.b64decode(input) if input is not None else None
        timed_out = False
        try:
            out, err = proc.communicate(data, timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            out, err = proc.communicate()
        return {"status": proc.returncode, "stdout": base64.b64encode(out).decode(),
                "stderr": base64.b64encode(err).decode(), "timed_out": timed_out, "start_error": None,
                "seconds": time.monotonic() - started}

    def op_service_start(self, name, argv, log):
        if name in self.services and self.services[name].poll() is None:
            raise RuntimeError(f"service {name} already runs")
        with open(log, "ab") as out:
            self.services[name] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                                   stderr=subprocess.STDOUT, start_new_session=True)
        return self.services[name].pid

    def op_service_signal(self, name, sig):
        os.kill(self.services[name].pid, sig)

    def op_service_alive(self, name):
        proc = self.services.get(name)
        if proc is None or proc.pid in self.exited:
            return False
        return proc.poll() is None

    # A process that is being reaped while /proc is read makes the read fail with ESRCH
    # (ProcessLookupError) rather than ENOENT; either way it is gone.
    def op_children(self, pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            return []

    def op_alive(self, pids):
        return [p for p in pids if os.path.exists(f"/proc/{p}") and not self._is_zombie(p)]

    @staticmethod
    def _is_zombie(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except (FileNotFoundError, ProcessLookupError):
            return True

    def op_kill_strays(self):
        """Kills every process but the agent and the services' process trees; returns their pids."""
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
                except (FileNotFoundError, ProcessLookupError):
                    pass
        keep = {1} | {p.pid for p in self.services.values()}
        changed = True
        while changed:
            changed = False
            for pid, ppid in parents.items():
                if ppid in keep and pid not in keep and ppid != 1:
                    keep.add(pid)
                    changed = True
        strays = [pid for pid in parents if pid not in keep]
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return strays

    def op_wait_port(self, port, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.01)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Agent(json.loads(sys.argv[1])).serve()


if __name__ == "__main__":
    main()
