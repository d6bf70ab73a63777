"""Certificate archives for the tests: gzip-compressed tar archives whose member names are paths below
"/" without the leading slash ("etc/ssl/korvanth/config_client.crt")."""

import io
import tarfile
import time

INCOMING_MARKER = ".__k4_cert_incoming__"
TEMPLATE_MARKER = ".__k4_cert_template__"


class CertArchive:
    """Builder of a certificate archive; members keep the order in which they are added.

        archive = (CertArchive()
                   .directory("etc/ssl/korvanth")
                   .file("etc/ssl/korvanth/config_client.crt", cert_dump("devel-1.devel.korvanth.test"))
                   .template("etc/ssl/korvanth/client.key", "# key follows\\n")
                   .symlink("etc/ssl/korvanth/current.crt", "config_client.crt")
                   .build())
    """

    def __init__(self):
        self._members = []  # (TarInfo, data or None)
        self._mtime = int(time.time())

    def file(self, name, content, mode=0o644):
        """A regular member; `content` text or bytes. Whether it is a plain member or a marked one
        (extracted under a temporary name, then moved) follows from its name's extension."""
        data = content.encode() if isinstance(content, str) else bytes(content)
        info = self._info(name, tarfile.REGTYPE, mode)
        info.size = len(data)
        self._members.append((info, data))
        return self

    def template(self, name, content="", mode=0o644):
        """A template member: `name` followed by the template marker ("client.crt" becomes
        "client.crt.__k4_cert_template__"); filled with the issued certificate ("crt") or key ("key")."""
        return self.file(name + TEMPLATE_MARKER, content, mode)

    def directory(self, name, mode=0o755):
        """A directory member."""
        self._members.append((self._info(name, tarfile.DIRTYPE, mode), None))
        return self

    def symlink(self, name, target):
        """A symbolic link member pointing at `target` (as written)."""
        info = self._info(name, tarfile.SYMTYPE, 0o777)
        info.linkname = target
        self._members.append((info, None))
        return self

    def hardlink(self, name, target):
        """A hard link member to the earlier member `target` (a member name)."""
        info = self._info(name, tarfile.LNKTYPE, 0o644)
        info.linkname = target
        self._members.append((info, None))
        return self

    def names(self) -> list:
        """The member names, in order."""
        return [info.name for info, _ in self._members]

    def build(self) -> bytes:
        """The archive as gzip-compressed tar bytes."""
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
            for info, data in self._members:
                tar.addfile(info, io.BytesIO(data) if data is not None else None)
        return buffer.getvalue()

    def _info(self, name, kind, mode):
        info = tarfile.TarInfo(name)
        info.type = kind
        info.mode = mode
        info.mtime = self._mtime
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        return info
