#!/usr/bin/env python3
"""Write the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The archive seeds are written here and now by Python's tarfile, by bsdtar
and by our own tar (its path in TAR_BINARY, default build/tar), from a few
small files; the text seeds are the examples below. Each seed is named by
its SHA-1, so running the script again changes nothing unless a writer
changed. Usage: make-corpus.py [OUTPUT_DIR]
"""
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
TAR = os.environ.get("TAR_BINARY", os.path.join(ROOT, "build", "tar"))
CI = os.environ.get("CI") == "true"
# No writer may take longer than this on a handful of small files.
TIMEOUT = 60


def trim_archive(data):
    """The archive without the padding of its last record: two zero blocks
    still end it. Keeps the seeds small."""
    end = len(data.rstrip(b"\0"))
    end = (end + 511) // 512 * 512
    return data[:end] + bytes(1024)


def put(target, data):
    if target == "list":
        data = trim_archive(data)
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def make_tree(top):
    """A small tree with what headers must describe: long names, links, a
    directory, a file of more than one record, non-ASCII names."""
    os.makedirs(os.path.join(top, "dir", "sub"))
    with open(os.path.join(top, "dir", "a.txt"), "wb") as f:
        f.write(b"hello\n")
    with open(os.path.join(top, "big"), "wb") as f:
        f.write(bytes(range(256)) * 48)  # 12 KiB: more than one record
    long_name = os.path.join(top, "dir", "sub", "n" * 120)
    with open(long_name, "wb") as f:
        f.write(b"long\n")
    os.symlink("a.txt", os.path.join(top, "dir", "link"))
    os.symlink("t" * 120, os.path.join(top, "dir", "longlink"))
    os.link(os.path.join(top, "dir", "a.txt"), os.path.join(top, "dir", "hard"))
    with open(os.path.join(top, "dir", "caf\u00e9"), "wb") as f:
        f.write(b"x")
    # Fixed times, so that the archives come out the same on every run.
    for root, dirs, files in os.walk(top, topdown=False):
        for name in dirs + files:
            os.utime(os.path.join(root, name), (1e9, 1e9), follow_symlinks=False)
    os.utime(os.path.join(top, "dir", "a.txt"), (1e9 + 0.5, 1e9 + 0.5))
    os.utime(top, (1e9, 1e9))


def run(argv, cwd):
    try:
        subprocess.run(argv, cwd=cwd, check=True, timeout=TIMEOUT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return True
    except FileNotFoundError:
        if CI:
            raise
        print("skipped (not found): %s" % argv[0], file=sys.stderr)
        return False


def archive_seeds(work):
    src = os.path.join(work, "src")
    make_tree(src)
    out = os.path.join(work, "out.tar")
    # Python's tarfile in each of its formats.
    for fmt in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
            try:
                t.add(os.path.join(src, "dir"), arcname="dir")
            except ValueError:
                # ustar cannot hold the long names: leave them out.
                buf = io.BytesIO()
                with tarfile.open(fileobj=buf, mode="w", format=fmt) as t2:
                    t2.add(os.path.join(src, "dir", "a.txt"), arcname="dir/a.txt")
                put("list", buf.getvalue())
                continue
            if fmt == tarfile.PAX_FORMAT:
                t.add(os.path.join(src, "big"), arcname="big")
        put("list", buf.getvalue())
    # A pax archive with global records and large numbers.
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT,
                      pax_headers={"comment": "global"}) as t:
        info = tarfile.TarInfo("huge-uid")
        info.uid = 1 << 40
        info.mtime = -1000
        info.pax_headers = {"mtime": "1700000000.25", "path": "p\u00e4x"}
        t.addfile(info, io.BytesIO(b""))
    put("list", buf.getvalue())
    # bsdtar.
    # Restricted pax: extended headers only where needed, and without the
    # access and change times, which would differ from run to run.
    for fmt in ("ustar", "paxr", "gnutar", "v7"):
        if os.path.exists(out):
            os.unlink(out)
        # The file of more than one record goes in one archive per writer.
        names = ["dir", "big"] if fmt == "gnutar" else ["dir"]
        if run(["bsdtar", "--format", fmt, "-cf", out] + names, src):
            with open(out, "rb") as f:
                put("list", f.read())
    # Our own tar.
    for fmt in ("zyn", "oldzyn", "posix", "ustar", "v7"):
        if os.path.exists(out):
            os.unlink(out)
        names = ["dir/a.txt"] if fmt in ("ustar", "v7") else ["dir"]
        if fmt == "posix":
            names.append("big")
        # Without the times and the process number that differ between runs.
        pax = ["--pax-option=delete=atime,delete=ctime,exthdr.name=%d/PaxHeaders/%f"]
        if run([TAR, "--format=" + fmt, "-b", "1", "-cf", out] + (pax if fmt == "posix" else [])
               + names, src):
            with open(out, "rb") as f:
                put("list", f.read())


def members(data):
    """(offset, header block, data) of each member of an archive, as far as
    its octal size fields can be read."""
    pos = 0
    while pos + 512 <= len(data):
        hdr = data[pos:pos + 512]
        if hdr == bytes(512):
            return
        try:
            size = int(hdr[124:136].strip(b" \0") or b"0", 8)
        except ValueError:
            return
        yield pos, hdr, data[pos + 512:pos + 512 + size]
        pos += 512 + (size + 511) // 512 * 512


def list_seeds():
    for name in sorted(os.listdir(os.path.join(OUT, "list"))):
        with open(os.path.join(OUT, "list", name), "rb") as f:
            yield f.read()


def pax_seeds(work):
    # The records of the pax archives above, as the decoder sees them.
    for data in list_seeds():
        for _, hdr, body in members(data):
            if hdr[156:157] in (b"x", b"g") and body:
                put("pax", body)
    for rec in (b"size=9223372036854775807", b"mtime=-1.5", b"atime=1700000000.123456789",
                b"ZYN.sparse.map=0,10,20,30", b"ZYN.sparse.major=1",
                b"ZYN.sparse.minor=0", b"ZYN.sparse.realsize=100",
                b"ZYN.sparse.offset=5", b"ZYN.sparse.numbytes=6",
                b"linkpath=target", b"uid=18446744073709551615",
                b"ZYN.volume.label=Daily Volume 1", b"SCHILY.devmajor=8",
                b"ZYN.dumpdir=Ya\0Nb\0\0", b"SCHILY.xattr.user.k=a\0\nb",
                b"LIBARCHIVE.xattr.user.%3Dx=AP8KQQ", b"SCHILY.fflags=schg,nodump",
                b"SCHILY.acl.access=user::rw-,user:nobody:r--:65534,group::r--,mask::r--,other::r--"):
        line = b" " + rec + b"\n"
        n = len(line) + 1
        while len(str(n)) + len(line) != n:
            n += 1
        put("pax", str(n).encode() + line)


TEXT_SEEDS = {
    "date": ["2024-03-01", "2024-03-01T12:30:15.25Z", "2024-03-01 12:30 +0200",
             "@1700000000", "@-1.5", "March 1, 2024", "1 Mar 2024 10pm", "3/1/69",
             "yesterday", "now", "2 days ago", "next friday", "-1 week 3 hours",
             "TZ=\"Europe/Berlin\" 2024-06-01 00:00", "12:00 pm EDT", "1970-01-01 00:00 UTC"],
    "acl": ["user::rw-,user:nobody:r--:65534,group::r--,mask::r--,other::r--",
            "u::rwx,g::r-x,o::---,g:7:-w-", "user::rw-,group::r--,other::r--",
            "user::rwx,user:a:r-x:1,user:b:r-x:2,group::r-x,mask::r-x,other::r-x",
            "schg,sappnd,nodump", "noschg,dump,bogus"],
    "mode": ["u+rwx,go-w", "a=rX", "g=u", "0755", "7777", "+t", "o-s,u=g+x", "=", "a+,u-"],
    "transform": ["s/a/b/\nabc\nlink\ntarget", "s,^dir/,new/,gx\ndir/file\ndir",
                  "s/\\(.*\\)\\.c$/\\1.o/S\nmain.c\nx.c", "flags=r;s/x/y/3\nxxxx\nx",
                  "s|o|0|gi\nfoo/Bar/OOO", "s/[a-c]*/<&>/2\nabcabc",
                  "s/^/pre\\//;s/$/.bak/H\nname"],
    "wordsplit": ["-v --exclude=*.o", "a\\ b c\\\\d", "--owner=root  \t--group=0\n-x",
                  "trailing\\", ""],
}


def steady_headers(data):
    """The archive with what differs from run to run in its headers made
    fixed: the process number in the names of sparse members and the
    access and change times of the old format's headers."""
    data = bytearray(data)
    for pos, hdr, _ in list(members(bytes(data))):
        h = bytearray(hdr)
        h[0:100] = re.sub(rb"ZYNSparseFile\.[0-9]+", b"ZYNSparseFile.0",
                          bytes(h[0:100])).ljust(100, b"\0")[:100]
        if h[257:265] == b"ustar  \0" and h[345] != 0:
            h[345:369] = b"%011o\0" % 1000000000 * 2
        h[148:156] = b" " * 8
        h[148:156] = b"%06o\0 " % sum(h)
        data[pos:pos + 512] = h
    return bytes(data)


def tar_archive(src, out, argv):
    """Our own tar's archive of argv (options and names), or None."""
    if os.path.exists(out):
        os.unlink(out)
    if not run([TAR, "-b", "1", "-cf", out] + argv, src):
        return None
    with open(out, "rb") as f:
        return steady_headers(f.read())


def make_sparse(path):
    """A file of 1 MiB with six data regions: more than the four entries an
    'S' header holds, so its map needs an extension block."""
    with open(path, "wb") as f:
        f.truncate(1 << 20)
        for i in range(6):
            f.seek(i * 150000 + 4096)
            f.write(b"region %d\n" % i * 50)
    os.utime(path, (1e9, 1e9))


def sparse_seeds(work):
    """Our tar's sparse members: as whole archives for the listing, and for
    the map decoders the 'S' header with its extension blocks (first byte
    0), the 1.0 map text (1) and the 0.0 and 0.1 map records (2)."""
    src = os.path.join(work, "sparse-src")
    os.makedirs(src)
    make_sparse(os.path.join(src, "holes"))
    out = os.path.join(work, "sparse.tar")
    pax = "--pax-option=delete=atime,delete=ctime,exthdr.name=%d/PaxHeaders/%f"
    for argv in (["--format=oldzyn"], ["--format=zyn"], ["--format=posix", pax,
                 "--sparse-version=0.0"], ["--format=posix", pax, "--sparse-version=0.1"],
                 ["--format=posix", pax, "--sparse-version=1.0"]):
        data = tar_archive(src, out, argv + ["-S", "holes"])
        if data is None:
            continue
        put("list", data)
        for pos, hdr, body in members(data):
            if hdr[156:157] == b"S":
                blocks = hdr
                ext = hdr[482]
                at = pos + 512
                while ext and at + 512 <= len(data):
                    blocks += data[at:at + 512]
                    ext = data[at + 504]
                    at += 512
                put("sparse", b"\0" + blocks)
            elif hdr[156:157] == b"x":
                put("sparse", b"\2" + body)
            elif b"1.0" in argv[-1].encode() and hdr[156:157] == b"0":
                put("sparse", b"\1" + body[:512])
    for text in (b"0\n", b"2\n0\n512\n4096\n0\n", b"1\n9223372036854775807\n0\n",
                 b"3\n0\n1\n"):
        put("sparse", b"\1" + text)


def long_name_seeds(work):
    """Long names and link names of more than one block, by our tar and by
    tarfile: their data spans blocks of one record."""
    src = os.path.join(work, "long-src")
    deep = os.path.join(src, *(["d" * 200] * 6))
    os.makedirs(deep)
    with open(os.path.join(deep, "f"), "wb") as f:
        f.write(b"deep\n")
    os.symlink("t" * 200 + "/" + "u" * 200 + "/" + "v" * 200 + "/w",
               os.path.join(src, "l"))
    for root, dirs, files in os.walk(src, topdown=False):
        for name in dirs + files:
            os.utime(os.path.join(root, name), (1e9, 1e9), follow_symlinks=False)
    rel = os.path.relpath(os.path.join(deep, "f"), src)
    data = tar_archive(src, os.path.join(work, "long.tar"), ["--format=zyn", rel, "l"])
    if data is not None:
        put("list", data)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        t.add(os.path.join(src, "l"), arcname="l")
        t.add(os.path.join(deep, "f"), arcname=rel)
    put("list", buf.getvalue())


def canonical_snapshot(data):
    """A version 2 snapshot with the run's time, devices and inodes replaced
    by fixed numbers, so that the seed is the same on every run."""
    head, sep, rest = data.partition(b"\n")
    fields = rest.split(b"\0")
    fields[0:2] = [b"1000000000", b"0"]
    i, ino = 2, 100
    while i + 5 < len(fields):
        fields[i + 3] = b"2049"
        fields[i + 4] = b"%d" % ino
        ino += 1
        i += 6
        while i < len(fields) and fields[i]:
            i += 1
        i += 2  # the empty entry that ends the list, and the terminator
    return head + sep + b"\0".join(fields)


def incremental_seeds(work):
    """Snapshot files of our tar (version 2) and written by hand (0, 1);
    the dumpdirs of its incremental archives, and some written by hand."""
    src = os.path.join(work, "src")
    out = os.path.join(work, "incr.tar")
    snap = os.path.join(work, "snap")
    for level in range(2):
        data = tar_archive(src, out, ["--listed-incremental=" + snap, "dir"])
        if data is None:
            return
        with open(snap, "rb") as f:
            put("snapshot", canonical_snapshot(f.read()))
        if level == 0:
            # The second level finds a rename to record.
            os.rename(os.path.join(src, "dir", "sub"), os.path.join(src, "dir", "moved"))
            os.utime(os.path.join(src, "dir"), (1e9, 1e9))
        for _, hdr, body in members(data):
            if hdr[156:157] == b"D":
                put("dumpdir", body)
    data = tar_archive(src, out, ["--incremental", "dir"])
    if data is not None:
        put("list", data)
    for text in (b"1000000000\n2049 100 dir\n+2049 101 dir/sub\n",
                 b"ZYN tar-1.23-1\n1000000000 5\n1000000000 0 2049 100 dir\n"
                 b"+999 999999999 2049 101 a\\nb\n",
                 b"ZYN tar-1.23-2\n1000000000\0" b"0\0" b"1\0" b"-5\0" b"0\0" b"77\0"
                 b"4243\0" b"other\0" b"Yf\0" b"Dsub\0" b"\0" b"\0",
                 b"ZYN tar-1.23-3\n"):
        put("snapshot", text)
    for dd in (b"Ya\0Nb\0Dc\0\0", b"X\0Rold\0T\0R\0Tnew\0\0", b"Xtmp\0Ra\0Tb\0\0",
               b"Y..\0\0", b"Rx\0\0", b"Yb\0Ya\0\0"):
        put("dumpdir", dd)


# Sessions of the remote tape protocol, written by hand: what the archiver
# sends to open, write, seek, read, query and close a remote archive, and
# requests the server must refuse.
DECK_SESSIONS = [
    b"O/dev/tape\nO_RDWR|O_CREAT|O_TRUNC\nW5\nhelloL0\n0\nR5\nS\nI6\n1\nC\n",
    b"O/dev/tape\n66\nW1024\n" + bytes(1024) + b"L-512\n1\nR512\nL0\nSEEK_END\nC\n",
    b"O/dev/tape\nO_RDONLY\nR10240\nI5\n0\nIx\n1\nC\n",
    b"O/missing\n0\nC\n",
    b"O/dev/tape\nRDWR | APPEND\nW3\nabcW99999999999999999999\nR-1\nC\n",
    b"L0\n7\nS\nR1\nZ\n",
    b"O/dev/tape\nO_WRONLY|bogus\n",
    b"O/dev/tape\nO_RDWR\nW10\nshort",
]


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    with tempfile.TemporaryDirectory() as work:
        archive_seeds(work)
        sparse_seeds(work)
        long_name_seeds(work)
        incremental_seeds(work)
        pax_seeds(work)
    for target, texts in TEXT_SEEDS.items():
        for t in texts:
            put(target, t.encode())
    for session in DECK_SESSIONS:
        put("deck", session)


main()
