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


def pax_seeds(work):
    # The records of the pax archives above, as the decoder sees them.
    for name in sorted(os.listdir(os.path.join(OUT, "list"))):
        with open(os.path.join(OUT, "list", name), "rb") as f:
            data = f.read()
        pos = 0
        while pos + 512 <= len(data):
            hdr = data[pos:pos + 512]
            try:
                size = int(hdr[124:136].strip(b" \0") or b"0", 8)
            except ValueError:
                break
            body = data[pos + 512:pos + 512 + size]
            if hdr[156:157] in (b"x", b"g") and body:
                put("pax", body)
            pos += 512 + (size + 511) // 512 * 512
    for rec in (b"size=9223372036854775807", b"mtime=-1.5", b"atime=1700000000.123456789",
                b"ZYN.sparse.map=0,10,20,30", b"ZYN.sparse.major=1",
                b"ZYN.sparse.minor=0", b"ZYN.sparse.realsize=100",
                b"ZYN.sparse.offset=5", b"ZYN.sparse.numbytes=6",
                b"linkpath=target", b"uid=18446744073709551615",
                b"ZYN.volume.label=Daily Volume 1", b"SCHILY.devmajor=8",
                b"ZYN.dumpdir=Ya\0Nb\0\0"):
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
    "mode": ["u+rwx,go-w", "a=rX", "g=u", "0755", "7777", "+t", "o-s,u=g+x", "=", "a+,u-"],
    "transform": ["s/a/b/\nabc\nlink\ntarget", "s,^dir/,new/,gx\ndir/file\ndir",
                  "s/\\(.*\\)\\.c$/\\1.o/S\nmain.c\nx.c", "flags=r;s/x/y/3\nxxxx\nx",
                  "s|o|0|gi\nfoo/Bar/OOO", "s/[a-c]*/<&>/2\nabcabc",
                  "s/^/pre\\//;s/$/.bak/H\nname"],
    "wordsplit": ["-v --exclude=*.o", "a\\ b c\\\\d", "--owner=root  \t--group=0\n-x",
                  "trailing\\", ""],
}


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    with tempfile.TemporaryDirectory() as work:
        archive_seeds(work)
        pax_seeds(work)
    for target, texts in TEXT_SEEDS.items():
        for t in texts:
            put(target, t.encode())


main()
