"""Remote archives: build/tar talking to build/deck through a remote shell.

A fake remote shell (a script that runs the server command locally) and a
real one (ssh to our own sshd on 127.0.0.1) carry the same round trips;
every result is compared with the same operation on a local archive.
Hostile servers are scripts that answer wrongly.
"""
import gzip
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import IN_CI, TAR, clean_env, run_on_stream

BUILD = Path(os.environ.get("TAR_BUILD_DIR", TAR.parent))
DECK = (BUILD / "deck").resolve()

FAKE_SHELL = """#!/bin/sh
# host [-l user] command: log the arguments, run the command here.
printf '%s\\n' "$@" >> {log}
shift
if [ "$1" = "-l" ]; then shift 2; fi
{run} "$@"
"""


def write_script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


@pytest.fixture
def fake_shell(tmp_path):
    return write_script(tmp_path / "fakersh",
                        FAKE_SHELL.format(log=tmp_path / "rsh.log", run="exec"))


def remote_opts(shell, server=DECK):
    return [f"--rsh-command={shell}", f"--deck-command={server}"]


def make_tree(root):
    root.mkdir()
    (root / "a").write_bytes(os.urandom(150_000))
    (root / "b.txt").write_text("some text\n" * 50)
    (root / "sub").mkdir()
    (root / "sub" / "c").write_bytes(b"")
    (root / "sub" / "d").write_bytes(b"\0" * 20_000 + b"end")
    os.symlink("a", root / "link")
    for p in [root / "a", root / "b.txt", root / "sub" / "c", root / "sub" / "d",
              root / "sub", root]:
        os.utime(p, (1_600_000_000, 1_600_000_000))
    return root


def snapshot(root):
    """Everything extraction restores: kind, mode, mtime and contents."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            st = p.lstat()
            rel = str(p.relative_to(root))
            if p.is_symlink():
                out[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                out[rel] = ("dir", st.st_mode, st.st_mtime_ns)
            else:
                out[rel] = ("file", st.st_mode, st.st_mtime_ns, p.read_bytes())
    return out


def round_trip(tar, tmp_path, remote, options):
    """Create, list and extract remotely and locally; compare all three."""
    tree = make_tree(tmp_path / "tree")
    suffix = ".tar.gz" if "-z" in options else ".tar"
    local, far = tmp_path / ("local" + suffix), tmp_path / ("far" + suffix)
    name = f"{remote['host']}:{far}"
    tar.ok(*options, "-cf", local, "-C", tmp_path, "tree")
    tar.ok(*options, "-cf", name, *remote["opts"], "-C", tmp_path, "tree")
    if "-z" in options:
        assert gzip.decompress(far.read_bytes()) == gzip.decompress(local.read_bytes())
    else:
        assert far.read_bytes() == local.read_bytes()

    listing = tar.ok(*options, "-tvf", local).stdout
    assert tar.ok(*options, "-tvf", name, *remote["opts"]).stdout == listing
    # A compressed remote archive is recognised without being told.
    assert tar.ok("-tvf", name, *remote["opts"]).stdout == listing

    for where in ("x-local", "x-far"):
        (tmp_path / where).mkdir()
    tar.ok(*options, "-xf", local, "-C", tmp_path / "x-local")
    tar.ok(*options, "-xf", name, *remote["opts"], "-C", tmp_path / "x-far")
    expected = snapshot(tmp_path / "x-local")
    assert expected == snapshot(tree.parent / "x-far")
    assert snapshot(tmp_path / "x-local" / "tree") == snapshot(tree)


ROUND_TRIPS = {"default": [], "one-block records": ["-b", "1"],
               "megabyte records": ["-b", "2048"], "pax": ["--format=pax", "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime"],
               "gzip": ["-z"], "gzip megabyte records": ["-z", "-b", "2048"],
               "seeking past members": ["--seek"]}


@pytest.mark.parametrize("options", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip_fake_shell(tar, tmp_path, fake_shell, options):
    round_trip(tar, tmp_path, {"host": "localhost", "opts": remote_opts(fake_shell)}, options)


# Changing an archive in place: each step runs on a local copy and on the
# same archive reached through the server, which must stay identical.
MODIFY_STEPS = {
    "append": [["-r", "-f", "{a}", "new"]],
    "update": [["-u", "-f", "{a}", "tree"]],
    "delete": [["--delete", "-f", "{a}", "tree/b.txt", "tree/sub"]],
    "concatenate": [["-A", "-f", "{a}", "{other}"]],
    "append then delete": [["-r", "-f", "{a}", "new"], ["--delete", "-f", "{a}", "tree/a"]],
}


@pytest.mark.parametrize("name", MODIFY_STEPS)
def test_modify_in_place(tar, tmp_path, fake_shell, name):
    tree = make_tree(tmp_path / "tree")
    (tmp_path / "new").write_text("appended\n")
    tar.ok("-cf", tmp_path / "other.tar", "new")
    tar.ok("-cf", tmp_path / "local.tar", "tree")
    (tmp_path / "far.tar").write_bytes((tmp_path / "local.tar").read_bytes())
    # Newer than in the archive, so -u stores it again.
    os.utime(tree / "b.txt", (1_700_000_000, 1_700_000_000))
    for step in MODIFY_STEPS[name]:
        for archive, extra in ((tmp_path / "local.tar", []),
                               (f"localhost:{tmp_path}/far.tar", remote_opts(fake_shell))):
            args = [a.format(a=archive, other=tmp_path / "other.tar") for a in step]
            tar.ok(*args, *extra)
    far, local = (tmp_path / "far.tar").read_bytes(), (tmp_path / "local.tar").read_bytes()
    if any("--delete" in step for step in MODIFY_STEPS[name]):
        # The protocol has no truncation: a remote file keeps its old tail
        # after the new end-of-archive blocks, where no reader looks.
        assert far[:len(local)] == local
    else:
        assert far == local
    assert (tar.ok("-tvf", tmp_path / "far.tar").stdout
            == tar.ok("-tvf", tmp_path / "local.tar").stdout)


@pytest.mark.parametrize("prefix,expected", [
    ("localhost", ["localhost"]),
    ("operator@localhost", ["localhost", "-l", "operator"]),
    ("@localhost", ["localhost"]),
])
def test_remote_shell_arguments(tar, tmp_path, fake_shell, prefix, expected):
    (tmp_path / "f").write_text("x")
    tar.ok("-cf", f"{prefix}:{tmp_path}/a.tar", *remote_opts(fake_shell), "f")
    log = (tmp_path / "rsh.log").read_text().splitlines()
    assert log == expected + [str(DECK)]
    assert tar.ok("-tf", tmp_path / "a.tar").stdout == "f\n"


def test_requests_on_the_wire(tar, tmp_path):
    # The shell keeps a copy of every request the archiver sends.
    shell = write_script(tmp_path / "teersh", FAKE_SHELL.format(
        log=tmp_path / "rsh.log", run=f"tee {tmp_path}/requests |"))
    (tmp_path / "f").write_text("data")
    archive = tmp_path / "a.tar"
    tar.ok("-cf", f"localhost:{archive}", *remote_opts(shell), "f")
    sent = (tmp_path / "requests").read_bytes()
    opening = b"O%s\n%d O_WRONLY|O_CREAT\n" % (bytes(archive), os.O_WRONLY | os.O_CREAT)
    record = archive.read_bytes()
    assert len(record) == 10240
    assert sent == opening + b"W10240\n" + record + b"C\n"

    tar.ok("-tf", f"localhost:{archive}", *remote_opts(shell))
    sent = (tmp_path / "requests").read_bytes()
    assert sent.startswith(b"O%s\n0 O_RDONLY\nR10240\n" % bytes(archive))
    assert sent.endswith(b"C\n")


@pytest.mark.parametrize("source", ["file", "fifo"])
def test_compressed_remote_archive_is_opened_once(tar, tmp_path, source):
    # The record read to recognise the compression goes on to the
    # decompressor with the rest: the server opens the archive once, so a
    # remote FIFO loses nothing either.
    shell = write_script(tmp_path / "teersh", FAKE_SHELL.format(
        log=tmp_path / "rsh.log", run=f"tee -a {tmp_path}/requests |"))
    make_tree(tmp_path / "tree")
    tar.ok("-czf", tmp_path / "a.tgz", "-C", tmp_path, "tree")
    listing = tar.ok("-tvf", tmp_path / "a.tgz").stdout
    data = (tmp_path / "a.tgz").read_bytes()
    args = ["-tvf", "@", *remote_opts(shell)]
    if source == "file":
        (tmp_path / "far.bin").write_bytes(data)
        r = tar(*[f"localhost:{tmp_path}/far.bin" if a == "@" else a for a in args])
    else:
        r = run_on_stream(tar, "fifo", data, args, name="far.bin", prefix="localhost:")
    assert (r.returncode, r.stdout, r.stderr) == (0, listing, "")
    sent = (tmp_path / "requests").read_bytes()
    assert sent.startswith(b"O%s/far.bin\n0 O_RDONLY\nR10240\n" % bytes(tmp_path))
    assert sent.count(b"O_RDONLY") == 1


@pytest.mark.parametrize("name,local_file", [
    ("./back:up", "back:up"),
    (":colon", ":colon"),
    ("dir/x:y", "dir/x:y"),
])
def test_names_that_stay_local(tar, tmp_path, fake_shell, name, local_file):
    (tmp_path / "dir").mkdir()
    (tmp_path / "f").write_text("x")
    tar.ok("-cf", name, *remote_opts(fake_shell), "f")
    assert (tmp_path / local_file).stat().st_size == 10240
    assert not (tmp_path / "rsh.log").exists()


def test_force_local(tar, tmp_path, fake_shell):
    (tmp_path / "f").write_text("x")
    tar.ok("--force-local", "-cf", "host:file", *remote_opts(fake_shell), "f")
    assert (tmp_path / "host:file").exists()
    assert not (tmp_path / "rsh.log").exists()
    assert tar.ok("--force-local", "-tf", "host:file").stdout == "f\n"


# Servers that misbehave: each is a shell script run as the remote shell.
# "open" answers the open request (two lines) with A0 first.
OPEN_OK = "read a; read b; echo A0\n"
BAD_SERVERS = {
    "garbage reply": ("-t", "read a; read b; echo garbage\n", "Cannot open: Input/output error"),
    "reply line too long": ("-t", "read a; read b; printf 'A%070d\\n' 0\n",
                            "Cannot open: Input/output error"),
    "no reply at all": ("-t", "exit 0\n", "Cannot open: Input/output error"),
    "error number not a number": ("-t", "read a; read b; printf 'Exyz\\nbad\\n'\n",
                                  "Cannot open: Input/output error"),
    "finished reply": ("-t", "read a; read b; printf 'F28\\nfull\\n'\n",
                       "Cannot open: No space left on device"),
    "error reply": ("-t", "read a; read b; printf 'E13\\nno\\n'\n",
                    "Cannot open: Permission denied"),
    "read reply claims too much": ("-t", OPEN_OK + "read r; echo A99999; head -c 99999 /dev/zero\n",
                                   "Cannot read: Input/output error"),
    "short read data": ("-t", OPEN_OK + "read r; echo A10240; head -c 100 /dev/zero\n",
                        "Cannot read: Input/output error"),
    "read reply with trailing garbage": ("-t", OPEN_OK + "read r; echo A10240x\n",
                                         "Cannot read: Input/output error"),
    "read error reply": ("-t", OPEN_OK + "read r; printf 'E5\\nio\\n'; read r\n",
                         "Cannot read: Input/output error"),
    # The server takes the record down the pipe and dies before replying:
    # nothing is counted as written.
    "dies after taking the data": ("-c", OPEN_OK + "head -c 10247 >/dev/null\n",
                                   "Cannot write: Input/output error"),
    "dies after taking large data": ("-c -b 256", OPEN_OK + "head -c 131080 >/dev/null\n",
                                     "Cannot write: Input/output error"),
    "dies before the data": ("-c", OPEN_OK + "exit 0\n", "Cannot write: Input/output error"),
    "dies before large data": ("-c -b 256", OPEN_OK + "exit 0\n",
                               "Cannot write: Input/output error"),
    "write error reply": ("-c", OPEN_OK + "head -c 10247 >/dev/null; printf 'E28\\nfull\\n'\n",
                          "Cannot write: No space left on device"),
    "write reply counts too much": ("-c", OPEN_OK + "head -c 10247 >/dev/null; echo A20000\n",
                                    "Cannot write: Input/output error"),
}


@pytest.mark.parametrize("name", BAD_SERVERS)
def test_misbehaving_server(tar, tmp_path, name):
    op, script, message = BAD_SERVERS[name]
    shell = write_script(tmp_path / "badrsh", "#!/bin/sh\n" + script)
    (tmp_path / "f").write_text("x")
    if op.startswith("-c"):
        args = [*op.split()[1:], "-cf", "localhost:a.tar", "f"]
    else:
        args = ["-tf", "localhost:a.tar"]
    r = tar(*args, *remote_opts(shell), timeout=30)
    assert r.returncode == 2, r
    assert f"tar: localhost\\:a.tar: {message}\n" in r.stderr
    assert "Wrote only" not in r.stderr
    assert "Error is not recoverable: exiting now" in r.stderr


def test_remote_shell_cannot_start(tar, tmp_path):
    r = tar("-tf", "localhost:a.tar", f"--rsh-command={tmp_path}/nosuch")
    assert r.returncode == 2
    assert "tar: Cannot execute remote shell: No such file or directory\n" in r.stderr
    assert "tar: localhost\\:a.tar: Cannot open: Input/output error\n" in r.stderr


def test_host_that_does_not_resolve(tar, tmp_path, fake_shell):
    # A blank makes the name invalid before any lookup leaves the host.
    r = tar("-tf", "no host:a.tar", *remote_opts(fake_shell))
    assert r.returncode == 128
    assert "tar: Cannot connect to no host: resolve failed\n" in r.stderr
    assert not (tmp_path / "rsh.log").exists()


def test_server_error_reaches_the_archiver(tar, tmp_path, fake_shell):
    r = tar("-tf", f"localhost:{tmp_path}/nosuch/a.tar", *remote_opts(fake_shell))
    assert r.returncode == 2
    assert "Cannot open: No such file or directory" in r.stderr


def test_default_remote_shell_and_server(tar, tmp_path):
    # With neither option the archiver runs /usr/bin/rsh with the default
    # server command; where rsh is not installed that is an exec failure.
    r = tar("-tf", "localhost:a.tar", timeout=60)
    assert r.returncode == 2
    failed = "tar: Cannot execute remote shell: No such file or directory\n" in r.stderr
    assert failed == (not os.path.exists("/usr/bin/rsh"))


# ---- Over a real remote shell ------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def sshd(tmp_path):
    sshd_path, keygen = "/usr/sbin/sshd", shutil.which("ssh-keygen")
    ssh = shutil.which("ssh")
    if not (os.path.exists(sshd_path) and keygen and ssh):
        if IN_CI:
            pytest.fail("sshd, ssh or ssh-keygen is not installed")
        pytest.skip("sshd, ssh or ssh-keygen is not installed")
    d = tmp_path / "ssh"
    d.mkdir()
    for key in ("host_key", "user_key"):
        subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", d / key], check=True)
    shutil.copy(d / "user_key.pub", d / "authorized_keys")
    (d / "authorized_keys").chmod(0o600)
    if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
        # sshd run by root insists on its privilege-separation directory,
        # which the system creates when it starts its own sshd.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    port = free_port()
    (d / "sshd_config").write_text(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {d}/host_key
AuthorizedKeysFile {d}/authorized_keys
PidFile {d}/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AcceptEnv ASAN_OPTIONS UBSAN_OPTIONS
""")
    proc = subprocess.Popen([sshd_path, "-D", "-e", "-f", d / "sshd_config"],
                            stdout=subprocess.DEVNULL, stderr=open(d / "sshd.log", "wb"))
    try:
        deadline = time.monotonic() + 20
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail("sshd did not start: " + (d / "sshd.log").read_text())
            time.sleep(0.05)
        wrapper = write_script(d / "sshrsh", f"""#!/bin/sh
exec {ssh} -i {d}/user_key -p {port} -o StrictHostKeyChecking=no \\
  -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR "$@"
""")
        yield wrapper
    finally:
        proc.terminate()
        proc.wait(timeout=20)


@pytest.mark.parametrize("options", [[], ["-z", "-b", "2048"]], ids=["plain", "gzip"])
def test_round_trip_over_ssh(tar, tmp_path, sshd, options):
    round_trip(tar, tmp_path, {"host": "127.0.0.1", "opts": remote_opts(sshd)}, options)


def test_ssh_with_user(tar, tmp_path, sshd):
    import pwd
    user = pwd.getpwuid(os.getuid()).pw_name
    (tmp_path / "f").write_text("over ssh\n")
    tar.ok("-cf", f"{user}@127.0.0.1:{tmp_path}/a.tar", *remote_opts(sshd), "f")
    assert tar.ok("-tf", tmp_path / "a.tar").stdout == "f\n"


# ---- A server restricted by a forced command ---------------------------------------


def force_command(sshd, command):
    """Make every login with the test key run command instead of the one
    the client asks for, as an administrator does in authorized_keys."""
    d = sshd.parent
    key = (d / "user_key.pub").read_text().strip()
    (d / "authorized_keys").write_text(
        f'command="{command}",no-pty,no-port-forwarding,no-agent-forwarding {key}\n')


@pytest.fixture
def backup_host(tmp_path, sshd):
    """allowed/ is what deck serves; elsewhere/ is not, and allowed/out
    leads there."""
    for d in ("allowed/sub", "elsewhere"):
        (tmp_path / d).mkdir(parents=True)
    (tmp_path / "allowed" / "out").symlink_to("../elsewhere")
    (tmp_path / "allowed" / "abs").symlink_to(tmp_path / "elsewhere")
    (tmp_path / "allowed" / "in").symlink_to("sub")
    (tmp_path / "f").write_text("to back up\n")
    return sshd


# (archive name relative to the test directory, served?)
FORCED = [
    ("allowed/a.tar", True),
    ("allowed/sub/a.tar", True),
    ("allowed/in/a.tar", True),
    ("allowed/sub/../a.tar", True),
    ("elsewhere/a.tar", False),
    ("allowed/../elsewhere/a.tar", False),
    ("allowed/out/a.tar", False),
    ("allowed/abs/a.tar", False),
    ("allowedx/a.tar", False),
]


@pytest.mark.parametrize("name,served", FORCED, ids=[n for n, _ in FORCED])
def test_forced_command_serves_only_what_it_allows(tar, tmp_path, backup_host, name, served):
    force_command(backup_host, f"{DECK} --allow={tmp_path}/allowed")
    remote = f"127.0.0.1:{tmp_path}/{name}"
    r = tar("-cf", remote, *remote_opts(backup_host), "f")
    if served:
        assert r.returncode == 0, r
        assert tar.ok("-tf", remote, *remote_opts(backup_host)).stdout == "f\n"
        assert tar.ok("-tf", tmp_path / name).stdout == "f\n"
    else:
        assert r.returncode == 2, r
        assert f"tar: 127.0.0.1\\:{tmp_path}/{name}: Cannot open: Permission denied" in r.stderr, r
    assert list((tmp_path / "elsewhere").iterdir()) == []


def test_forced_read_only_server(tar, tmp_path, backup_host):
    tar.ok("-cf", tmp_path / "allowed" / "a.tar", "f")
    force_command(backup_host, f"{DECK} --allow={tmp_path}/allowed --read-only")
    remote = f"127.0.0.1:{tmp_path}/allowed/a.tar"
    assert tar.ok("-tf", remote, *remote_opts(backup_host)).stdout == "f\n"
    for args in (["-rf", remote, "f"], ["-cf", f"127.0.0.1:{tmp_path}/allowed/b.tar", "f"]):
        r = tar(*args, *remote_opts(backup_host))
        assert r.returncode == 2 and "Cannot open: Permission denied" in r.stderr, r
    assert tar.ok("-tf", tmp_path / "allowed" / "a.tar").stdout == "f\n"
    assert not (tmp_path / "allowed" / "b.tar").exists()


def test_forced_size_limit(tar, tmp_path, backup_host):
    (tmp_path / "big").write_bytes(os.urandom(300_000))
    force_command(backup_host, f"{DECK} --allow={tmp_path}/allowed --size-limit=100K")
    opts = remote_opts(backup_host)
    tar.ok("-cf", f"127.0.0.1:{tmp_path}/allowed/small.tar", *opts, "f")
    r = tar("-cf", f"127.0.0.1:{tmp_path}/allowed/big.tar", *opts, "big")
    assert r.returncode == 2 and "File too large" in r.stderr, r
    assert (tmp_path / "allowed" / "big.tar").stat().st_size <= 100 * 1024
