"""Sparse files: -S on create in every sparse layout, extraction restoring
the holes, the byte layout of each format, interchange with tarfile and
bsdtar, and damaged maps.
"""
import os
import re
import resource
import subprocess
import tarfile

import pytest

from conftest import TAR, clean_env, raw_header, require_tool

T0 = 1_000_000_000
KIB = 1024
MIB = 1 << 20

# (name, size, regions): the regions are written, everything else is a hole.
FILES = [
    ("all-hole", MIB, []),
    ("ends", 3 * MIB, [(MIB, b"middle" * 100)]),
    ("last-byte", MIB, [(MIB - 1, b"z")]),
    ("first-block", 8 * KIB, [(0, b"a" * 512)]),
    ("unaligned", 200_000, [(1000, b"q" * 5000), (150_001, b"r" * 3)]),
    # Written zero blocks inside the data count as holes.
    ("written-zeros", 2 * MIB, [(0, b"d" * 512 + bytes(16384) + b"e" * 512)]),
    # 30 regions: the 'S' map needs two extension blocks.
    ("many", 64 * 30 * KIB, [(i * 64 * KIB, b"%03d" % i * 100) for i in range(30)]),
]

FORMATS = [
    ("zyn", ["--format=zyn"]),
    ("oldzyn", ["--format=oldzyn"]),
    ("pax-0.0", ["--format=posix", "--sparse-version=0.0"]),
    ("pax-0.1", ["--format=posix", "--sparse-version=0.1"]),
    ("pax-1.0", ["--format=posix"]),
]


def make_sparse(path, size, regions):
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in regions:
            f.seek(offset)
            f.write(data)
    os.utime(path, (T0, T0))
    return path


def contents(size, regions):
    data = bytearray(size)
    for offset, chunk in regions:
        data[offset:offset + len(chunk)] = chunk
    return bytes(data)


def expected_map(size, regions):
    """The map of a 512-byte scan of the file."""
    data = contents(size, regions)
    out = []
    for pos in range(0, size, 512):
        piece = data[pos:pos + 512]
        if piece.count(0) == len(piece):
            continue
        if out and out[-1][0] + out[-1][1] == pos:
            out[-1][1] += len(piece)
        else:
            out.append([pos, len(piece)])
    if not out or out[-1][0] + out[-1][1] != size:
        out.append([size, 0])
    return [tuple(e) for e in out]


def blocks_of(path):
    return os.stat(path).st_blocks


@pytest.fixture
def sparse_files(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name, size, regions in FILES:
        make_sparse(src / name, size, regions)
    return src


# ---------------------------------------------------------------- round trips

@pytest.mark.parametrize("fmt,opts", FORMATS, ids=[f[0] for f in FORMATS])
def test_round_trip_restores_contents_and_holes(tar, tmp_path, sparse_files, fmt, opts):
    names = [f[0] for f in FILES]
    tar.ok("-cSf", "s.tar", *opts, "-C", sparse_files, *names)
    # Only the data is stored: the archive is far smaller than the files.
    assert os.path.getsize("s.tar") < 200 * KIB
    listing = tar.ok("-tvf", "s.tar").stdout.splitlines()
    assert [(line.split()[2], line.split()[-1]) for line in listing] == \
        [(str(size), name) for name, size, _ in FILES]
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "s.tar", "-C", out)
    for name, size, regions in FILES:
        assert (out / name).read_bytes() == contents(size, regions), name
        assert os.path.getsize(out / name) == size
        assert blocks_of(out / name) <= blocks_of(sparse_files / name), name
        assert os.stat(out / name).st_mtime == T0
    # The written zeros became a hole.
    assert blocks_of(out / "written-zeros") < blocks_of(sparse_files / "written-zeros")
    assert blocks_of(out / "all-hole") == 0


@pytest.mark.parametrize("fmt,opts", FORMATS, ids=[f[0] for f in FORMATS])
def test_to_stdout_writes_every_byte(tar, sparse_files, fmt, opts):
    tar.ok("-cSf", "s.tar", *opts, "-C", sparse_files, "ends", "last-byte")
    want = contents(*FILES[1][1:]) + contents(*FILES[2][1:])
    assert tar.ok("-xOf", "s.tar").stdout_bytes == want
    # A file as standard output gets the members one after the other, the
    # holes written as zeros rather than seeked over from its start.
    with open("out", "wb") as f:
        subprocess.run(["tar", "-xOf", "s.tar"], executable=TAR, stdout=f, check=True,
                       env=clean_env())
    assert open("out", "rb").read() == want


def test_file_that_does_not_look_sparse_is_stored_whole(tar, tmp_path):
    (tmp_path / "dense").write_bytes(b"x" * 5000 + bytes(5000))
    tar.ok("-cSf", "d.tar", "dense")
    with tarfile.open("d.tar") as tf:
        assert tf.getmember("dense").type == tarfile.REGTYPE


# ---------------------------------------------------------------- layouts

def parse_s_member(data):
    """Map entries, extension flags and sizes of the first 'S' member."""
    h = data[:512]
    assert h[156:157] == b"S"
    entries, flags = [], [h[482]]

    def take(block, start, count):
        for i in range(count):
            e = block[start + 24 * i:start + 24 * (i + 1)]
            if e[12] == 0:
                return
            entries.append((int(e[:12].strip(b"\0 ") or b"0", 8),
                            int(e[12:].strip(b"\0 ") or b"0", 8)))

    take(h, 386, 4)
    pos = 512
    while flags[-1]:
        ext = data[pos:pos + 512]
        take(ext, 0, 21)
        flags.append(ext[504])
        assert ext[505:] == bytes(7)
        pos += 512
    return {"entries": entries, "flags": flags, "size": int(h[124:136].strip(b"\0 "), 8),
            "realsize": int(h[483:495].strip(b"\0 "), 8), "data_at": pos}


@pytest.mark.parametrize("regions,flags", [
    (4, [0]), (5, [1, 0]), (25, [1, 0]), (26, [1, 1, 0]),
])
def test_s_member_extension_blocks(tar, tmp_path, regions, flags):
    # Regions that end at the end of the file need no closing entry.
    size = regions * 64 * KIB
    ends = [(i + 1) * 64 * KIB - 512 for i in range(regions)]
    make_sparse(tmp_path / "f", size, [(e, b"x" * 512) for e in ends])
    tar.ok("-cSf", "s.tar", "--format=zyn", "f")
    data = open("s.tar", "rb").read()
    m = parse_s_member(data)
    assert m["flags"] == flags
    assert m["entries"] == [(e, 512) for e in ends]
    assert (m["size"], m["realsize"]) == (512 * regions, size)
    assert data[m["data_at"]:m["data_at"] + 512] == b"x" * 512


@pytest.mark.parametrize("name,size,regions", FILES, ids=[f[0] for f in FILES])
def test_map_is_that_of_a_block_scan(tar, sparse_files, name, size, regions):
    tar.ok("-cSf", "s.tar", "--format=zyn", "-C", sparse_files, name)
    m = parse_s_member(open("s.tar", "rb").read())
    assert m["entries"] == expected_map(size, regions)
    assert m["size"] == sum(n for _, n in m["entries"])


def pax_records(data):
    h = data[:512]
    assert h[156:157] == b"x"
    size = int(h[124:136].strip(b"\0 "), 8)
    text = data[512:512 + size].decode()
    recs = []
    while text:
        length = int(text.split(" ", 1)[0])
        rec, text = text[:length], text[length:]
        k, v = rec[:-1].split(" ", 1)[1].split("=", 1)
        recs.append((k, v))
    return recs, 512 + (size + 511) // 512 * 512


def test_pax_1_0_layout(tar, tmp_path):
    # The map is the block scan's: the piece holding the ten bytes is one
    # data block.
    make_sparse(tmp_path / "f", MIB, [(0, b"0123456789")])
    tar.ok("-cSf", "s.tar", "--format=posix", "f")
    data = open("s.tar", "rb").read()
    recs, pos = pax_records(data)
    keys = [k for k, _ in recs]
    assert keys[:4] == ["ZYN.sparse.major", "ZYN.sparse.minor", "ZYN.sparse.name",
                        "ZYN.sparse.realsize"]
    assert dict(recs)["ZYN.sparse.name"] == "f"
    assert dict(recs)["ZYN.sparse.realsize"] == str(MIB)
    h = data[pos:pos + 512]
    assert re.fullmatch(rb"\./ZYNSparseFile\.\d+/f", h[:100].rstrip(b"\0"))
    assert h[156:157] == b"0"
    assert int(h[124:136].strip(b"\0 "), 8) == 512 + 512
    text = b"2\n0\n512\n1048576\n0\n"
    assert data[pos + 512:pos + 1024] == text.ljust(512, b"\0")
    assert data[pos + 1024:pos + 1536] == b"0123456789".ljust(512, b"\0")


@pytest.mark.parametrize("version,extra", [("0.0", []), ("0.1", ["--pax-option=delete=ZYN.sparse.map"])])
def test_pax_0_0_layout(tar, tmp_path, version, extra):
    # 0.0, also what 0.1 falls back to when its map keyword is deleted.
    make_sparse(tmp_path / "f", MIB, [(4096, b"a" * 600)])
    opts = ["--format=posix", "--sparse-version=" + version, *extra]
    tar.ok("-cSf", "s.tar", *opts, "f")
    data = open("s.tar", "rb").read()
    recs, pos = pax_records(data)
    assert recs[:6] == [("ZYN.sparse.size", str(MIB)), ("ZYN.sparse.numblocks", "2"),
                        ("ZYN.sparse.offset", "4096"), ("ZYN.sparse.numbytes", "1024"),
                        ("ZYN.sparse.offset", str(MIB)), ("ZYN.sparse.numbytes", "0")]
    assert data[pos:pos + 2] == b"f\0"
    assert int(data[pos + 124:pos + 136].strip(b"\0 "), 8) == 1024


def test_pax_0_1_layout(tar, tmp_path):
    make_sparse(tmp_path / "f", MIB, [(4096, b"a" * 600), (8192, b"b")])
    tar.ok("-cSf", "s.tar", "--format=posix", "--sparse-version=0.1", "f")
    data = open("s.tar", "rb").read()
    recs, pos = pax_records(data)
    assert recs[:4] == [("ZYN.sparse.size", str(MIB)), ("ZYN.sparse.numblocks", "3"),
                        ("ZYN.sparse.name", "f"),
                        ("ZYN.sparse.map", "4096,1024,8192,512,1048576,0")]
    assert re.fullmatch(rb"\./ZYNSparseFile\.\d+/f", data[pos:pos + 100].rstrip(b"\0"))


@pytest.mark.parametrize("version", ["0.1", "1.0"])
def test_real_name_wins_over_a_long_template_path(tar, tmp_path, version):
    # The template name of a long name needs a "path" record of its own.
    d = tmp_path / ("d" * 60) / ("e" * 60)
    d.mkdir(parents=True)
    make_sparse(d / "f", 64 * KIB, [(8192, b"x")])
    name = os.path.relpath(d / "f", tmp_path)
    tar.ok("-cSf", "s.tar", "--format=posix", "--sparse-version=" + version, name)
    assert tar.ok("-tf", "s.tar").stdout == name + "\n"
    os.rename(tmp_path / ("d" * 60), tmp_path / "orig")
    tar.ok("-xf", "s.tar")
    assert (tmp_path / name).read_bytes() == (tmp_path / "orig" / ("e" * 60) / "f").read_bytes()


# ---------------------------------------------------------------- interchange

def test_tarfile_restores_our_s_members(tar, sparse_files, tmp_path):
    names = [f[0] for f in FILES]
    tar.ok("-cSf", "s.tar", "--format=zyn", "-C", sparse_files, *names)
    with tarfile.open("s.tar") as tf:
        for name, size, regions in FILES:
            m = tf.getmember(name)
            assert m.issparse()
            assert m.size == size
            assert tf.extractfile(m).read() == contents(size, regions)


def test_bsdtar_sparse_members_are_restored(tar, sparse_files, tmp_path):
    bsdtar = require_tool("bsdtar")
    names = [f[0] for f in FILES]
    subprocess.run([bsdtar, "--format=pax", "--read-sparse", "-cf", "b.tar",
                    "-C", sparse_files, *names], check=True, capture_output=True)
    assert b"GNU.sparse.major" in open("b.tar", "rb").read()
    listing = tar.ok("-tvf", "b.tar").stdout.splitlines()
    assert [line.split()[-1] for line in listing] == names
    assert [line.split()[2] for line in listing] == [str(f[1]) for f in FILES]
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "b.tar", "-C", out)
    for name, size, regions in FILES:
        assert (out / name).read_bytes() == contents(size, regions), name
        assert blocks_of(out / name) <= blocks_of(sparse_files / name), name


# Where the last data region ends against the file system's allocation, and
# how much hole follows it: the map must still end at the end of the file.
FS_BLOCK = 4096
EDGE_FILES = [
    ("start-aligned", MIB, [(0, b"a" * FS_BLOCK)]),
    ("start-unaligned", MIB, [(0, b"a" * 1536)]),
    ("middle-aligned", MIB, [(64 * KIB, b"m" * 2 * FS_BLOCK)]),
    ("middle-unaligned", MIB, [(64 * KIB + 100, b"m" * 1000)]),
    ("end-aligned", MIB, [(MIB - FS_BLOCK, b"e" * FS_BLOCK)]),
    ("end-unaligned", MIB + 100, [(MIB, b"e" * 100)]),
    ("all-hole", MIB, []),
    ("two-regions", MIB, [(0, b"1" * 100), (8 * KIB, b"2" * FS_BLOCK)]),
] + [("tail-%d" % tail, FS_BLOCK + tail, [(0, b"t" * FS_BLOCK)])
     for tail in (1, 511, 512, 513, FS_BLOCK - 1, FS_BLOCK, FS_BLOCK + 1, MIB)]


def stored_maps(path, fmt):
    """{member name: map as stored} of each sparse member of our archive."""
    data = open(path, "rb").read()
    out = {}
    with tarfile.open(path) as tf:
        for m in tf:
            if not fmt.startswith("pax"):
                out[m.name] = parse_s_member(data[m.offset:])["entries"]
                continue
            recs, pos = pax_records(data[m.offset:])
            values = dict(recs)
            name = values.get("ZYN.sparse.name", m.name)
            if fmt == "pax-0.0":
                offsets = [int(v) for k, v in recs if k == "ZYN.sparse.offset"]
                sizes = [int(v) for k, v in recs if k == "ZYN.sparse.numbytes"]
                out[name] = list(zip(offsets, sizes))
            elif fmt == "pax-0.1":
                nums = [int(v) for v in values["ZYN.sparse.map"].split(",")]
                out[name] = list(zip(nums[0::2], nums[1::2]))
            else:
                start = m.offset + pos + 512
                lines = data[start:start + 512].split(b"\n")
                nums = [int(v) for v in lines[1:1 + 2 * int(lines[0])]]
                out[name] = list(zip(nums[0::2], nums[1::2]))
    return out


def with_common_keywords(path, out):
    """The pax archive with the sparse keywords under the prefix the other
    readers know; the layouts are the same byte for byte otherwise."""
    data = open(path, "rb").read().replace(b"ZYN.sparse.", b"GNU.sparse.")
    open(out, "wb").write(data)
    return out


@pytest.mark.parametrize("fmt,opts", FORMATS, ids=[f[0] for f in FORMATS])
def test_every_layout_ends_its_map_at_the_file_end_for_every_reader(tar, tmp_path, fmt, opts):
    src = tmp_path / "src"
    src.mkdir()
    for name, size, regions in EDGE_FILES:
        make_sparse(src / name, size, regions)
    names = [f[0] for f in EDGE_FILES]
    tar.ok("-cSf", "s.tar", *opts, "-C", src, *names)
    # The stored map is that of the block scan, ending with the region that
    # reaches the end of the file: a reader that takes the file's size from
    # the map's last entry restores the whole file.
    maps = stored_maps("s.tar", fmt)
    for name, size, regions in EDGE_FILES:
        assert maps[name] == expected_map(size, regions), name
        assert sum(maps[name][-1]) == size, name

    readable = "s.tar" if not fmt.startswith("pax") else with_common_keywords("s.tar", "c.tar")
    with tarfile.open(readable) as tf:
        for name, size, regions in EDGE_FILES:
            assert tf.extractfile(name).read() == contents(size, regions), name
    bsdtar = require_tool("bsdtar")
    for reader, archive_name in (("ours", "s.tar"), ("bsdtar", readable)):
        out = tmp_path / reader
        out.mkdir()
        if reader == "ours":
            tar.ok("-xf", archive_name, "-C", out)
        else:
            subprocess.run([bsdtar, "-xf", archive_name, "-C", out], check=True,
                           capture_output=True)
        for name, size, regions in EDGE_FILES:
            assert (out / name).read_bytes() == contents(size, regions), (reader, name)


def rec(keyword, value):
    body = " %s=%s\n" % (keyword, value)
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n = len(str(n)) + len(body)
    return (str(n) + body).encode()


def ustar(name, size, typeflag=b"0"):
    return raw_header(name, typeflag, size, magic=b"ustar\x0000")


def pad(data):
    return data + bytes(-len(data) % 512)


def pax_member(name, records, data):
    return ustar("PaxHeaders/" + name[-80:], len(records), b"x") + pad(records) + \
        ustar(name, len(data)) + pad(data)


def archive(*parts):
    data = b"".join(parts) + bytes(1024)
    return data + bytes(-len(data) % 10240)


AFTER = pax_member("after", b"", b"fine\n")

# The layouts other writers produce with their own keyword prefix.
GNU_MEMBERS = {
    "0.0": pax_member("f", rec("GNU.sparse.size", 10000) + rec("GNU.sparse.numblocks", 2)
                      + rec("GNU.sparse.offset", 512) + rec("GNU.sparse.numbytes", 3)
                      + rec("GNU.sparse.offset", 10000) + rec("GNU.sparse.numbytes", 0),
                      b"abc"),
    "0.1": pax_member("GNUSparseFile.0/f", rec("GNU.sparse.size", 10000)
                      + rec("GNU.sparse.numblocks", 2) + rec("GNU.sparse.name", "f")
                      + rec("GNU.sparse.map", "512,3,10000,0"), b"abc"),
    "1.0": pax_member("GNUSparseFile.0/f", rec("GNU.sparse.major", 1)
                      + rec("GNU.sparse.minor", 0) + rec("GNU.sparse.name", "f")
                      + rec("GNU.sparse.realsize", 10000),
                      pad(b"2\n512\n3\n10000\n0\n") + b"abc"),
}


@pytest.mark.parametrize("version", sorted(GNU_MEMBERS))
def test_gnu_keyword_layouts_are_read(tar, tmp_path, version):
    open("g.tar", "wb").write(archive(GNU_MEMBERS[version], AFTER))
    want = bytes(512) + b"abc" + bytes(10000 - 515)
    # tarfile, the independent reader, agrees about the member.
    with tarfile.open("g.tar") as tf:
        assert tf.extractfile("f").read() == want
    assert tar.ok("-tvf", "g.tar").stdout.splitlines()[0].split()[2] == "10000"
    tar.ok("-xf", "g.tar")
    assert open("f", "rb").read() == want
    assert open("after").read() == "fine\n"


# ---------------------------------------------------------------- bad input

def entry_bytes(e):
    """An (offset, size) pair in octal, or the 24 raw bytes given."""
    return e if isinstance(e, bytes) else b"%011o\0" % e[0] + b"%011o\0" % e[1]


def s_member(name, stored, realsize, entries, ext_blocks=()):
    fields = [(386 + 24 * i, entry_bytes(e)) for i, e in enumerate(entries)]
    fields += [(482, b"\1" if ext_blocks else b"\0"), (483, b"%011o\0" % realsize)]
    out = raw_header(name, b"S", stored, fields)
    for i, block_entries in enumerate(ext_blocks):
        ext = bytearray(512)
        for j, (off, n) in enumerate(block_entries):
            ext[24 * j:24 * (j + 1)] = b"%011o\0" % off + b"%011o\0" % n
        ext[504] = 1 if i + 1 < len(ext_blocks) else 0
        out += bytes(ext)
    return out


def v1_member(text, data=b"", realsize=10000):
    return pax_member("ZYNSparseFile.0/f", rec("ZYN.sparse.major", 1)
                      + rec("ZYN.sparse.minor", 0) + rec("ZYN.sparse.name", "f")
                      + rec("ZYN.sparse.realsize", realsize), pad(text) + data)


INVALID = "tar: f: invalid sparse archive member"
BAD_MAPS = [
    ("beyond-real-size", s_member("f", 512, 1000, [(600, 512)]) + pad(b"x" * 512), INVALID),
    ("overlapping-beyond-data", s_member("f", 1024, 9000, [(0, 1024), (512, 512)])
     + b"x" * 1024, INVALID),
    ("out-of-order-beyond-real-size", s_member("f", 1024, 9000, [(8900, 512), (0, 512)])
     + b"x" * 1024, INVALID),
    ("more-data-than-stored", s_member("f", 512, 99999, [(0, 512), (4096, 512)])
     + b"x" * 512, INVALID),
    # Three bytes in three regions fill three blocks, not the one stored.
    ("more-blocks-than-stored", s_member("f", 3, 9000, [(0, 1), (512, 1), (1024, 1)])
     + pad(b"xyz"), INVALID),
    # The refused entry is in the header: the extension block must still
    # be stepped over with the member.
    ("refused-before-extension", s_member("f", 512, 1000, [(2000, 512)], [[(0, 512)]])
     + b"x" * 512, INVALID),
    # A base-256 offset of 2**80 does not fit any offset.
    ("overflowing-offset", s_member("f", 512, 1000,
                                    [b"\x80\x01" + bytes(10) + b"%011o\0" % 512])
     + b"x" * 512, INVALID),
    ("v1-beyond-real-size", v1_member(b"1\n9999\n512\n", b"x" * 512), INVALID),
    ("v1-more-data-than-stored", v1_member(b"2\n0\n512\n4096\n512\n", b"x" * 512), INVALID),
    ("v1-20-digits", v1_member(b"1\n" + b"1" * 20 + b"\n0\n"),
     "tar: f: numeric overflow in sparse archive member"),
    ("v1-offset-too-large", v1_member(b"1\n9223372036854775808\n0\n"),
     "tar: f: malformed sparse archive member"),
    ("v1-not-a-number", v1_member(b"1\n12x\n0\n"), "tar: f: malformed sparse archive member"),
    # The map fills its block exactly and wants more than the member holds.
    ("v1-map-beyond-data", v1_member(b"300\n" + b"0\n" * 254),
     "tar: f: malformed sparse archive member"),
    # A map line that runs into the padding of its block.
    ("v1-unterminated", v1_member(b"3\n0\n1\n"),
     "tar: f: numeric overflow in sparse archive member"),
    # Without its real size the member cannot be restored; its data length
    # is the one stored, so the next member is still found.
    ("v0-bad-real-size", pax_member("f", rec("ZYN.sparse.size", "5x")
                                    + rec("ZYN.sparse.numblocks", 1)
                                    + rec("ZYN.sparse.map", "0,512"), b"y" * 2000),
     "tar: Malformed extended header: invalid ZYN.sparse.size=5x"),
]


def v0_member(records, data, size=5000, numblocks=2):
    return pax_member("f", rec("ZYN.sparse.size", size) + rec("ZYN.sparse.numblocks", numblocks)
                      + records, data)


Y512 = b"y" * 512
# A map record in error: the pairs before it are restored, the error is
# reported, and the member's data length stays that stored, so the next
# member is still found.
RECORD_ERRORS = [
    ("v0-bad-map-record", v0_member(rec("ZYN.sparse.map", "0,x"), b"y" * 2000),
     "tar: Malformed extended header: invalid ZYN.sparse.map=0,x", bytes(5000)),
    ("v0-odd-count", v0_member(rec("ZYN.sparse.map", "0,512,4096"), Y512),
     "tar: Malformed extended header: invalid ZYN.sparse.map: odd number of values",
     Y512 + bytes(4488)),
    ("v0-excess-entries", v0_member(rec("ZYN.sparse.map", "0,512,1024,512"), Y512 * 2,
                                    numblocks=1),
     "tar: Malformed extended header: excess ZYN.sparse.map=0,512,1024,512",
     Y512 + bytes(4488)),
    ("v0-bad-delimiter", v0_member(rec("ZYN.sparse.map", "1024,512;0,512"), Y512 * 2),
     "tar: Malformed extended header: invalid ZYN.sparse.map: unexpected delimiter ;",
     bytes(1024) + Y512 + bytes(3464)),
    ("v0.0-excess-records", v0_member(rec("ZYN.sparse.offset", 0) + rec("ZYN.sparse.numbytes", 512)
                                      + rec("ZYN.sparse.offset", 1024)
                                      + rec("ZYN.sparse.numbytes", 512)
                                      + rec("ZYN.sparse.offset", 2048)
                                      + rec("ZYN.sparse.numbytes", 512), Y512 * 3, numblocks=1),
     "tar: Malformed extended header: excess ZYN.sparse.offset=1024", Y512 + bytes(4488)),
]


@pytest.mark.parametrize("data,message,want", [c[1:] for c in RECORD_ERRORS],
                         ids=[c[0] for c in RECORD_ERRORS])
def test_map_record_errors_keep_the_pairs_before_them(tar, data, message, want):
    open("bad.tar", "wb").write(archive(data, AFTER))
    r = tar("-xf", "bad.tar")
    assert r.returncode == 2, r
    assert r.stderr.splitlines()[:-1] == [message], r
    assert open("f", "rb").read() == want
    assert open("after").read() == "fine\n"
    r = tar("-tf", "bad.tar")
    assert (r.returncode, r.stdout) == (2, "f\nafter\n"), r


@pytest.mark.parametrize("data,message", [b[1:] for b in BAD_MAPS], ids=[b[0] for b in BAD_MAPS])
@pytest.mark.parametrize("op", ["-x", "-t"])
def test_bad_maps_are_refused_and_the_next_member_is_read(tar, data, message, op):
    open("bad.tar", "wb").write(archive(data, AFTER))
    r = tar(op + "f", "bad.tar")
    assert r.returncode == 2, r
    assert message + "\n" in r.stderr
    assert "Skipping to next header" not in r.stderr
    if op == "-x":
        assert open("after").read() == "fine\n"
        # The map is refused before anything is created under the name.
        assert not os.path.exists("f")
    else:
        assert r.stdout.splitlines()[-1] == "after"


A512, B512, C512 = b"a" * 512, b"b" * 512, b"c" * 512
# Maps another writer may store out of order or overlapping: the regions
# are written in the order stored, a later one over an earlier one. The
# last field is a position in a hole before the end of the last region.
STORED_ORDER = [
    ("s-out-of-order", s_member("f", 1024, 16384, [(8192, 512), (0, 512)]) + A512 + B512,
     B512 + bytes(7680) + A512 + bytes(7680), 1000),
    ("s-overlapping", s_member("f", 1536, 9000, [(0, 1024), (512, 512)]) + A512 + B512 + C512,
     A512 + C512 + bytes(9000 - 1024), None),
    ("s-out-of-order-extension", s_member("f", 2560, 20000, [(16384, 512)] * 4,
                                          [[(4096, 512)]]) + A512 * 4 + B512,
     bytes(4096) + B512 + bytes(16384 - 4608) + A512 + bytes(20000 - 16896), 1000),
    ("v1-out-of-order", v1_member(b"2\n4096\n3\n0\n512\n", pad(b"xyz") + A512, 5000),
     A512 + bytes(3584) + b"xyz" + bytes(901), 1000),
    ("v0.1-out-of-order", pax_member("f", rec("ZYN.sparse.size", 5000)
                                     + rec("ZYN.sparse.numblocks", 2)
                                     + rec("ZYN.sparse.map", "4096,3,0,512"), pad(b"xyz") + A512),
     A512 + bytes(3584) + b"xyz" + bytes(901), 1000),
    ("v0.0-overlapping", pax_member("f", rec("ZYN.sparse.size", 2000)
                                    + rec("ZYN.sparse.numblocks", 2)
                                    + rec("ZYN.sparse.offset", 0) + rec("ZYN.sparse.numbytes", 1024)
                                    + rec("ZYN.sparse.offset", 100)
                                    + rec("ZYN.sparse.numbytes", 3), A512 + B512 + pad(b"xyz")),
     b"a" * 100 + b"xyz" + b"a" * 409 + B512 + bytes(976), None),
]


def flipped(path, position):
    """Change one byte of the file, keeping its times."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(position)
        byte = f.read(1)
        f.seek(position)
        f.write(bytes([byte[0] ^ 0x5a]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.mark.parametrize("data,want,hole", [c[1:] for c in STORED_ORDER],
                         ids=[c[0] for c in STORED_ORDER])
def test_maps_are_used_in_the_order_stored(tar, tmp_path, data, want, hole):
    open("m.tar", "wb").write(archive(data, AFTER))
    assert tar.ok("-tvf", "m.tar").stdout.splitlines()[0].split()[2] == str(len(want))
    tar.ok("-xf", "m.tar")
    assert open("f", "rb").read() == want
    assert open("after").read() == "fine\n"
    # The archive's own view is the same as bsdtar's, where it reads the
    # layout (the old 'S' members).
    if data[156:157] == b"S":
        out = tmp_path / "bsdtar"
        out.mkdir()
        subprocess.run([require_tool("bsdtar"), "-xf", "m.tar", "-C", out], check=True,
                       capture_output=True)
        assert (out / "f").read_bytes() == want
    # A stream cannot go back to a region stored after one beyond it: the
    # member is refused before any of it is written.
    r = tar("-xOf", "m.tar")
    assert (r.returncode, r.stdout) == (2, "fine\n"), r
    assert re.match(r"tar: f: Cannot seek to \d+: Illegal seek\n", r.stderr), r
    # Compared with what it restored, the member is the same; a change to
    # any byte a region gave, or in a hole, is a difference.
    assert tar("-df", "m.tar").returncode == 0
    data_bytes = [i for i, c in enumerate(want) if c]
    probes = data_bytes[::len(data_bytes) // 8] + [data_bytes[-1]] + ([hole] if hole else [])
    for position in probes:
        flipped("f", position)
        r = tar("-df", "m.tar")
        assert r.returncode == 1 and r.stdout.startswith("f: "), (position, r)
        flipped("f", position)


def test_accepts_nineteen_digit_map_lines(tar):
    open("ok.tar", "wb").write(archive(v1_member(b"1\n0000000000000000000\n3\n", b"abc"),
                                       AFTER))
    tar.ok("-xf", "ok.tar")
    assert open("f", "rb").read() == b"abc" + bytes(10000 - 3)


@pytest.mark.parametrize("cut", ["map", "data"])
def test_member_cut_short(tar, tmp_path, cut):
    make_sparse(tmp_path / "f", 4 * MIB, [(MIB, b"a" * 100_000)])
    tar.ok("-cSf", "s.tar", "--format=posix", "f")
    data = open("s.tar", "rb").read()
    # The 'x' header, the ustar header, then the map block and the data.
    recs, pos = pax_records(data)
    end = pos + 512 + (0 if cut == "map" else 512 + 50 * 1024)
    open("cut.tar", "wb").write(data[:end])
    os.rename(tmp_path / "f", tmp_path / "orig")
    r = tar("-xf", "cut.tar")
    assert r.returncode == 2, r
    assert "tar: Unexpected EOF in archive\n" in r.stderr
    assert "Error is not recoverable" not in r.stderr
    if cut == "map":
        # Without its map the member is refused before anything is made.
        assert not os.path.exists("f")
        return
    # Nothing that looks like the whole file: not extended to its size,
    # not given its archived time.
    assert os.path.getsize("f") < 4 * MIB
    assert os.stat("f").st_mtime != T0


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="address-space limits do not work under the sanitizers")
@pytest.mark.parametrize("data", [
    v1_member(b"18446744073709551\n0\n3\n", b"abc"),
    pax_member("f", rec("ZYN.sparse.size", 5000)
               + rec("ZYN.sparse.numblocks", 18446744073709551615)
               + rec("ZYN.sparse.map", "0,3"), b"abc"),
], ids=["v1", "v0"])
def test_huge_entry_count_costs_only_the_entries_present(tar, data):
    # The count claims more entries than memory can hold; only the one
    # present is decoded, and the map ends short of its count.
    open("huge.tar", "wb").write(archive(data, AFTER))

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
    proc = subprocess.run(["tar", "-xf", "huge.tar"], executable=TAR, preexec_fn=limit,
                          capture_output=True, env=clean_env(), timeout=60)
    assert b"memory exhausted" not in proc.stderr
    assert open("after").read() == "fine\n"


# ---------------------------------------------------------------- reading the file

def strace_run(tar_args, *strace_args):
    """Run our tar under strace; (returncode, stderr, trace lines)."""
    strace = require_tool("strace")
    proc = subprocess.run([strace, "-f", "-o", "trace.out", *strace_args, TAR, *tar_args],
                          capture_output=True, env=clean_env(), timeout=120)
    lines = open("trace.out").read().splitlines()
    os.unlink("trace.out")
    return proc.returncode, proc.stderr.decode(), lines


def test_holes_are_skipped_not_read(tar, tmp_path):
    # 1 GiB apparent size, 8 KiB of data: only the allocated ranges are read.
    make_sparse(tmp_path / "f", 1 << 30, [(5 << 20, b"a" * 4096), (900 << 20, b"b" * 4096)])
    rc, err, lines = strace_run(["-cSf", "s.tar", "f"], "-e", "trace=read,pread64")
    assert rc == 0, err
    got = sum(int(m.group(1)) for m in
              (re.search(r"\) = (\d+)$", line) for line in lines if "pread64(" in line)
              if m)
    assert got < 64 * KIB
    tar.ok("-xf", "s.tar", "-C", tmp_path, "--overwrite")


def test_without_seek_data_the_whole_file_is_scanned_alike(tar, tmp_path, sparse_files):
    # Where SEEK_DATA is refused, every block is read: the same archive.
    names = [f[0] for f in FILES]
    tar.ok("-cSf", "plain.tar", "-C", sparse_files, *names)
    rc, err, lines = strace_run(["-cSf", "noseek.tar", "-C", sparse_files, *names],
                                "-e", "trace=lseek", "-e", "inject=lseek:error=EINVAL")
    assert rc == 0, err
    assert any("SEEK_DATA" in line and "INJECTED" in line for line in lines)
    assert open("noseek.tar", "rb").read() == open("plain.tar", "rb").read()


@pytest.mark.parametrize("fault,read,rc,message", [
    # The dump of the region meets the end of the file.
    ("retval=0", -1, 1, r"tar: g: File shrank by 5120 bytes; padding with zeros\n"),
    # The scan fails: the map ends there, said so.
    ("error=EIO", 0, 2,
     r"tar: g: Read error at byte 8192, while reading \d+ bytes: Input/output error\n"),
], ids=["shrinks-before-dump", "read-error-in-scan"])
def test_file_read_trouble_keeps_the_announced_blocks(tar, tmp_path, fault, read, rc, message):
    make_sparse(tmp_path / "g", MIB, [(8192, b"q" * 5000)])
    (tmp_path / "t").write_bytes(b"tail\n")
    # The reads of g's data: the first is the scan's, the last the dump's.
    r, err, lines = strace_run(["-cSf", "probe.tar", "g", "t"], "-e", "trace=pread64")
    assert r == 0, err
    calls = [line for line in lines if "pread64(" in line]
    when = [i for i, line in enumerate(calls) if "qqqq" in line][read] + 1
    r, err, _ = strace_run(["-cSf", "s.tar", "g", "t"], "-e", "trace=pread64",
                           "-e", "inject=pread64:%s:when=%d" % (fault, when))
    assert r == rc, err
    assert re.search(message, err), err
    with tarfile.open("s.tar") as tf:
        assert [m.name for m in tf] == ["g", "t"]
        assert tf.getmember("g").size == MIB
        assert tf.extractfile("t").read() == b"tail\n"
        assert tf.extractfile("g").read() == bytes(MIB)


# ---------------------------------------------------------------- star

def star_sparse(prefix, entries, ext_entries, realsize, stored, extended=None):
    """A star 'S' header: entries at 356 (old layout, prefix byte NUL), or
    only in extension blocks (newer layout); extended: the flag at 355,
    by default set when there are extension entries."""
    fields = [(345, prefix), (452, b"%011o\0" % realsize),
              (476, b"%011o " % T0), (488, b"%011o " % T0)]
    fields += [(356 + 24 * i, b"%011o\0" % off + b"%011o\0" % n)
               for i, (off, n) in enumerate(entries)]
    if extended is None:
        extended = bool(ext_entries)
    fields.append((355, b"\1" if extended else b"\0"))
    out = raw_header("f", b"S", stored, fields, magic=b"ustar\x0000")
    if ext_entries:
        ext = bytearray(512)
        for j, (off, n) in enumerate(ext_entries):
            ext[24 * j:24 * (j + 1)] = b"%011o\0" % off + b"%011o\0" % n
        out += bytes(ext)
    return out


STAR_MAP = [(0, 512), (4096, 3)]
# The two layouts are told apart by the prefix byte and by whether the
# first header entry holds a number: only the old layout (no prefix, an
# entry there) has its map in the header, and only it has the flag that
# says whether an extension block follows; the newer one always has one.
STAR_LAYOUTS = [
    ("map-in-header", "f", star_sparse(b"\0", STAR_MAP, [], 5000, 515)),
    ("map-in-extension", "x/f", star_sparse(b"x", [], STAR_MAP, 5000, 515)),
    # Newer layout: the entry-like bytes after a prefix are not the map,
    # and the extension block is read without the flag.
    ("prefix-over-entries", "x/f", star_sparse(b"x", [(0, 4608)], STAR_MAP, 5000, 515,
                                               extended=False)),
    # No prefix and no entry in the header: the newer layout all the same.
    ("no-prefix-no-entry", "f", star_sparse(b"\0", [], STAR_MAP, 5000, 515, extended=False)),
    # The old layout's extension block follows only when it says so.
    ("header-and-extension", "f", star_sparse(b"\0", [(0, 512)], [(4096, 3)], 5000, 515)),
]


@pytest.mark.parametrize("name,head", [c[1:] for c in STAR_LAYOUTS],
                         ids=[c[0] for c in STAR_LAYOUTS])
def test_star_sparse_members_are_restored(tar, name, head):
    open("star.tar", "wb").write(archive(head + pad(b"a" * 512 + b"bcd"), AFTER))
    assert tar.ok("-tvf", "star.tar").stdout.splitlines() == [
        "-rw-r--r-- 0/0            5000 2001-09-09 01:46 " + name,
        "-rw-r--r-- 0/0               5 2001-09-09 01:46 after"]
    tar.ok("-xf", "star.tar")
    assert open(name, "rb").read() == b"a" * 512 + bytes(3584) + b"bcd" + bytes(901)
    assert os.stat(name).st_mtime == T0
    assert open("after").read() == "fine\n"
    # Compared with what it restored, the member is the same.
    assert tar("-df", "star.tar").returncode == 0


# ---------------------------------------------------------------- modifying archives

@pytest.mark.parametrize("fmt,opts", FORMATS, ids=[f[0] for f in FORMATS])
def test_sparse_members_survive_concatenate_and_delete(tar, tmp_path, sparse_files, fmt, opts):
    tar.ok("-cSf", "a.tar", *opts, "-C", sparse_files, "many", "ends")
    tar.ok("-cSf", "b.tar", *opts, "-C", sparse_files, "last-byte")
    tar.ok("-Af", "a.tar", "b.tar")
    tar.ok("--delete", "-f", "a.tar", "ends")
    assert tar.ok("-tf", "a.tar").stdout.split() == ["many", "last-byte"]
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "a.tar", "-C", out)
    for name in ("many", "last-byte"):
        assert (out / name).read_bytes() == (sparse_files / name).read_bytes()


def member_bytes(path):
    """{name: the member's bytes, from its first header to the next member}"""
    data = open(path, "rb").read()
    with tarfile.open(path) as tf:
        members = list(tf)
        end = tf.offset
    starts = [m.offset for m in members] + [end]
    return {m.name: data[starts[i]:starts[i + 1]] for i, m in enumerate(members)}, end


def test_concatenate_steps_over_the_extension_blocks_of_s_members(tar, tmp_path, sparse_files):
    # "many" has 30 regions: two extension blocks before its data. The
    # other archive ends in more zeros than its end-of-archive blocks.
    (tmp_path / "first").write_text("first\n")
    tar.ok("-cf", "a.tar", "--format=zyn", "first")
    tar.ok("-cSf", "b.tar", "--format=zyn", "-C", sparse_files, "many", "ends")
    open("b.tar", "ab").write(bytes(20480))
    kept_a, a_end = member_bytes("a.tar")
    kept_b, b_end = member_bytes("b.tar")
    tar.ok("-Af", "a.tar", "b.tar")
    data = open("a.tar", "rb").read()
    # The members follow each other as they were, then a fresh end: none
    # of the other archive's zeros are copied.
    want = open("b.tar", "rb").read()[:b_end]
    assert data[a_end:a_end + len(want)] == want
    assert member_bytes("a.tar")[0] == {**kept_a, **kept_b}
    tail = data[a_end + len(want):]
    assert tail == bytes(len(tail)) and 1024 <= len(tail) < 1024 + 10240
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "a.tar", "-C", out)
    for name in ("many", "ends"):
        assert (out / name).read_bytes() == (sparse_files / name).read_bytes()


@pytest.mark.parametrize("doomed", ["first", "many", "last"])
def test_delete_keeps_s_members_with_extension_blocks_whole(tar, tmp_path, sparse_files, doomed):
    # Deleting "first" makes "many" be copied, extension blocks and all;
    # deleting "many" skips them with it.
    (sparse_files / "first").write_text("first\n")
    (sparse_files / "last").write_text("last\n")
    names = ["first", "many", "ends", "last"]
    tar.ok("-cSf", "t.tar", "--format=zyn", "-C", sparse_files, *names)
    before, _ = member_bytes("t.tar")
    tar.ok("--delete", "-f", "t.tar", doomed)
    kept = [n for n in names if n != doomed]
    assert tar.ok("-tf", "t.tar").stdout.split() == kept
    assert member_bytes("t.tar")[0] == {n: before[n] for n in kept}
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "t.tar", "-C", out)
    for name in kept:
        assert (out / name).read_bytes() == (sparse_files / name).read_bytes()


def test_concatenate_steps_over_a_member_whose_map_fails(tar):
    bad = [b for b in RECORD_ERRORS if b[0] == "v0-bad-map-record"][0][1]
    open("bad.tar", "wb").write(archive(bad, AFTER))
    open("c.tar", "wb").write(archive(pax_member("first", b"", b"one\n")))
    r = tar("-Af", "c.tar", "bad.tar")
    assert r.returncode == 2 and "invalid ZYN.sparse.map=0,x" in r.stderr, r
    r = tar("-tf", "c.tar")
    assert r.stdout.split() == ["first", "f", "after"], r
