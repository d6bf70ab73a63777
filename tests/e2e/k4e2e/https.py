"""The HTTPS server of the sandbox: nginx on 127.0.0.1:443 for every host of the build settings.

Files put into the document root are served as nginx serves static files: with its own entity tags
("<mtime hex>-<size hex>" in quotes) and 304 answers to a matching "If-None-Match". Special answers
(an error status with a body, a redirect, a chosen entity tag, no entity tag, a content coding) are
exact-match locations of a regenerated configuration; nginx reloads it and the call returns once the
old workers are gone. Every request is logged as one JSON object (method, host, uri, status,
If-None-Match, ETag sent, Accept-Encoding).
Header values are bytes on the wire; where they are not UTF-8 (an entity tag "caf\xe9" in Latin-1), the
configuration and the log carry them as `str` with surrogate escapes, so `value.encode("utf-8",
"surrogateescape")` gives the bytes back.
"""

import json
import re
import signal
import time

NGINX_DIR = "/run/k4-e2e/nginx"
DOCROOT = "/run/k4-e2e/www"
BODIES = f"{NGINX_DIR}/bodies"
ACCESS_LOG = f"{NGINX_DIR}/access.log"
ERROR_LOG = f"{NGINX_DIR}/error.log"
CONF = f"{NGINX_DIR}/nginx.conf"
PORT = 443
_MTIME_BASE = 1_600_000_000

_TEMPLATE = """\
daemon off;
master_process on;
worker_processes 1;
user root root;
pid {dir}/nginx.pid;
error_log {error_log} info;
events {{ worker_connections 64; }}
http {{
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    log_format k4 escape=json '{{"method":"$request_method","host":"$host","uri":"$request_uri",'
                              '"status":$status,"if_none_match":"$http_if_none_match",'
                              '"etag":"$sent_http_etag","user_agent":"$http_user_agent",'
                              '"accept_encoding":"$http_accept_encoding"}}';
    access_log {access_log} k4;
    default_type application/octet-stream;
    keepalive_timeout 5;
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name _;
        ssl_certificate /run/k4-e2e/ca/server.crt;
        ssl_certificate_key /run/k4-e2e/ca/server.key;
        root {docroot};
        location / {{ }}
        location /__k4_e2e_body/ {{ internal; etag off; root {bodies}; }}
{routes}    }}
}}
"""

_SAFE_PATH = re.compile(r"^/[A-Za-z0-9._~/-]*$")
# A file's path may also hold characters that a URL encodes: nginx decodes the request's path before
# it looks the file up.
_SAFE_FILE_PATH = re.compile(r"^/[^\x00-\x1f\x7f]*$")
# Printable ASCII, and the bytes 0x80-0xff as surrogate escapes.
_SAFE_VALUE = re.compile(r"^[\x20-\x7e\udc80-\udcff]*$")


class HttpsServer:
    """nginx inside the sandbox. Paths are URL paths ("/certs/devel-1.update.tar.gz"); they are the
    same for every host name of the settings."""

    port = PORT
    docroot = DOCROOT

    def __init__(self, sandbox):
        self.sb = sandbox
        self.routes = {}
        self._puts = 0
        self._bodies = 0
        self._started = False
        self._config_is_default = False

    # ---- life cycle ----------------------------------------------------------------------------
    def prepare(self):
        sb = self.sb
        for d in (NGINX_DIR, f"{NGINX_DIR}/tmp", BODIES, DOCROOT):
            sb.mkdir(d)
        self._write_config()

    def start(self):
        sb = self.sb
        sb._call("service_start", name="nginx", log=f"{NGINX_DIR}/nginx.out",
                 argv=["/usr/sbin/nginx", "-e", ERROR_LOG, "-c", CONF])
        if not sb._call("wait_port", port=PORT):
            raise RuntimeError("nginx did not start:\n" + sb.read_text(ERROR_LOG))
        self._started = True

    def reset(self):
        """Empty document root with "/certs/", no special answers, empty request log."""
        sb = self.sb
        sb._call("clear_dir", path=DOCROOT)
        sb.mkdir(f"{DOCROOT}{sb.settings.download_path}")
        if self.routes or not self._config_is_default:
            self.routes = {}
            self._apply()
        sb._call("clear_dir", path=BODIES)
        sb.mkdir(f"{BODIES}/__k4_e2e_body")
        sb.write(ACCESS_LOG, "")

    # ---- content -------------------------------------------------------------------------------
    def put(self, path, content, mode=0o644) -> str:
        """Serves `content` at URL path `path` and returns the entity tag nginx will send for it.
        Each put gets a distinct modification time, so a changed file always gets a new tag. `path`
        is the decoded path: a file "/certs/a#b.tar.gz" answers the request "/certs/a%23b.tar.gz"."""
        self._check_file_path(path)
        data = content.encode() if isinstance(content, str) else bytes(content)
        self._puts += 1
        mtime = _MTIME_BASE + self._puts
        target = DOCROOT + path
        self.sb.write(target, data, mode=mode)
        self.sb._call("utime", path=target, mtime=mtime)
        return f'"{mtime:x}-{len(data):x}"'

    def put_cert_archive(self, file_name, content) -> str:
        """Serves a file below the certificate base URL (e.g. "devel-1.update.tar.gz")."""
        return self.put(self.sb.settings.download_path + file_name, content)

    def put_keyring(self, content) -> str:
        """Serves the repository keyring at "/deb-k4w-keyring.gpg"."""
        return self.put("/deb-k4w-keyring.gpg", content)

    def remove(self, path):
        """Stops serving the file at `path` (then nginx answers 404)."""
        self._check_file_path(path)
        self.sb.remove(DOCROOT + path)

    def etag_of(self, path) -> str:
        """The entity tag nginx sends for the file now at `path`."""
        st = self.sb.stat(DOCROOT + path)
        return f'"{int(st.mtime):x}-{st.size:x}"'

    # ---- special answers -----------------------------------------------------------------------
    def respond(self, path, status, body=b""):
        """Makes `path` answer `status` (e.g. 404, 500) with exactly `body` (text or bytes)."""
        self._check_path(path)
        data = body.encode() if isinstance(body, str) else bytes(body)
        self._bodies += 1
        n = self._bodies
        self.sb.write(f"{BODIES}/__k4_e2e_body/{n}", data)
        self.routes[path] = f"error_page {int(status)} /__k4_e2e_body/{n}; return {int(status)};"
        self._apply()

    def redirect(self, path, location, status=302):
        """Makes `path` answer a redirect to `location` (an absolute URL)."""
        self._check_path(path)
        self._check_value(location, forbidden="\"\\$")
        self.routes[path] = f'return {int(status)} "{location}";'
        self._apply()

    def serve_with_etag(self, path, etag):
        """Serves the file at `path` with the entity tag `etag` exactly as given (quotes, "W/" prefix;
        text, or bytes that need not be UTF-8) and a 304 answer when "If-None-Match" equals it byte for
        byte."""
        self._check_path(path)
        if isinstance(etag, bytes):
            etag = etag.decode("utf-8", "surrogateescape")
        self._check_value(etag, forbidden="'\\$")
        self.routes[path] = (f"etag off; add_header ETag '{etag}' always; "
                             f"if ($http_if_none_match = '{etag}') {{ return 304; }}")
        self._apply()

    def not_modified(self, path):
        """Makes `path` answer 304 to every request, one without "If-None-Match" included (a server or a
        proxy before it that confuses its caches)."""
        self._check_path(path)
        self.routes[path] = "return 304;"
        self._apply()

    def throttle(self, path, bytes_per_second):
        """Serves the file at `path` at no more than `bytes_per_second` (nginx `limit_rate`), so that a
        large file takes its time to arrive."""
        self._check_path(path)
        self.routes[path] = f"limit_rate {int(bytes_per_second)};"
        self._apply()

    def serve_coded(self, path, coding):
        """Serves the file at `path` as a body in the content coding `coding` ("gzip", "deflate", or a
        name no client knows): the answer says "Content-Encoding: <coding>" whatever "Accept-Encoding"
        the request had. The file put there must already hold the coded bytes; nginx sends them as
        they are."""
        self._check_path(path)
        self._check_value(coding, forbidden="'\\$")
        self.routes[path] = f"add_header Content-Encoding '{coding}';"
        self._apply()

    def serve_without_etag(self, path):
        """Serves the file at `path` without an "ETag" header (and never answers 304 for it)."""
        self._check_path(path)
        self.routes[path] = "etag off; if_modified_since off;"
        self._apply()

    # ---- observation ---------------------------------------------------------------------------
    def requests(self, wait_for=0, timeout=2.0) -> list:
        """The requests logged since the reset, oldest first, as dicts (method, host, uri, status,
        if_none_match, etag, user_agent, accept_encoding). nginx logs after answering, so this waits until
        at least `wait_for` are in."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.sb.read_bytes(ACCESS_LOG).decode("utf-8", "surrogateescape")
            lines = [line for line in log.splitlines() if line.strip()]
            if len(lines) >= wait_for or time.monotonic() > deadline:
                return [json.loads(line) for line in lines]
            time.sleep(0.02)

    def error_log(self) -> str:
        """nginx's error log."""
        return self.sb.read_text(ERROR_LOG)

    # ---- configuration -------------------------------------------------------------------------
    def _write_config(self):
        routes = "".join(f"        location = {path} {{ {body} }}\n" for path, body in self.routes.items())
        conf = _TEMPLATE.format(dir=NGINX_DIR, error_log=ERROR_LOG, access_log=ACCESS_LOG, port=PORT,
                                docroot=DOCROOT, bodies=BODIES, routes=routes)
        self.sb.write(CONF, conf.encode("utf-8", "surrogateescape"))
        self._config_is_default = not self.routes

    def _apply(self):
        self._write_config()
        if not self._started:
            return
        sb = self.sb
        check = sb.run_root(["/usr/sbin/nginx", "-t", "-q", "-e", ERROR_LOG, "-c", CONF])
        if check.status != 0:
            raise RuntimeError(f"nginx refuses the configuration:\n{check}")
        master = int(sb.read_text(f"{NGINX_DIR}/nginx.pid"))
        # The PID file holds the sandbox's PID of the master; the agent sees the same numbers.
        old = sb._call("children", pid=master)
        sb._call("service_signal", name="nginx", sig=int(signal.SIGHUP))
        deadline = time.monotonic() + 10
        while True:
            new = [p for p in sb._call("children", pid=master) if p not in old]
            if new and not sb._call("alive", pids=old):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not reload:\n" + self.error_log())
            time.sleep(0.01)

    @staticmethod
    def _check_path(path):
        if not _SAFE_PATH.match(path) or "/../" in path or path.endswith("/.."):
            raise ValueError(f"unsupported URL path for the test server: {path!r}")

    @staticmethod
    def _check_file_path(path):
        if not _SAFE_FILE_PATH.match(path) or "/../" in path or path.endswith("/.."):
            raise ValueError(f"unsupported file path for the test server: {path!r}")

    @staticmethod
    def _check_value(value, forbidden):
        # The value stands inside a quoted nginx string: no quote of that kind, no escape, no variable.
        if not _SAFE_VALUE.match(value) or any(c in value for c in forbidden):
            raise ValueError(f"unsupported value for the test server: {value!r}")
