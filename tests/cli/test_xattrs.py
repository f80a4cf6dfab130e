"""Extended attributes, POSIX ACLs, file capabilities and file flags:
--xattrs, --acls, --selinux, --fflags. bsdtar and Python's tarfile are the
oracles for the records; the real tools (setfattr, setfacl, setcap, chattr)
make the trees, and the attribute calls read them back."""
import contextlib
import fcntl
import os
import shutil
import struct
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import IN_CI, TAR, clean_env, ordinary_account, require_tool


META = ["--xattrs", "--acls", "--fflags"]
FS_IOC_GETFLAGS = 0x80086601
FL_APPEND, FL_IMMUTABLE, FL_NODUMP = 0x20, 0x10, 0x40
USER_XATTR = "user.binary"
BINARY = b"\x00\xff\nA\x00="


def needs_root():
    if os.geteuid() != 0:
        if IN_CI:
            pytest.fail("these tests need root in CI")
        pytest.skip("needs root")


def run(*cmd, **kw):
    return subprocess.run([os.fspath(c) for c in cmd], capture_output=True, check=True,
                          timeout=60, **kw)


def attrs(path):
    """Every attribute of a file (links not followed), ACLs included."""
    return {n: os.getxattr(path, n, follow_symlinks=False)
            for n in os.listxattr(path, follow_symlinks=False)}


def flags(path):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        buf = fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 8)
    finally:
        os.close(fd)
    return struct.unpack("=L", buf[:4])[0] & (FL_APPEND | FL_IMMUTABLE | FL_NODUMP)


def flags_work(directory):
    probe = Path(directory) / ".flags-probe"
    probe.write_text("")
    try:
        run(require_tool("chattr"), "+d", probe)
        return True
    except subprocess.CalledProcessError:
        return False
    finally:
        subprocess.run(["chattr", "-d", probe], capture_output=True)
        probe.unlink()


def clear_flags(root):
    """Immutable and append-only files cannot be removed: take the flags off."""
    subprocess.run(["chattr", "-R", "-i", "-a", os.fspath(root)], capture_output=True)


@pytest.fixture
def flagfs(tmp_path):
    """A directory on a file system with inode flags: tmp_path when it has
    them, else an ext4 image made and loop-mounted here."""
    needs_root()
    require_tool("chattr")
    if flags_work(tmp_path):
        yield tmp_path
        clear_flags(tmp_path)
        return
    image, mnt = tmp_path / "fs.img", tmp_path / "mnt"
    mnt.mkdir()
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    run(require_tool("mkfs.ext4"), "-q", "-F", image)
    run("mount", "-o", "loop", image, mnt)
    try:
        yield mnt
    finally:
        clear_flags(mnt)
        subprocess.run(["umount", os.fspath(mnt)], capture_output=True, timeout=60)


def tar_run(*args, cwd, env=None, preexec=None):
    return subprocess.run(["tar", *[os.fspath(a) for a in args]], executable=TAR, cwd=cwd,
                          capture_output=True, env=clean_env(env), timeout=120,
                          preexec_fn=preexec)


def make_tree(base):
    """user and trusted attributes with a binary value, an access ACL on a
    file, a default ACL on a directory, a capability on a file that belongs
    to another owner (restoring its owner clears a capability set earlier)."""
    d = base / "tree"
    sub = d / "sub"
    sub.mkdir(parents=True)
    f = d / "file"
    f.write_bytes(b"data\n")
    os.setxattr(f, "user.plain", b"hello")
    os.setxattr(f, USER_XATTR, BINARY)
    os.setxattr(f, "trusted.secret", b"t\x00v")
    run(require_tool("setfacl"), "-m", "u:nobody:r,g:nogroup:rw", f)
    run("setfacl", "-d", "-m", "u:nobody:rx", sub)
    cap = d / "prog"
    shutil.copy("/bin/true", cap)
    os.chown(cap, 65534, 65534)
    run(require_tool("setcap"), "cap_net_raw+ep", cap)
    (d / "link").symlink_to("file")
    return d


def snapshot(root):
    out = {}
    for p in sorted(Path(root).rglob("*")):
        st = p.lstat()
        out[os.fspath(p.relative_to(root))] = (st.st_mode, st.st_uid, st.st_gid, attrs(p))
    return out


def bsdtar(*args, cwd):
    return run(require_tool("bsdtar"), *args, cwd=cwd)


CREATORS = {
    "ours": lambda src, arc: tar_run(*META, "-cf", arc, "-C", src.parent, src.name,
                                     cwd=src.parent),
    "bsdtar": lambda src, arc: bsdtar("--format=pax", "--xattrs", "--acls", "-cf", arc,
                                      "-C", src.parent, src.name, cwd=src.parent),
}
EXTRACTORS = {
    "ours": lambda arc, dest: tar_run(*META, "-xf", arc, "-C", dest, cwd=dest),
    "bsdtar": lambda arc, dest: bsdtar("--xattrs", "--acls", "-xpf", arc, "-C", dest,
                                       cwd=dest),
}


@pytest.mark.parametrize("creator,extractor",
                         [("ours", "ours"), ("ours", "bsdtar"), ("bsdtar", "ours")])
def test_round_trip_with_the_other_archiver(tmp_path, creator, extractor):
    needs_root()
    src = make_tree(tmp_path / "src")
    arc = tmp_path / "a.tar"
    r = CREATORS[creator](src, arc)
    assert r.returncode == 0, r
    dest = tmp_path / "dest"
    dest.mkdir()
    r = EXTRACTORS[extractor](arc, dest)
    assert r.returncode == 0, r
    want = snapshot(src)
    got = snapshot(dest / "tree")
    assert got == want
    assert attrs(dest / "tree" / "file")[USER_XATTR] == BINARY
    assert "security.capability" in attrs(dest / "tree" / "prog")
    assert "system.posix_acl_default" in attrs(dest / "tree" / "sub")


def test_records_as_tarfile_reads_them(tmp_path):
    needs_root()
    src = make_tree(tmp_path)
    r = tar_run(*META, "-cf", "a.tar", "tree", cwd=tmp_path)
    assert r.returncode == 0, r
    with tarfile.open(tmp_path / "a.tar") as t:
        heads = {m.name: m.pax_headers for m in t}
    f = heads["tree/file"]
    assert f["SCHILY.xattr.user.plain"] == "hello"
    assert f["SCHILY.xattr." + USER_XATTR].encode("utf-8", "surrogateescape") == BINARY
    entries = f["SCHILY.acl.access"].split(",")
    assert "user:nobody:r--:65534" in entries and "group:nogroup:rw-:65534" in entries
    assert "user:nobody:r-x:65534" in heads["tree/sub"]["SCHILY.acl.default"].split(",")
    assert "SCHILY.acl.access" not in heads["tree/sub"]  # only the mode: no record
    # Without the options nothing is read: the archive is as before.
    r = tar_run("--format=posix", "-cf", "b.tar", "tree", cwd=tmp_path)
    with tarfile.open(tmp_path / "b.tar") as t:
        assert not any(k.startswith("SCHILY") for m in t for k in m.pax_headers)


@pytest.mark.parametrize("fmt", ["v7", "ustar", "oldzyn", "zyn"])
@pytest.mark.parametrize("option", ["--xattrs", "--acls", "--selinux", "--fflags"])
def test_formats_without_records_refuse(tmp_path, fmt, option):
    (tmp_path / "f").write_text("x")
    r = tar_run(option, f"--format={fmt}", "-cf", "a.tar", "f", cwd=tmp_path)
    assert r.returncode == 2
    assert "need the posix archive format" in r.stderr.decode()
    assert not (tmp_path / "a.tar").exists()


def test_options_alone_choose_posix(tmp_path):
    f = tmp_path / "f"
    f.write_text("x")
    os.setxattr(f, "user.k", b"v")
    r = tar_run("--xattrs", "-cf", "a.tar", "f", cwd=tmp_path)
    assert r.returncode == 0, r
    with tarfile.open(tmp_path / "a.tar") as t:
        (m,) = t.getmembers()
        assert m.pax_headers["SCHILY.xattr.user.k"] == "v"


@pytest.mark.parametrize("fmt", [[], ["--format=posix"]], ids=["default", "posix"])
def test_options_turned_off_change_nothing(tmp_path, fmt):
    f = tmp_path / "f"
    f.write_text("x")
    os.setxattr(f, "user.k", b"v")
    off = ["--xattrs", "--no-xattrs", "--acls", "--no-acls", "--selinux", "--no-selinux",
           "--fflags", "--no-fflags"]
    args = [*fmt, "--pax-option=delete=atime,delete=ctime", "--mtime=@0"] if fmt else []
    tar_run(*args, "-cf", "plain.tar", "f", cwd=tmp_path)
    r = tar_run(*off, *args, "-cf", "off.tar", "f", cwd=tmp_path)
    assert r.returncode == 0, r
    assert (tmp_path / "off.tar").read_bytes() == (tmp_path / "plain.tar").read_bytes()
    with tarfile.open(tmp_path / "off.tar") as t:
        assert t.getmembers()[0].pax_headers == {}


def test_include_exclude_patterns(tmp_path):
    f = tmp_path / "f"
    f.write_text("x")
    for n in ("user.a1", "user.a2", "user.b1"):
        os.setxattr(f, n, n.encode())
    r = tar_run("--xattrs-include=user.a*", "--xattrs-exclude=*2", "-cf", "a.tar", "f",
                cwd=tmp_path)
    assert r.returncode == 0, r
    with tarfile.open(tmp_path / "a.tar") as t:
        keys = {k for k in t.getmembers()[0].pax_headers if k.startswith("SCHILY.xattr.")}
    assert keys == {"SCHILY.xattr.user.a1"}
    # Extraction selects the same way.
    r = tar_run("--xattrs", "-cf", "all.tar", "f", cwd=tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    r = tar_run("--xattrs-exclude=user.a*", "-xf", "../all.tar", cwd=out)
    assert r.returncode == 0, r
    assert set(os.listxattr(out / "f")) == {"user.b1"}


def test_extraction_without_options_sets_nothing(tmp_path):
    f = tmp_path / "f"
    f.write_text("x")
    os.setxattr(f, "user.k", b"v")
    tar_run("--xattrs", "-cf", "a.tar", "f", cwd=tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    r = tar_run("-xf", "../a.tar", cwd=out)
    assert r.returncode == 0 and r.stderr == b"", r
    assert os.listxattr(out / "f") == []


@pytest.mark.parametrize("change,message", [
    (lambda p: os.setxattr(p / "file", "user.plain", b"changed"), "Extended attributes differ"),
    (lambda p: os.removexattr(p / "file", USER_XATTR), "Extended attributes differ"),
    (lambda p: run("setfacl", "-m", "u:nobody:rw", p / "file"), "ACLs differ"),
    (lambda p: run("setfacl", "-k", p / "sub"), "ACLs differ"),
])
def test_compare_finds_changed_attributes(tmp_path, change, message):
    needs_root()
    make_tree(tmp_path)
    r = tar_run(*META, "-cf", "a.tar", "tree", cwd=tmp_path)
    assert r.returncode == 0, r
    r = tar_run(*META, "-df", "a.tar", cwd=tmp_path)
    assert r.returncode == 0, r
    change(tmp_path / "tree")
    r = tar_run(*META, "-df", "a.tar", cwd=tmp_path)
    assert r.returncode == 1, r
    assert message in r.stdout.decode()


LINK_ATTR = "trusted.link"


@pytest.mark.parametrize("member,change,differs", [
    ("link", lambda p: os.setxattr(p / "link", LINK_ATTR, b"changed", follow_symlinks=False),
     True),
    ("link", lambda p: os.removexattr(p / "link", LINK_ATTR, follow_symlinks=False), True),
    ("fifo", lambda p: os.setxattr(p / "fifo", LINK_ATTR, b"changed"), True),
    # The link's target is no member: its attributes are not the link's.
    ("link", lambda p: os.setxattr(p.parent / "outside", LINK_ATTR, b"changed"), False),
], ids=["link value", "link attribute removed", "fifo value", "target only"])
def test_compare_links_and_specials_without_following(tmp_path, member, change, differs):
    """Attributes of members that are no regular file or directory are
    compared too, those of a symbolic link on the link itself."""
    needs_root()
    outside = tmp_path / "outside"
    outside.write_bytes(b"")
    os.setxattr(outside, LINK_ATTR, b"target")
    d = tmp_path / "tree"
    d.mkdir()
    (d / "link").symlink_to(outside)
    os.setxattr(d / "link", LINK_ATTR, b"link", follow_symlinks=False)
    os.mkfifo(d / "fifo")
    os.setxattr(d / "fifo", LINK_ATTR, b"fifo")
    r = tar_run("--xattrs", "-cf", "a.tar", "tree", cwd=tmp_path)
    assert r.returncode == 0, r
    r = tar_run("--xattrs", "-df", "a.tar", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == b"", r
    change(d)
    r = tar_run("--xattrs", "-df", "a.tar", cwd=tmp_path)
    out = r.stdout.decode()
    if differs:
        assert r.returncode == 1, r
        assert f"tree/{member}: Extended attributes differ" in out, r
    else:
        assert r.returncode == 0 and out == "", r


# Fails one call on the file named FAIL_NAME (its attribute FAIL_ATTR for
# the reads of one attribute) with EIO: FAIL_CALL is the call to fail,
# "listxattrat"/"getxattrat" (by directory descriptor) or
# "llistxattr"/"lgetxattr" (by name: the descriptor calls then answer
# ENOSYS, as an older kernel does).
READ_FAULT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static int is(const char *call) {
  const char *c = getenv("FAIL_CALL");
  return c && strcmp(c, call) == 0;
}
static int named(const char *path) {
  const char *n = getenv("FAIL_NAME"), *slash = strrchr(path, '/');
  return n && strcmp(slash ? slash + 1 : path, n) == 0;
}
static int fail(void) { errno = EIO; return -1; }

long syscall(long nr, ...) {
  static long (*real)(long, ...);
  if (!real) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  va_list ap;
  va_start(ap, nr);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
  va_end(ap);
  if (nr == 464 || nr == 465) {
    if (is("llistxattr") || is("lgetxattr")) { errno = ENOSYS; return -1; }
    const char *base = (const char *)a[1];
    if (nr == 465 && is("listxattrat") && named(base)) return fail();
    if (nr == 464 && is("getxattrat") && named(base) &&
        strcmp((const char *)a[3], getenv("FAIL_ATTR")) == 0) return fail();
  }
  return real(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t llistxattr(const char *path, char *list, size_t size) {
  static ssize_t (*real)(const char *, char *, size_t);
  if (!real) real = (ssize_t (*)(const char *, char *, size_t))dlsym(RTLD_NEXT, "llistxattr");
  if (is("llistxattr") && named(path)) return fail();
  return real(path, list, size);
}

ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
  static ssize_t (*real)(const char *, const char *, void *, size_t);
  if (!real)
    real = (ssize_t (*)(const char *, const char *, void *, size_t))dlsym(RTLD_NEXT, "lgetxattr");
  if (is("lgetxattr") && named(path) && strcmp(name, getenv("FAIL_ATTR")) == 0) return fail();
  return real(path, name, value, size);
}
"""


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="the shim's calls must come before the sanitizer's")
@pytest.mark.parametrize("call,kept,message", [
    ("listxattrat", {}, "Cannot list extended attributes"),
    ("llistxattr", {}, "Cannot list extended attributes"),
    ("getxattrat", {"user.a": "1"}, "Cannot read extended attribute `user.b'"),
    ("lgetxattr", {"user.a": "1"}, "Cannot read extended attribute `user.b'"),
])
def test_attributes_that_cannot_be_read(tmp_path, call, kept, message):
    """The file is archived without what could not be read, with a warning
    naming it; the other files keep theirs and the run succeeds."""
    cc = require_tool("cc")
    (tmp_path / "shim.c").write_text(READ_FAULT_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", tmp_path / "shim.so",
                    tmp_path / "shim.c", "-ldl"], check=True, timeout=120)
    d = tmp_path / "tree"
    d.mkdir()
    for name in ("bad", "good"):
        (d / name).write_bytes(name.encode())
        os.setxattr(d / name, "user.a", b"1")
        os.setxattr(d / name, "user.b", b"2")
    r = tar_run("--xattrs", "--xattrs-include=user.*", "-cf", "a.tar", "tree", cwd=tmp_path,
                env={"LD_PRELOAD": os.fspath(tmp_path / "shim.so"), "FAIL_CALL": call,
                     "FAIL_NAME": "bad", "FAIL_ATTR": "user.b"})
    assert r.returncode == 0, r
    assert r.stderr.decode() == f"tar: tree/bad: {message}: Input/output error\n", r
    with tarfile.open(tmp_path / "a.tar") as t:
        def stored(name):
            m = t.getmember(name)
            assert t.extractfile(m).read() == name.split("/")[1].encode()
            return {k[len("SCHILY.xattr."):]: v for k, v in m.pax_headers.items()
                    if k.startswith("SCHILY.xattr.")}
        assert stored("tree/bad") == kept
        assert stored("tree/good") == {"user.a": "1", "user.b": "2"}


def test_listing_marks_members_with_attributes(tmp_path):
    (tmp_path / "plain").write_text("x")
    f = tmp_path / "with"
    f.write_text("x")
    os.setxattr(f, "user.k", b"v")
    tar_run("--xattrs", "-cf", "a.tar", "plain", "with", cwd=tmp_path)
    r = tar_run("-tvf", "a.tar", cwd=tmp_path)
    lines = r.stdout.decode().splitlines()
    assert lines[0].split()[0] == "-rw-r--r--"
    assert lines[1].split()[0] == "-rw-r--r--+"
    # More verbose: what the member carries, below it.
    r = tar_run("-tvvvf", "a.tar", cwd=tmp_path)
    lines = r.stdout.decode().splitlines()
    assert lines[1:] == [lines[1], "  xattr: user.k (1 bytes)"] and lines[1].endswith("with")


def test_file_flags_round_trip(flagfs):
    src = flagfs / "src"
    src.mkdir()
    for name, flag in (("immutable", "+i"), ("appendonly", "+a"), ("nodump", "+d")):
        (src / name).write_text(name)
        run("chattr", flag, src / name)
    want = {n: flags(src / n) for n in ("immutable", "appendonly", "nodump")}
    assert want == {"immutable": FL_IMMUTABLE, "appendonly": FL_APPEND, "nodump": FL_NODUMP}
    r = tar_run("--fflags", "-cf", "a.tar", "-C", src, ".", cwd=flagfs)
    assert r.returncode == 0, r
    with tarfile.open(flagfs / "a.tar") as t:
        heads = {m.name: m.pax_headers.get("SCHILY.fflags") for m in t}
    assert heads["./immutable"] == "schg" and heads["./appendonly"] == "sappnd"
    assert heads["./nodump"] == "nodump"
    for extractor in ("ours", "ours-safe", "bsdtar"):
        dest = flagfs / ("by-" + extractor)
        dest.mkdir()
        if extractor.startswith("ours"):
            # Safe writes name the file only once it is complete: an
            # immutable or append-only file cannot be named after its flags
            # are set.
            safe = ["--safe-writes"] if extractor == "ours-safe" else []
            r = tar_run("--fflags", *safe, "-xf", flagfs / "a.tar", cwd=dest)
            assert r.returncode == 0, r
        else:
            bsdtar("--fflags", "-xpf", flagfs / "a.tar", cwd=dest)
        assert {n: flags(dest / n) for n in want} == want, extractor
    # bsdtar's archive restored by us.
    bsdtar("--format=pax", "--fflags", "-cf", flagfs / "b.tar", "-C", src, ".", cwd=flagfs)
    dest = flagfs / "from-bsdtar"
    dest.mkdir()
    r = tar_run("--fflags", "-xf", flagfs / "b.tar", cwd=dest)
    assert r.returncode == 0, r
    assert {n: flags(dest / n) for n in want} == want
    # -d sees a flag taken away.
    r = tar_run("--fflags", "-df", flagfs / "a.tar", cwd=src)
    assert r.returncode == 0, r
    run("chattr", "-d", src / "nodump")
    r = tar_run("--fflags", "-df", flagfs / "a.tar", cwd=src)
    assert r.returncode == 1 and "./nodump: File flags differ" in r.stdout.decode(), r


@pytest.fixture(scope="module")
def nobody_ids():
    yield from ordinary_account("zyn-xattr-user")


def as_user(ids):
    def drop():
        os.setgroups([])
        os.setgid(ids[1])
        os.setuid(ids[0])
    return drop


def test_ordinary_user(tmp_path, nobody_ids):
    os.chmod(tmp_path, 0o777)
    f = tmp_path / "f"
    f.write_text("x")
    os.setxattr(f, "user.k", b"v")
    os.setxattr(f, "trusted.t", b"root only")
    os.chmod(f, 0o644)
    # Reading: user.* only, and no complaint about the rest.
    r = tar_run("--xattrs", "-cf", "mine.tar", "f", cwd=tmp_path, preexec=as_user(nobody_ids))
    assert r.returncode == 0 and r.stderr == b"", r
    with tarfile.open(tmp_path / "mine.tar") as t:
        keys = {k for k in t.getmembers()[0].pax_headers if k.startswith("SCHILY.xattr.")}
    assert keys == {"SCHILY.xattr.user.k"}
    # Restoring what root archived: the trusted attribute fails once with
    # a message, the file and its user attribute are there.
    g = tmp_path / "g"
    g.write_text("y")
    os.setxattr(g, "trusted.t", b"t")
    os.setxattr(g, "user.k", b"v")
    r = tar_run("--xattrs", "-cf", "root.tar", "f", "g", cwd=tmp_path)
    assert r.returncode == 0, r
    out = tmp_path / "out"
    out.mkdir()
    os.chown(out, *nobody_ids)
    r = tar_run("--xattrs", "-xf", "../root.tar", cwd=out, preexec=as_user(nobody_ids))
    assert r.returncode == 2, r
    err = r.stderr.decode()
    assert err.count("Cannot set extended attribute `trusted.t'") == 1, err
    assert (out / "f").read_text() == "x" and (out / "g").read_text() == "y"
    assert attrs(out / "f") == {"user.k": b"v"} and attrs(out / "g") == {"user.k": b"v"}
    # A file its owner may not write still gets its user attributes, and
    # keeps its mode.
    ro = tmp_path / "ro"
    ro.write_text("z")
    os.setxattr(ro, "user.k", b"read-only")
    os.chmod(ro, 0o444)
    tar_run("--xattrs", "-cf", "ro.tar", "ro", cwd=tmp_path)
    r = tar_run("--xattrs", "-xf", "../ro.tar", cwd=out, preexec=as_user(nobody_ids))
    assert r.returncode == 0 and r.stderr == b"", r
    assert attrs(out / "ro") == {"user.k": b"read-only"}
    assert (out / "ro").stat().st_mode & 0o7777 == 0o444


def pax_archive(path, members):
    """members: (name, kind, pax_headers, extra TarInfo attributes)."""
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as t:
        for name, kind, headers, extra in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mode = 0o644
            info.mtime = 1_000_000_000
            info.pax_headers = headers
            for k, v in extra.items():
                setattr(info, k, v)
            t.addfile(info, None)


HOSTILE = [
    ("no namespace", {"SCHILY.xattr.plain": "v"}, "Ignoring extended attribute", 0),
    ("system namespace", {"SCHILY.xattr.system.posix_acl_access": "v"},
     "Ignoring extended attribute", 0),
    ("slash in name", {"SCHILY.xattr.user.a/b": "v"}, "Ignoring extended attribute", 0),
    ("newline in name", {"LIBARCHIVE.xattr.user.a%0Ab": "dg"}, "Ignoring extended attribute", 0),
    ("bad base64", {"LIBARCHIVE.xattr.user.a": "!!!"},
     "Ignoring extended attribute record `LIBARCHIVE.xattr.user.a': the value is not base64", 0),
    ("bad escape", {"LIBARCHIVE.xattr.user.%zz": "dg"},
     "Ignoring extended attribute record `LIBARCHIVE.xattr.user.%zz': "
     "the name is not URL-encoded", 0),
    ("escaped NUL", {"LIBARCHIVE.xattr.user.a%00b": "dg"},
     "Ignoring extended attribute record `LIBARCHIVE.xattr.user.a%00b': "
     "the name is not URL-encoded", 0),
    ("empty name", {"SCHILY.xattr.": "v"},
     "Ignoring extended attribute record `SCHILY.xattr.': no attribute name", 0),
    ("acl garbage", {"SCHILY.acl.access": "user::rw-,nonsense"}, "Ignoring the ACL", 0),
    ("acl unknown user", {"SCHILY.acl.access":
                          "user::rw-,user:no-such-user-here:r--,group::r--,other::r--"},
     "Ignoring the ACL: unknown user", 0),
    ("acl without base entries", {"SCHILY.acl.access": "user:root:r--:0"}, "Ignoring the ACL", 0),
    ("default acl on a file", {"SCHILY.acl.default": "user::rwx,group::r-x,other::r-x"},
     "Ignoring an ACL", 0),
    ("value too large", {"SCHILY.xattr.user.big": "x" * 70000}, "Cannot set extended attribute", 2),
    ("unknown flag", {"SCHILY.fflags": "schg-ish"}, "Ignoring unknown file flags", 0),
]


@pytest.mark.parametrize("headers,message,status", [h[1:] for h in HOSTILE],
                         ids=[h[0] for h in HOSTILE])
def test_hostile_records(tmp_path, headers, message, status):
    pax_archive(tmp_path / "a.tar", [("victim", tarfile.REGTYPE, headers, {}),
                                     ("after", tarfile.REGTYPE, {}, {})])
    out = tmp_path / "out"
    out.mkdir()
    r = tar_run(*META, "-xf", "../a.tar", cwd=out)
    err = r.stderr.decode()
    assert f"tar: victim: {message}" in err, r
    assert r.returncode == status, r
    assert (out / "victim").exists() and (out / "after").exists()
    assert sorted(os.listdir(out)) == ["after", "victim"]
    assert not any(n.startswith("user.") and n != "user.big" for n in os.listxattr(out / "victim"))


@pytest.mark.parametrize("inside", [False, True], ids=["target outside", "target inside"])
def test_records_on_a_link_never_reach_its_target(tmp_path, inside):
    """Made at once (target inside) or at the end (outside): the link's
    records never go to what it points to."""
    out = tmp_path / "out"
    out.mkdir()
    target = out / "target" if inside else tmp_path / "outside"
    members = [("target", tarfile.REGTYPE, {}, {})] if inside else []
    members.append(("lnk", tarfile.SYMTYPE,
                    {"SCHILY.xattr.user.evil": "1",
                     "SCHILY.acl.access": "user::rwx,group::rwx,other::rwx"},
                    {"linkname": "target" if inside else os.fspath(target)}))
    if not inside:
        target.write_text("keep")
    pax_archive(tmp_path / "a.tar", members)
    r = tar_run(*META, "-xf", "../a.tar", cwd=out)
    assert "lnk: Ignoring an ACL a symbolic link cannot have" in r.stderr.decode(), r
    assert os.path.islink(out / "lnk")
    assert os.listxattr(target) == []
    assert target.stat().st_mode & 0o777 != 0o777


def test_thousands_of_attributes(tmp_path):
    headers = {f"SCHILY.xattr.user.n{i}": f"v{i}" for i in range(5000)}
    pax_archive(tmp_path / "a.tar", [("many", tarfile.REGTYPE, headers, {})])
    out = tmp_path / "out"
    out.mkdir()
    r = tar_run("--xattrs", "-xf", "../a.tar", cwd=out)
    # The file system takes as many as fit; the rest fail, reported once.
    assert r.stderr.decode().count("Cannot set extended attribute") <= 1, r
    assert (out / "many").exists()
    names = os.listxattr(out / "many")
    assert names and all(os.getxattr(out / "many", n) == b"v" + n[6:].encode() for n in names)


def test_selinux_label(tmp_path):
    needs_root()
    f = tmp_path / "f"
    f.write_text("x")
    label = b"system_u:object_r:etc_t:s0\0"
    try:
        os.setxattr(f, "security.selinux", label)
    except OSError as e:
        pytest.skip(f"the kernel takes no security.selinux attribute here: {e}")
    tar_run("--xattrs", "-cf", "x.tar", "f", cwd=tmp_path)
    tar_run("--selinux", "-cf", "s.tar", "f", cwd=tmp_path)
    with tarfile.open(tmp_path / "x.tar") as t:
        assert "SCHILY.xattr.security.selinux" not in t.getmembers()[0].pax_headers
    with tarfile.open(tmp_path / "s.tar") as t:
        value = t.getmembers()[0].pax_headers["SCHILY.xattr.security.selinux"]
        assert value.encode("utf-8", "surrogateescape") == label
    out = tmp_path / "out"
    out.mkdir()
    r = tar_run("--selinux", "-xf", "../s.tar", cwd=out)
    assert r.returncode == 0, r
    assert os.getxattr(out / "f", "security.selinux") == label


def records(archive):
    with tarfile.open(archive) as t:
        return {m.name: {k: v for k, v in m.pax_headers.items() if k.startswith("SCHILY.xattr.")}
                for m in t}


@pytest.mark.parametrize("operation", ["append", "update", "delete", "concatenate",
                                       "incremental"])
def test_operations_keep_the_records(tmp_path, operation):
    d = tmp_path / "d"
    d.mkdir()
    for n in ("f1", "f2"):
        (d / n).write_text(n)
        os.setxattr(d / n, "user.name", n.encode())
    want = {"d/f1": {"SCHILY.xattr.user.name": "f1"}, "d/f2": {"SCHILY.xattr.user.name": "f2"}}
    def ok(*args):
        r = tar_run(*args, cwd=tmp_path)
        assert r.returncode == 0, r
    if operation in ("append", "update"):
        ok("--xattrs", "-cf", "a.tar", "d/f1")
        ok("--xattrs", "-rf" if operation == "append" else "-uf", "a.tar", "d/f2")
    elif operation == "delete":
        (tmp_path / "gone").write_text("x")
        os.setxattr(tmp_path / "gone", "user.name", b"gone")
        ok("--xattrs", "-cf", "a.tar", "d/f1", "gone", "d/f2")
        ok("--delete", "-f", "a.tar", "gone")
    elif operation == "concatenate":
        ok("--xattrs", "-cf", "a.tar", "d/f1")
        ok("--xattrs", "-cf", "b.tar", "d/f2")
        ok("-Af", "a.tar", "b.tar")
    else:
        ok("--xattrs", "-g", "snap", "-cf", "a.tar", "d")
        want["d"] = {}
    assert records(tmp_path / "a.tar") == want
    out = tmp_path / "out"
    out.mkdir()
    r = tar_run("--xattrs", "-xf", "../a.tar", *(["-g", "/dev/null"] if operation ==
                                                  "incremental" else []), cwd=out)
    assert r.returncode == 0, r
    assert {n: os.getxattr(out / "d" / n, "user.name") for n in ("f1", "f2")} == \
        {"f1": b"f1", "f2": b"f2"}


def test_multi_volume_member_keeps_its_attributes(tmp_path):
    big = tmp_path / "big"
    big.write_bytes(os.urandom(30000))
    os.setxattr(big, "user.k", b"spans volumes")
    r = tar_run("--xattrs", "-M", "-L", "20", "-f", "v1", "-f", "v2", "-f", "v3", "-c", "big",
                cwd=tmp_path)
    assert r.returncode == 0, r
    assert (tmp_path / "v2").exists()
    out = tmp_path / "out"
    out.mkdir()
    r = tar_run("--xattrs", "-M", "-f", "../v1", "-f", "../v2", "-f", "../v3", "-x", cwd=out)
    assert r.returncode == 0, r
    assert (out / "big").read_bytes() == big.read_bytes()
    assert attrs(out / "big") == {"user.k": b"spans volumes"}


def test_acl_naming_an_id_nobody_has(tmp_path):
    """As for owners: a name unknown here falls back to the archived id."""
    needs_root()
    pax_archive(tmp_path / "a.tar", [("f", tarfile.REGTYPE, {
        "SCHILY.acl.access":
            "user::rw-,user:zz-gone:r--:70001,group::r--,group:zz-gone:rw-:70002,"
            "mask::rw-,other::---"}, {})])
    out = tmp_path / "out"
    out.mkdir()
    r = tar_run("--acls", "-xf", "../a.tar", cwd=out)
    assert r.returncode == 0 and r.stderr == b"", r
    acl = run(require_tool("getfacl"), "-n", "--omit-header", out / "f").stdout.decode()
    assert acl.split() == ["user::rw-", "user:70001:r--", "group::r--", "group:70002:rw-",
                           "mask::rw-", "other::---"]


@pytest.mark.parametrize("ordinary", [False, True], ids=["root", "ordinary user"])
def test_workers_restore_what_one_thread_restores(tmp_path, ordinary, request):
    """Files small enough for the extraction workers, with attributes, ACLs
    and failures among them: the same tree and the same messages either way."""
    needs_root()
    ids = request.getfixturevalue("nobody_ids") if ordinary else None
    members = []
    for d in range(3):
        members.append((f"d{d}", tarfile.DIRTYPE, {"SCHILY.xattr.user.dir": str(d)}, {}))
        for i in range(20):
            h = {"SCHILY.xattr.user.n": f"{d}.{i}"}
            if i % 3 == 0:
                h["SCHILY.xattr.trusted.t"] = "root only"
            if i % 4 == 0:
                h["SCHILY.acl.access"] = "user::rw-,user:nobody:r--:65534,group::r--,other::---"
            if i % 7 == 0:
                h["SCHILY.xattr.plain"] = "no namespace"
            members.append((f"d{d}/f{i}", tarfile.REGTYPE, h, {"size": 0}))
    pax_archive(tmp_path / "a.tar", members)
    os.chmod(tmp_path, 0o755)
    results = {}
    for threads in (True, False):
        out = tmp_path / ("threads" if threads else "one")
        out.mkdir()
        if ids:
            os.chown(out, *ids)
        env = {"TAR_NO_THREADS": "" if threads else "1"}
        r = tar_run("--xattrs", "--acls", "-xf", "../a.tar", cwd=out, env=env,
                    preexec=as_user(ids) if ids else None)
        tree = {os.fspath(p.relative_to(out)): attrs(p) for p in sorted(out.rglob("*"))}
        results[threads] = (r.returncode, r.stderr, tree)
    assert results[True] == results[False]
    status, err, tree = results[False]
    assert tree["d1/f5"]["user.n"] == b"1.5"
    assert ("trusted.t" in tree["d0/f0"]) == (not ordinary)
    assert "system.posix_acl_access" in tree["d2/f8"]
    assert status == (2 if ordinary else 0)


@pytest.mark.parametrize("creator,extractor",
                         [("ours", "ours"), ("ours", "bsdtar"), ("bsdtar", "ours")])
def test_round_trip_as_an_ordinary_user(tmp_path, nobody_ids, creator, extractor):
    """What an ordinary user may set: user attributes (binary values
    included) and ACLs on the user's own files, both ways with bsdtar."""
    os.chmod(tmp_path, 0o755)
    src = tmp_path / "src" / "tree"
    (src / "sub").mkdir(parents=True)
    f = src / "file"
    f.write_bytes(b"data")
    os.setxattr(f, "user.plain", b"hello")
    os.setxattr(f, USER_XATTR, BINARY)
    run(require_tool("setfacl"), "-m", "u:nobody:r", f)
    run("setfacl", "-d", "-m", "u:nobody:rx", src / "sub")
    for p in (tmp_path / "src", src, src / "sub", f):
        os.chown(p, *nobody_ids)
    dest = tmp_path / "dest"
    dest.mkdir()
    os.chown(dest, *nobody_ids)
    arc = tmp_path / "arc"
    arc.mkdir()
    os.chown(arc, *nobody_ids)
    user = as_user(nobody_ids)
    bsd = require_tool("bsdtar")
    if creator == "ours":
        r = tar_run(*META, "-cf", "../arc/a.tar", "tree", cwd=src.parent, preexec=user)
    else:
        r = subprocess.run([bsd, "--format=pax", "--xattrs", "--acls", "-cf", "../arc/a.tar",
                            "tree"], cwd=src.parent, capture_output=True, preexec_fn=user,
                           timeout=60)
    assert r.returncode == 0, r
    if extractor == "ours":
        r = tar_run(*META, "-xf", "../arc/a.tar", cwd=dest, preexec=user)
    else:
        r = subprocess.run([bsd, "--xattrs", "--acls", "-xpf", "../arc/a.tar"], cwd=dest,
                           capture_output=True, preexec_fn=user, timeout=60)
    assert r.returncode == 0, r
    assert snapshot(dest / "tree") == snapshot(src)
    assert attrs(dest / "tree" / "file")[USER_XATTR] == BINARY
