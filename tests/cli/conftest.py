"""Harness for the black-box tests: run our own build/tar by explicit path.

Every test gets a fresh working directory and a clean environment
(LC_ALL=C, TZ=UTC, no TAR_OPTIONS or TAPE), and the program is started with
argv[0] = "tar" so that diagnostics read "tar: ...".
"""
import io
import os
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

# No child process of a test may outlive this many seconds: a program that
# hangs must fail its test, not stall the whole suite until the CTest
# limit. subprocess.run and Popen's wait and communicate take it as their
# default, so every use in every test file has a timeout, including the
# ones that do not name one.
CHILD_TIMEOUT = 300


def _with_default_timeout(function):
    def call(*args, timeout=None, **kw):
        return function(*args, timeout=CHILD_TIMEOUT if timeout is None else timeout, **kw)
    call.__wrapped__ = function
    return call


if not hasattr(subprocess.run, "__wrapped__"):
    subprocess.run = _with_default_timeout(subprocess.run)
    subprocess.Popen.wait = _with_default_timeout(subprocess.Popen.wait)
    subprocess.Popen.communicate = _with_default_timeout(subprocess.Popen.communicate)

ROOT = Path(__file__).resolve().parents[2]
TAR = Path(os.environ.get("TAR_BINARY", ROOT / "build" / "tar")).resolve()
IN_CI = os.environ.get("CI") == "true"


def require_tool(name):
    """Return the path of an external tool, skipping (failing in CI) without it."""
    path = shutil.which(name)
    if path is None:
        message = f"required tool {name!r} is not installed"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)
    return path


def ordinary_account(user):
    """Generator for a module fixture: (uid, gid) of an unprivileged
    account named user, made for the run when missing and removed after."""
    import pwd
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an ordinary user")
    require_tool("setpriv")
    made = False
    try:
        pwd.getpwnam(user)
    except KeyError:
        useradd = require_tool("useradd")
        subprocess.run([useradd, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        user], check=True)
        made = True
    pw = pwd.getpwnam(user)
    yield pw.pw_uid, pw.pw_gid
    if made:
        subprocess.run([require_tool("userdel"), user], check=False)


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("TAR_OPTIONS", "TAPE", "SIMPLE_BACKUP_SUFFIX",
                        "VERSION_CONTROL", "POSIXLY_CORRECT")
           and not k.startswith("LC_") and k != "LANG"}
    env["LC_ALL"] = "C"
    env["TZ"] = "UTC"
    if extra:
        env.update(extra)
    return env


class Result:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout_bytes = proc.stdout
        self.stderr_bytes = proc.stderr

    @property
    def stdout(self):
        return self.stdout_bytes.decode("utf-8", "surrogateescape")

    @property
    def stderr(self):
        return self.stderr_bytes.decode("utf-8", "surrogateescape")

    def __repr__(self):
        return (f"Result(rc={self.returncode}, stdout={self.stdout!r}, "
                f"stderr={self.stderr!r})")


class TarRunner:
    """Runs build/tar in the test's own directory."""

    def __init__(self, cwd):
        self.cwd = Path(cwd)
        self.binary = TAR

    def __call__(self, *args, input=None, env=None, cwd=None, timeout=120,
                 argv0="tar"):
        if not self.binary.exists():
            pytest.fail(f"{self.binary} is not built")
        if isinstance(input, str):
            input = input.encode()
        proc = subprocess.run(
            [argv0, *[os.fspath(a) for a in args]],
            executable=self.binary, cwd=cwd or self.cwd, input=input,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=clean_env(env), timeout=timeout)
        return Result(proc)

    def ok(self, *args, **kw):
        """Run and insist on exit status 0."""
        r = self(*args, **kw)
        assert r.returncode == 0, r
        return r


@pytest.fixture
def tar(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return TarRunner(tmp_path)


def open_fifo_writer(fifo, proc, timeout=60):
    """Open fifo for writing once proc has opened it for reading; returns
    the blocking descriptor. Fails instead of blocking for ever when proc
    ends or never opens it."""
    import errno
    import time
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
        if proc.poll() is not None or time.monotonic() > deadline:
            pytest.fail(f"tar never opened {fifo} (status {proc.returncode})")
        time.sleep(0.01)
    os.set_blocking(fd, True)
    return fd


def run_on_stream(tar, source, data, args, cwd=None, name="in.bin", prefix=""):
    """tar with the archive "-" from a pipe on standard input, or read from
    a FIFO (named name, in the test's directory) that a writer thread fills;
    "@" in args stands for the archive, the FIFO's name after prefix (a
    remote host, say)."""
    import threading
    if source == "pipe":
        return tar(*["-" if a == "@" else a for a in args], input=data, cwd=cwd)
    fifo = os.path.join(tar.cwd, name)
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    proc = subprocess.Popen(["tar", *[prefix + fifo if a == "@" else os.fspath(a) for a in args]],
                            executable=tar.binary, cwd=cwd or tar.cwd, env=clean_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fd = open_fifo_writer(fifo, proc)

    def feed():
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)
    writer = threading.Thread(target=feed)
    writer.start()
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        writer.join(timeout=60)
    proc.stdout, proc.stderr = out, err
    return Result(proc)


def read_output_until(proc, enough, limit=5):
    """What proc writes to its stdout pipe until enough(bytes so far) holds,
    the pipe ends or limit seconds pass."""
    import select
    import time
    start = time.monotonic()
    seen = b""
    while not enough(seen) and time.monotonic() - start < limit:
        ready, _, _ = select.select([proc.stdout], [], [], 0.01)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen


def unused_uid():
    """An id no account uses: an ordinary user without any privilege."""
    import pwd
    uid = 54321
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            return uid


def become(uid):
    """A preexec_fn that makes the child the user (and group) uid."""
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return drop


def make_archive(path, members, format=tarfile.GNU_FORMAT):
    """Build an input archive with Python's tarfile.

    members: list of (name, data-or-None, dict of TarInfo attributes);
    data None makes a member with no data (directories, links, ...).
    """
    with tarfile.open(path, "w", format=format) as tf:
        for name, data, attrs in members:
            attrs = dict(attrs)
            info = tarfile.TarInfo(name)
            info.mtime = attrs.pop("mtime", 1_000_000_000)
            for k, v in attrs.items():
                setattr(info, k, v)
            if data is not None:
                if isinstance(data, str):
                    data = data.encode()
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
            else:
                tf.addfile(info)
    return Path(path)


def raw_header(name, typeflag, size, extra=(), magic=b"ustar  \0", mtime=1_000_000_000):
    """A header block built byte by byte (old-format magic unless magic is
    given); extra: (offset, bytes) patches applied before the checksum."""
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"%011o\0" % mtime
    h[156:157] = typeflag
    h[257:265] = magic
    for off, data in extra:
        h[off:off + len(data)] = data
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def read_archive(path):
    """Read one of our archives back with tarfile: {name: (TarInfo, data)}."""
    out = {}
    with tarfile.open(path, "r:*") as tf:
        for info in tf:
            data = tf.extractfile(info).read() if info.isfile() else None
            out[info.name] = (info, data)
    return out


def wordy(size, seed=3):
    """Text of random words: compressible, but not trivially."""
    import random
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
             for _ in range(3000)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rnd.choice(words) for _ in range(10)) + b"\n"
    return bytes(out[:size])
