"""Signals that end `k4-cert update` half-way: SIGTERM (a cancelled CI job), SIGHUP (a closed
terminal) and SIGINT, during a slow download and while `sudo tar` extracts. The tool must end within
seconds with status 1, leave no program of its own running, no temporary file in /tmp, and the cache
and the installed certificate as they were."""

import json
import os
import signal

import pytest

from k4e2e import (CONFIG_CLIENT_CERT, DOWNLOAD_CACHE_DIR, CertArchive, cert_dump, install_cert, key,
                   leftover_temporaries)

ARCHIVE = "devel-1.update.tar.gz"
GRACE_SECONDS = 5.0

# Runs the tool as the leader of its own process group (as a shell or a CI runner starts a job), waits
# until it is in the wanted phase, signals it (the process alone or its whole group), and prints as
# JSON how it ended and which processes that it started outlived it. The sandbox has its own network
# and PID namespaces: an established connection to port 443 is the tool's download, and /proc lists
# every process of the sandbox.
DRIVER = r"""
import json, os, signal, subprocess, sys, time

config = json.loads(sys.argv[1])

def alive_processes():
    found = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                state = f.read().rsplit(')', 1)[1].split()[0]
            with open(f'/proc/{entry}/cmdline', 'rb') as f:
                argv = f.read().split(b'\0')
        except OSError:
            continue
        if state != 'Z':
            found[int(entry)] = ' '.join(a.decode(errors='replace') for a in argv if a)
    return found

def downloading():
    with open('/proc/net/tcp') as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[2].endswith(':01BB') and row[3] == '01' for row in rows)

def extracting():
    return any(os.path.basename(argv.split(' ', 1)[0]) == 'tar' for argv in alive_processes().values())

reached = {'download': downloading, 'extraction': extracting}[config['phase']]
before = set(alive_processes())
tool = subprocess.Popen(sys.argv[2:], process_group=0, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
deadline = time.monotonic() + 30
while not reached() and tool.poll() is None and time.monotonic() < deadline:
    time.sleep(0.02)
outcome = {'reached': reached() and tool.poll() is None}
if outcome['reached']:
    time.sleep(0.5)  # well inside the phase: bytes arriving, tar at work
    signalled = time.monotonic()
    if config['target'] == 'group':
        os.killpg(tool.pid, config['signal'])
    else:
        os.kill(tool.pid, config['signal'])
    try:
        out, err = tool.communicate(timeout=config['grace'] * 3)
        outcome['killed'] = False
    except subprocess.TimeoutExpired:
        os.killpg(tool.pid, signal.SIGKILL)
        out, err = tool.communicate()
        outcome['killed'] = True
    outcome['seconds'] = time.monotonic() - signalled
else:
    os.killpg(tool.pid, signal.SIGKILL)
    out, err = tool.communicate()
outcome['left'] = {pid: argv for pid, argv in alive_processes().items()
                   if pid not in before and pid != os.getpid()}
outcome.update(status=tool.returncode, stdout=out.decode(errors='replace'), stderr=err.decode(errors='replace'))
print(json.dumps(outcome))
"""


def _prime_cache(sandbox):
    """Installs a certificate and runs one complete `update`, so that the cache holds an archive and its
    entity tag; returns what the cache and "/tmp" hold then."""
    cn = install_cert(sandbox)
    sandbox.https.put_cert_archive(ARCHIVE, CertArchive().file(CONFIG_CLIENT_CERT[1:], cert_dump(cn)).build())
    sandbox.https.put_keyring(key("repo").data)
    primed = sandbox.k4_cert("update")
    assert primed.status == 0, primed
    cache = {name: sandbox.read_bytes(f"{DOWNLOAD_CACHE_DIR}/{name}") for name in sandbox.listdir(DOWNLOAD_CACHE_DIR)}
    assert f"{ARCHIVE}.etag" in cache, cache
    return cache, sandbox.listdir("/tmp")


def _serve_slow_download(sandbox):
    # Two mebibytes at 64 KiB/s: half a minute, far more than a reaction to the signal may take.
    sandbox.https.put_cert_archive(ARCHIVE, os.urandom(2 << 20))
    sandbox.https.throttle(sandbox.settings.download_path + ARCHIVE, 64 << 10)
    return {}


def _serve_slow_extraction(sandbox):
    # GNU tar reads TAR_OPTIONS; sudo passes it on with this rule. tar then sleeps at its first record,
    # with the archive downloaded and the extraction under way.
    sandbox.write("/etc/sudoers.d/k4-e2e-tar-options", 'Defaults env_keep += "TAR_OPTIONS"\n', mode=0o440)
    renewed = cert_dump(sandbox.settings.name_to_cn("devel-1.devel"), not_before="May  1 08:00:00 2024 GMT")
    archive = (CertArchive().file(CONFIG_CLIENT_CERT[1:], renewed)
               .file("srv/k4-e2e-filler", bytes(20 << 10)).build())
    sandbox.https.put_cert_archive(ARCHIVE, archive)
    return {"TAR_OPTIONS": "--checkpoint=1 --checkpoint-action=sleep=60"}


@pytest.mark.parametrize("sig, target, phase", [
    ("SIGTERM", "process", "download"),
    ("SIGHUP", "process", "download"),
    ("SIGINT", "process", "download"),
    ("SIGTERM", "process", "extraction"),
    ("SIGINT", "group", "extraction"),  # Ctrl-C: the terminal signals the whole foreground group
])
def test_signal_ends_the_update_cleanly_with_status_1(sandbox, sig, target, phase):
    cache, tmp = _prime_cache(sandbox)
    installed = sandbox.read_bytes(CONFIG_CLIENT_CERT)
    env = {"download": _serve_slow_download, "extraction": _serve_slow_extraction}[phase](sandbox)
    config = {"signal": int(getattr(signal, sig)), "target": target, "phase": phase, "grace": GRACE_SECONDS}
    run = sandbox.run(["/usr/bin/python3", "-c", DRIVER, json.dumps(config), sandbox.binary(), "update"],
                      env=env, timeout=120)
    assert run.status == 0, run
    outcome = json.loads(run.stdout)
    assert outcome["reached"], f"the update never reached its {phase}: {outcome}"
    assert (outcome["status"], outcome["killed"]) == (1, False), outcome
    assert outcome["seconds"] < GRACE_SECONDS, outcome
    assert "k4-cert: error: " in outcome["stderr"], outcome
    assert outcome["left"] == {}, outcome
    assert sandbox.listdir("/tmp") == tmp and not leftover_temporaries(sandbox)
    assert {name: sandbox.read_bytes(f"{DOWNLOAD_CACHE_DIR}/{name}")
            for name in sandbox.listdir(DOWNLOAD_CACHE_DIR)} == cache
    assert sandbox.read_bytes(CONFIG_CLIENT_CERT) == installed
