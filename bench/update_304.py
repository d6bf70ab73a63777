#!/usr/bin/python3
"""Times `k4-cert update` when the server has nothing new beside shell scripts that make the same two
conditional requests with curl (and would extract with tar), inside the end-to-end sandbox: nginx with
entity tags, real sudo, the test user. Run as root, through bench/update.

Usage: update_304.py K4_CERT_BINARY [RUNS]
"""

import json
import statistics
import sys

from sandboxed import run_in_sandbox  # first: it puts tests/e2e on the path
from k4e2e import HOME, CertArchive, cert_dump, install_cert, keyring

ARCHIVE = "devel-1.update.tar.gz"
WORK = f"{HOME}/bench"

# The network part of `update` in plain shell: each file is fetched with the stored entity tag and only a
# 200 answer is installed, then cached with its new tag. With --checks it also runs what the tool runs on
# every update besides the downloads: the legacy-key lookup and a look at each package source file.
CURL_SCRIPT = r"""#!/bin/bash
set -euo pipefail
cache=$HOME/bench/cache
fetch() {  # url, cache name, install command
    local url=$1 name=$2 install=$3 code
    code=$(curl -sS -o "$cache/$name.new" -w '%{http_code}' \
        --etag-compare "$cache/$name.etag" --etag-save "$cache/$name.etag.new" "$url")
    case $code in
    200) $install "$cache/$name.new"
         mv "$cache/$name.new" "$cache/$name"; mv "$cache/$name.etag.new" "$cache/$name.etag" ;;
    304) rm -f "$cache/$name.new" "$cache/$name.etag.new" ;;
    *) echo "unexpected status $code for $url" >&2; exit 5 ;;
    esac
}
install_archive() { sudo tar -xzf "$1" -C /; }
install_keyring() { sudo cp "$1" /usr/share/keyrings/deb-k4w-keyring.gpg; }
mkdir -p "$cache"
fetch "$UPDATE_URL" update.tar.gz install_archive
fetch "$KEYRING_URL" keyring.gpg install_keyring
if [ "${1:-}" = --checks ]; then
    for f in /etc/apt/sources.list.d/* /etc/apt/sources.list.d/.*; do
        [ -f "$f" ] && grep -qF "$APT_HOST" "$f" || true
    done
    apt-key list 2>/dev/null | grep -qF "$LEGACY_KEY" || true
fi
"""


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    run_in_sandbox("bench/update", sys.argv[1], lambda sandbox, settings: run(sandbox, settings, runs))


def run(sandbox, settings, runs):
    cn = install_cert(sandbox)
    sandbox.https.put_cert_archive(
        ARCHIVE, CertArchive().file("etc/ssl/korvanth/config_client.crt", cert_dump(cn)).build())
    sandbox.https.put_keyring(keyring("repo"))
    k4 = sandbox.binary()
    sandbox.mkdir(WORK, owner=sandbox.user)
    sandbox.write(f"{WORK}/update.sh", CURL_SCRIPT, mode=0o755, owner=sandbox.user)
    legacy = " ".join(settings.legacy_key_fingerprint[i:i + 4] for i in range(0, 20, 4))
    env = {"UPDATE_URL": settings.download_base_url + ARCHIVE, "KEYRING_URL": settings.keyring_url,
           "APT_HOST": settings.apt_host, "LEGACY_KEY": legacy}

    # Prime both caches with a 200 answer each, then make sure that a second run of each gets only 304s.
    for argv in ([k4, "update"], [f"{WORK}/update.sh"]):
        for _ in range(2):
            sandbox.run(argv, env=env, check=True)
    log = sandbox.https.requests(wait_for=8)
    if [r["status"] for r in log] != [200, 200, 304, 304] * 2:
        sys.exit(f"bench/update: the server did not answer 200 and then 304 as expected: {log}")

    commands = {"k4-cert update": f"{k4} update",
                "curl + tar script": f"bash {WORK}/update.sh",
                "the script + checks": f"bash {WORK}/update.sh --checks"}
    export = f"{WORK}/update.json"
    timing = sandbox.run(["hyperfine", "-N", "--warmup", "3", "--runs", str(runs), "--export-json", export,
                          *commands.values()], env=env, timeout=1800)
    if timing.status != 0:
        sys.exit(f"bench/update: hyperfine failed:\n{timing}")
    timed = sandbox.https.requests(wait_for=8 + 2 * (runs + 3) * len(commands))[8:]
    statuses = sorted({r["status"] for r in timed})
    medians = [statistics.median(r["times"]) for r in json.loads(sandbox.read_text(export))["results"]]

    tool, script, checked = medians
    print(f"k4-cert update (304, 304):          {tool * 1000:7.2f} ms (median of {runs})")
    print(f"curl + tar script (304, 304):       {script * 1000:7.2f} ms (median of {runs})")
    print(f"ratio:                              {tool / script:7.2f}x")
    print(f"script + apt-key list and sources:  {checked * 1000:7.2f} ms (median of {runs}; "
          "the tool runs these too)")
    print(f"ratio to it:                        {tool / checked:7.2f}x")
    print(f"answers during the timing: {len(timed)} requests, status {', '.join(map(str, statuses))}")


if __name__ == "__main__":
    main()
