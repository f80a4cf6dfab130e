"""Pax extended headers: reading archives of other writers, writing
--format=posix archives they read back, --pax-option, and damaged records."""
import io
import os
import re
import resource
import subprocess
import tarfile

import pytest

from conftest import clean_env, require_tool

# ---------------------------------------------------------------------------
# Hand-built archives: the record text is assembled here, independently of
# the program under test.


def rec(keyword, value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    if isinstance(keyword, str):
        keyword = keyword.encode()
    body = b" " + keyword + b"=" + value + b"\n"
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n = len(str(n)) + len(body)
    return str(n).encode() + body


def header(name, size=0, typeflag=b"0", mtime=1000000000, uid=1000, gid=1000,
           mode=0o644, linkname=b"", uname=b"user", gname=b"group", size_field=None):
    if isinstance(name, str):
        name = name.encode()
    if isinstance(linkname, str):
        linkname = linkname.encode()
    b = bytearray(512)
    b[0:len(name[:100])] = name[:100]
    b[100:108] = b"%07o\0" % mode
    b[108:116] = b"%07o\0" % uid
    b[116:124] = b"%07o\0" % gid
    b[124:136] = size_field if size_field is not None else b"%011o\0" % size
    b[136:148] = b"%011o\0" % mtime
    b[156:157] = typeflag
    b[157:157 + len(linkname[:100])] = linkname[:100]
    b[257:263] = b"ustar\0"
    b[263:265] = b"00"
    b[265:265 + len(uname)] = uname
    b[297:297 + len(gname)] = gname
    b[148:156] = b" " * 8
    b[148:155] = b"%06o\0" % sum(b)
    return bytes(b)


def pad(data):
    return data + b"\0" * (-len(data) % 512)


def member(name, data=b"", records=None, typeflag=b"0", xtype=b"x", **kw):
    out = b""
    if records is not None:
        out += header("PaxHeaders/" + (name if isinstance(name, str) else "x")[:80],
                      len(records), xtype)
        out += pad(records)
    out += header(name, len(data), typeflag, **kw) + pad(data)
    return out


def global_header(records):
    return header("GlobalHead.0.1", len(records), b"g") + pad(records)


def archive(*parts):
    data = b"".join(parts) + b"\0" * 1024
    return data + b"\0" * (-len(data) % 10240)


def raw_members(data):
    """(name, typeflag, data) of every header block, extended ones included."""
    out = []
    pos = 0
    while pos + 512 <= len(data):
        blk = data[pos:pos + 512]
        if blk == b"\0" * 512:
            break
        name = blk[0:100].split(b"\0")[0]
        prefix = blk[345:500].split(b"\0")[0]
        if prefix and blk[257:263] == b"ustar\0":
            name = prefix + b"/" + name
        size = int(blk[124:136].split(b"\0")[0].strip() or b"0", 8)
        typeflag = blk[156:157]
        body = data[pos + 512:pos + 512 + size]
        out.append({"name": name.decode("utf-8", "surrogateescape"), "type": typeflag,
                    "data": body, "mtime": int(blk[136:148].split(b"\0")[0] or b"0", 8),
                    "block": blk})
        pos += 512 + size + (-size % 512)
    return out


def parse_records(data):
    out = []
    pos = 0
    while pos < len(data) and data[pos:pos + 1] not in (b"\0", b""):
        sp = data.index(b" ", pos)
        n = int(data[pos:sp])
        body = data[sp + 1:pos + n - 1]
        k, _, v = body.partition(b"=")
        out.append((k.decode(), v))
        pos += n
    return out


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


LONG = "long-directory-name/" * 8 + "file-with-a-long-name.txt"
UNI = "caf\u00e9/\u00f1and\u00fa.txt"
LONG_TARGET = "target/" * 20 + "end"
# Listings show names as they are, so that they compare with the file names.
LIT = "--quoting-style=literal"
# bsdtar refuses names it cannot convert to the locale's character set.
UTF8_ENV = clean_env({"LC_ALL": "C.UTF-8"})


# ---------------------------------------------------------------------------
# Reading archives written by Python's tarfile and by bsdtar.


@pytest.fixture
def python_pax(tmp_path):
    path = tmp_path / "py.tar"
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tf:
        for name, data in ((LONG, b"long data\n"), (UNI, b"unicode data\n")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1234567890.5
            info.uid, info.gid = 3000000000, 3000000001
            info.uname, info.gname = "", ""
            tf.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo("sym")
        info.type = tarfile.SYMTYPE
        info.linkname = LONG_TARGET
        info.mtime = 1000000000
        tf.addfile(info)
    return path


def test_python_pax_lists_real_names_and_ids(tar, python_pax):
    r = tar.ok("-tf", python_pax, LIT)
    assert r.stdout.splitlines() == [LONG, UNI, "sym"]
    r = tar.ok("-tvf", python_pax)
    lines = r.stdout.splitlines()
    # No user names in the records or fields: the ids the records carry.
    assert "3000000000/3000000001" in lines[0]
    assert lines[2].endswith("sym -> " + LONG_TARGET)
    r = tar.ok("-tvf", python_pax, "--numeric-owner")
    assert "3000000000/3000000001" in r.stdout.splitlines()[1]


def test_python_pax_extracts(tar, python_pax, tmp_path):
    tar.ok("-xf", python_pax)
    assert (tmp_path / LONG).read_bytes() == b"long data\n"
    assert (tmp_path / UNI).read_bytes() == b"unicode data\n"
    st = os.lstat(tmp_path / LONG)
    assert st.st_mtime_ns == 1234567890_500000000
    assert os.readlink(tmp_path / "sym") == LONG_TARGET
    if os.geteuid() == 0:
        assert (st.st_uid, st.st_gid) == (3000000000, 3000000001)


def test_member_selected_and_excluded_by_path_record(tar, python_pax, tmp_path):
    tar.ok("-xf", python_pax, LONG)
    assert (tmp_path / LONG).exists()
    assert not (tmp_path / UNI).exists()
    r = tar.ok("-tf", python_pax, LIT, "--exclude", "*file-with-a-long-name.txt")
    assert r.stdout.splitlines() == [UNI, "sym"]
    r = tar("-tf", python_pax, "long-directory-name/" * 8 + "nothing")
    assert r.returncode == 2
    assert "Not found in archive" in r.stderr


def test_bsdtar_pax_archive_reads(tar, tmp_path):
    bsdtar = require_tool("bsdtar")
    src = tmp_path / "src"
    (src / os.path.dirname(LONG)).mkdir(parents=True)
    (src / LONG).write_bytes(b"A" * 3000)
    (src / "caf\u00e9").mkdir()
    (src / UNI).write_bytes(b"B")
    os.symlink(LONG_TARGET, src / "sym")
    os.utime(src / UNI, ns=(1500000000_250000000, 1500000000_250000000))
    subprocess.run([bsdtar, "--format", "pax", "-cf", str(tmp_path / "b.tar"), "-C",
                    str(src), LONG, UNI, "sym"], check=True, env=UTF8_ENV)
    r = tar.ok("-tf", "b.tar", LIT)
    assert r.stdout.splitlines() == [LONG, UNI, "sym"]
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "b.tar", "-C", out)
    assert (out / LONG).read_bytes() == b"A" * 3000
    assert (out / UNI).read_bytes() == b"B"
    assert os.readlink(out / "sym") == LONG_TARGET
    assert os.stat(out / UNI).st_mtime_ns == 1500000000_250000000


# ---------------------------------------------------------------------------
# Records overriding the header, from hand-built archives.


def test_overrides_visible_in_listing_and_extraction(tar, tmp_path):
    recs = (rec("path", "real/name.txt") + rec("uid", "4000000000") + rec("gid", "77") +
            rec("uname", "recuser") + rec("gname", "recgroup") +
            rec("mtime", "1300000000.125") + rec("atime", "1300000001") +
            rec("size", "5"))
    # The header's own size field says 0: the record's size must be used
    # for the data, or the next member is misread.
    data = archive(header("PaxHeaders/short", len(recs), b"x") + pad(recs) +
                   header("short", 0) + pad(b"hello"),
                   member("next.txt", b"next\n"))
    write(tmp_path / "o.tar", data)
    r = tar.ok("-tvf", "o.tar")
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["-rw-r--r--", "recuser/recgroup", "5", "2011-03-13",
                                "07:06", "real/name.txt"]
    assert lines[1].endswith(" next.txt")
    r = tar.ok("-tvf", "o.tar", "--numeric-owner")
    assert "4000000000/77" in r.stdout.splitlines()[0]
    tar.ok("-xf", "o.tar")
    assert (tmp_path / "real/name.txt").read_bytes() == b"hello"
    assert os.stat(tmp_path / "real/name.txt").st_mtime_ns == 1300000000_125000000
    assert (tmp_path / "next.txt").read_bytes() == b"next\n"


def test_global_header_applies_to_later_members(tar, tmp_path):
    data = archive(
        member("before", b"", None),
        # Of two records for one keyword, the later wins, as in a member's
        # own header.
        global_header(rec("uname", "earlier") + rec("uname", "globaluser") +
                      rec("mtime", "1400000000") + rec("uid", "4000000000") +
                      rec("nosuch.keyword", "x")),
        member("plain", b""),
        member("own", b"", rec("uname", "ownuser")))
    write(tmp_path / "g.tar", data)
    r = tar.ok("-tvf", "g.tar")
    lines = r.stdout.splitlines()
    assert [l.split()[-1] for l in lines] == ["before", "plain", "own"]
    assert " user/group " in lines[0]
    assert " globaluser/group " in lines[1] and "2014-05-13" in lines[1]
    assert " ownuser/group " in lines[2] and "2014-05-13" in lines[2]
    assert r.stderr == ""  # unknown keywords of a global header are quiet
    # Numeric listings show the ids the members get, whether a record of the
    # global header or an override gave them, with or without an extended
    # header of the member's own.
    for options, owners in (
            ([], ["1000/1000", "4000000000/1000", "4000000000/1000"]),
            (["--pax-option=gid:=77"], ["1000/77", "4000000000/77", "4000000000/77"])):
        r = tar.ok("-tvf", "g.tar", "--numeric-owner", *options)
        assert [l.split()[1] for l in r.stdout.splitlines()] == owners, options


@pytest.mark.parametrize("warning,expect", [
    ([], "tar: Ignoring unknown extended header keyword `SCHILY.foo'\n"),
    (["--warning=no-unknown-keyword"], ""),
])
def test_unknown_keyword_warning(tar, tmp_path, warning, expect):
    recs = rec("SCHILY.foo", "1") + rec("comment", "c") + rec("charset", "x")
    write(tmp_path / "u.tar", archive(member("f", b"data", recs)))
    r = tar.ok(*warning, "-tf", "u.tar")
    assert r.stdout == "f\n"
    assert r.stderr == expect


# ---------------------------------------------------------------------------
# Damaged records: the message, status 2, and the members still listed.

MALFORMED = [
    (b"12 path=abc\nxyz", "Malformed extended header: missing length"),
    (b"99 path=abc\n", "Extended header length 99 is out of range"),
    (b"99999999999999999999999 path=abc\n",
     "Extended header length is out of allowed range"),
    (b"12_path=abc\n", "Malformed extended header: missing blank after length"),
    (b"11 pathabc\n\n", "Malformed extended header: missing equal sign"),
    (b"12 path=abcd", "Malformed extended header: missing newline"),
    (rec("uid", "4294967296"),
     "Extended header uid=4294967296 is out of range 0..4294967295"),
    (rec("mtime", "1.2.3"), "Malformed extended header: invalid mtime=1.2.3"),
    (rec("size", "-5"), "Malformed extended header: invalid size=-5"),
    (rec("ZYN.sparse.numblocks", "1") + rec("ZYN.sparse.map", "1,2,3"),
     "Malformed extended header: invalid ZYN.sparse.map: odd number of values"),
]


@pytest.mark.parametrize("records,message", MALFORMED)
def test_malformed_records(tar, tmp_path, records, message):
    write(tmp_path / "m.tar", archive(member("first", b"one", records),
                                      member("second", b"two")))
    r = tar("-tf", "m.tar")
    assert r.returncode == 2, r
    assert f"tar: {message}\n" in r.stderr
    assert r.stdout.splitlines()[-1] == "second"


def test_huge_declared_extended_header_size(tar, tmp_path):
    blk = header("PaxHeaders/huge", 0, b"x", size_field=b"77777777777\0")
    write(tmp_path / "h.tar", archive(blk, rec("path", "x")))

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    def run(preexec):
        return subprocess.run(["tar", "-tf", "h.tar"], executable=tar.binary, cwd=tmp_path,
                              capture_output=True, env=clean_env(), preexec_fn=preexec,
                              timeout=60)

    # The 8 GiB the header declares must not be allocated up front: the
    # run fits in 1 GiB of address space. Sanitizer builds reserve far more
    # than that for their shadow memory, so they run without the limit.
    proc = run(limit)
    if b"ReserveShadowMemoryRange" in proc.stderr or b"ThreadSanitizer: CHECK failed" in proc.stderr:
        proc = run(None)
    assert proc.returncode == 2, proc
    assert proc.stderr.endswith(b"tar: Unexpected EOF in archive\n"
                                b"tar: Error is not recoverable: exiting now\n")


# ---------------------------------------------------------------------------
# Writing --format=posix.


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    (src / os.path.dirname(LONG)).mkdir(parents=True)
    (src / LONG).write_bytes(b"long\n")
    (src / "caf\u00e9").mkdir()
    (src / UNI).write_bytes(b"uni\n")
    (src / "short").write_bytes(b"s\n")
    os.symlink(LONG_TARGET, src / "sym")
    os.utime(src / "short", ns=(1600000000_000000000, 1600000000_987654321))
    return src


def test_posix_archive_read_by_python_and_bsdtar(tar, tree, tmp_path):
    tar.ok("--format=posix", "-cf", "p.tar", "-C", tree, LONG, UNI, "short", "sym",
           "--owner=3000000000", "--group=2100000")
    got = {}
    with tarfile.open(tmp_path / "p.tar") as tf:
        for m in tf:
            got[m.name] = m
            if m.isfile():
                assert tf.extractfile(m).read() == (tree / m.name).read_bytes()
    assert set(got) == {LONG, UNI, "short", "sym"}
    assert got["sym"].linkname == LONG_TARGET
    assert got["short"].mtime == pytest.approx(1600000000.987654321, abs=1e-6)
    assert got["short"].pax_headers["mtime"] == "1600000000.987654321"
    assert (got[LONG].uid, got[LONG].gid) == (3000000000, 2100000)

    bsdtar = require_tool("bsdtar")
    r = subprocess.run([bsdtar, "-tf", "p.tar"], cwd=tmp_path, capture_output=True,
                       env=UTF8_ENV, check=True)
    assert r.stdout.decode().splitlines() == [LONG, UNI, "short", "sym"]
    r = subprocess.run([bsdtar, "-tvf", "p.tar", "--numeric-owner"], cwd=tmp_path,
                       capture_output=True, env=UTF8_ENV, check=True)
    assert r.stdout.decode().splitlines()[0].split()[2:4] == ["3000000000", "2100000"]
    out = tmp_path / "bsd"
    out.mkdir()
    subprocess.run([bsdtar, "-xf", str(tmp_path / "p.tar"), "-C", str(out)],
                   env=UTF8_ENV, check=True)
    assert (out / LONG).read_bytes() == b"long\n"
    assert (out / UNI).read_bytes() == b"uni\n"
    assert os.readlink(out / "sym") == LONG_TARGET
    assert os.stat(out / "short").st_mtime_ns == 1600000000_987654321


def test_posix_round_trip_keeps_nanoseconds_and_names(tar, tree, tmp_path):
    tar.ok("--format=posix", "-cf", "p.tar", "-C", tree, ".")
    out = tmp_path / "out"
    out.mkdir()
    tar.ok("-xf", "p.tar", "-C", out)
    assert (out / LONG).read_bytes() == b"long\n"
    assert (out / UNI).read_bytes() == b"uni\n"
    assert os.stat(out / "short").st_mtime_ns == 1600000000_987654321
    assert os.readlink(out / "sym") == LONG_TARGET


def test_default_extended_header_names(tar, tree, tmp_path):
    tar.ok("--format=posix", "-cf", "p.tar", "-C", tree, "short", LONG)
    raw = raw_members((tmp_path / "p.tar").read_bytes())
    xs = [m for m in raw if m["type"] == b"x"]
    m = re.fullmatch(r"\./PaxHeaders\.(\d+)/short", xs[0]["name"])
    assert m
    full = os.path.dirname(LONG) + "/PaxHeaders." + m.group(1) + "/" + \
        os.path.basename(LONG)
    # The ustar name field keeps the first 100 bytes only.
    assert xs[1]["block"][0:100] == full.encode()[:100]


def test_delete_atime_ctime_leaves_simple_members_without_x(tar, tree, tmp_path):
    os.utime(tree / "short", (1600000000, 1600000000))
    os.utime(tree / UNI, (1600000000, 1600000000))
    tar.ok("--format=posix", "--pax-option=delete=atime,delete=ctime", "-cf", "p.tar",
           "-C", tree, "short", UNI)
    raw = raw_members((tmp_path / "p.tar").read_bytes())
    assert [m["type"] for m in raw] == [b"0", b"x", b"0"]
    assert [k for k, _ in parse_records(raw[1]["data"])] == ["path"]


def test_per_member_override_ends_every_header(tar, tree, tmp_path):
    tar.ok("--format=posix", "--pax-option=comment:=hello,uname=someone", "-cf", "p.tar",
           "-C", tree, "short", UNI)
    raw = raw_members((tmp_path / "p.tar").read_bytes())
    assert raw[0]["type"] == b"g"
    grecs = parse_records(raw[0]["data"])
    assert ("uname", b"someone") in grecs and grecs[-1] == ("comment", b"hello")
    xs = [m for m in raw if m["type"] == b"x"]
    assert len(xs) == 2
    for x in xs:
        assert parse_records(x["data"])[-1] == ("comment", b"hello")
    # Reading back, the global record overrides the header's user name.
    r = tar.ok("-tvf", "p.tar")
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and all(" someone/" in l for l in lines)


@pytest.mark.parametrize("option,pattern", [
    ("comment=x", r"/var/tmp/GlobalHead\.\d+\.1"),
    ("comment=x,globexthdr.name=glob/%n.%p%%", r"glob/1\.\d+%"),
])
def test_global_header_names(tar, tree, tmp_path, option, pattern):
    tar.ok("--format=posix", "--pax-option=" + option, "-cf", "p.tar", "-C", tree,
           "short", env={"TMPDIR": "/var/tmp"})
    raw = raw_members((tmp_path / "p.tar").read_bytes())
    assert raw[0]["type"] == b"g"
    assert re.fullmatch(pattern, raw[0]["name"])
    assert parse_records(raw[0]["data"]) == [("comment", b"x")]


@pytest.mark.parametrize("option,names", [
    ("exthdr.name=%d/%f.hdr", {"./short.hdr", "caf\u00e9/\u00f1and\u00fa.txt.hdr"}),
    ("exthdr.name=X%%%n-%f", {"X%0-short", "X%0-\u00f1and\u00fa.txt"}),
])
def test_extended_header_name_templates(tar, tree, tmp_path, option, names):
    tar.ok("--format=posix", "--pax-option=" + option, "-cf", "p.tar", "-C", tree,
           "short", UNI)
    raw = raw_members((tmp_path / "p.tar").read_bytes())
    assert {m["name"] for m in raw if m["type"] == b"x"} == names


def test_extended_header_mtimes(tar, tree, tmp_path):
    tar.ok("--format=posix", "--pax-option=exthdr.mtime=1234,globexthdr.mtime=99,a=b",
           "-cf", "p.tar", "-C", tree, "short")
    raw = raw_members((tmp_path / "p.tar").read_bytes())
    assert [(m["type"], m["mtime"]) for m in raw[:2]] == [(b"g", 99), (b"x", 1234)]
    assert parse_records(raw[0]["data"]) == [("a", b"b")]


def test_invalid_item_is_an_ordinary_keyword(tar, tree, tmp_path):
    # "invalid" has no meaning of its own: "=" puts it into the global
    # header, ":=" into every member's. Reading passes over it, quietly in
    # the global header, with the unknown-keyword warning in the member's.
    tar.ok("--format=posix", "--pax-option=invalid=bypass,invalid:=write", "-cf", "p.tar",
           "-C", tree, "short")
    raw = raw_members((tmp_path / "p.tar").read_bytes())
    assert [m["type"] for m in raw] == [b"g", b"x", b"0"]
    assert parse_records(raw[0]["data"]) == [("invalid", b"bypass"), ("invalid", b"write")]
    assert parse_records(raw[1]["data"])[-1] == ("invalid", b"write")
    r = tar.ok("-tf", "p.tar")
    assert (r.stdout, r.stderr) == (
        "short\n", "tar: Ignoring unknown extended header keyword `invalid'\n")
    with tarfile.open(tmp_path / "p.tar") as tf:
        assert tf.getnames() == ["short"]


@pytest.mark.parametrize("option,message,created", [
    ("foo", "tar: Keyword foo is unknown or not yet implemented\n", False),
    ("delete=atime,linkdata", "tar: Keyword linkdata is unknown or not yet implemented\n",
     False),
    ("delete=ZYN.*", "tar: Pattern `ZYN.*' cannot be used\n", False),
    ("ZYN.dumpdir:=x", "tar: Keyword ZYN.dumpdir cannot be overridden\n", False),
    ("exthdr.mtime=12a", "tar: Time stamp is out of allowed range\n", True),
])
def test_bad_pax_options(tar, tree, tmp_path, option, message, created):
    r = tar("--format=posix", "--pax-option=" + option, "-cf", "p.tar", "-C", tree,
            "short")
    assert r.returncode == 2
    assert r.stderr.startswith(message)
    assert (tmp_path / "p.tar").exists() == created


def test_delete_pattern_skips_records_when_reading(tar, tmp_path):
    recs = rec("uname", "recuser") + rec("mtime", "1300000000")
    write(tmp_path / "d.tar", archive(member("f", b"", recs)))
    r = tar.ok("--pax-option=delete=uname", "-tvf", "d.tar")
    assert " user/group " in r.stdout and "2011-03-13" in r.stdout


# ---------------------------------------------------------------------------
# Character sets: records hold UTF-8, the file system the locale's charset.


@pytest.fixture(scope="module")
def latin1_env(tmp_path_factory):
    localedef = require_tool("localedef")
    where = tmp_path_factory.mktemp("locales")
    r = subprocess.run([localedef, "-i", "en_US", "-f", "ISO-8859-1",
                        str(where / "en_US.ISO-8859-1")], capture_output=True)
    if r.returncode not in (0, 1) or not (where / "en_US.ISO-8859-1").exists():
        pytest.skip("cannot build an ISO-8859-1 locale")
    return {"LOCPATH": str(where), "LC_ALL": "en_US.ISO-8859-1"}


def test_names_converted_between_locale_and_utf8(tar, tmp_path, latin1_env):
    latin1 = b"caf\xe9"
    os.mkdir(os.path.join(os.fsencode(tmp_path), b"in"))
    with open(os.path.join(os.fsencode(tmp_path), b"in", latin1), "wb") as f:
        f.write(b"x")
    tar.ok("--format=posix", "-cf", "p.tar", "-C", "in", os.fsdecode(latin1),
           env=latin1_env)
    raw = raw_members((tmp_path / "p.tar").read_bytes())
    assert ("path", "caf\u00e9".encode()) in parse_records(raw[0]["data"])
    with tarfile.open(tmp_path / "p.tar") as tf:
        assert tf.getnames() == ["caf\u00e9"]

    # A UTF-8 name from another writer lands in the locale's charset.
    with tarfile.open(tmp_path / "py.tar", "w", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("\u00f1and\u00fa")
        info.size = 1
        tf.addfile(info, io.BytesIO(b"y"))
    os.mkdir(tmp_path / "out")
    tar.ok("-xf", "py.tar", "-C", "out", env=latin1_env)
    assert os.listdir(os.path.join(os.fsencode(tmp_path), b"out")) == [b"\xf1and\xfa"]


@pytest.mark.parametrize("ns", [-315619200_500000000, -1_000000001, 10000000000_000000000,
                                8589934592_250000000])
def test_times_outside_the_ustar_field(tar, tmp_path, ns):
    (tmp_path / "f").write_bytes(b"")
    os.utime(tmp_path / "f", ns=(ns, ns))
    tar.ok("--format=posix", "-cf", "p.tar", "f")
    with tarfile.open(tmp_path / "p.tar") as tf:
        m = tf.getmember("f")
        whole, frac = divmod(abs(ns), 10**9)
        text = ("-" if ns < 0 else "") + str(whole) + \
            ("." + ("%09d" % frac).rstrip("0") if frac else "")
        assert m.pax_headers["mtime"] == text
    os.mkdir(tmp_path / "out")
    tar("-xf", "p.tar", "-C", "out")
    assert os.stat(tmp_path / "out" / "f").st_mtime_ns == ns


@pytest.mark.parametrize("blocking", [[], ["-b", "1"], ["-b", "3"]])
def test_extended_header_spanning_records(tar, tmp_path, blocking):
    huge = ("d" * 200 + "/") * 120 + "end"
    make = tmp_path / "big.tar"
    with tarfile.open(make, "w", format=tarfile.PAX_FORMAT) as tf:
        for name in (huge, "after"):
            info = tarfile.TarInfo(name)
            info.size = 3
            tf.addfile(info, io.BytesIO(b"abc"))
    r = tar.ok(*blocking, "-tf", make)
    assert r.stdout.splitlines() == [huge, "after"]


def test_path_and_linkpath_records_cannot_escape(tar, tmp_path):
    data = archive(
        member("harmless1", b"evil", rec("path", "../escaped")),
        member("harmless2", b"evil", rec("path", "/tmp/../abs-escaped")),
        member("link", b"", rec("linkpath", "../escaped") + rec("path", "sub/hard"),
               typeflag=b"1"))
    write(tmp_path / "e.tar", data)
    os.mkdir(tmp_path / "out")
    r = tar("-xf", "e.tar", "-C", "out")
    assert not (tmp_path / "escaped").exists()
    assert not os.path.exists("/tmp/abs-escaped")
    assert (tmp_path / "out" / "escaped").read_bytes() == b"evil"
    assert (tmp_path / "out" / "abs-escaped").read_bytes() == b"evil"
    assert "Removing leading `../' from member names" in r.stderr
    assert os.path.samefile(tmp_path / "out" / "sub" / "hard", tmp_path / "out" / "escaped")


def test_volume_label_from_global_header(tar, tmp_path):
    with tarfile.open(tmp_path / "v.tar", "w", format=tarfile.PAX_FORMAT,
                      pax_headers={"ZYN.volume.label": "MyLabel"}) as tf:
        info = tarfile.TarInfo("f")
        info.size, info.mtime = 1, 1.5
        tf.addfile(info, io.BytesIO(b"x"))
    lines = tar.ok("-tvf", "v.tar").stdout.splitlines()
    assert len(lines) == 2
    assert lines[0].startswith("V") and lines[0].endswith(" MyLabel--Volume Header--")
    assert lines[1].endswith(" f")
    assert tar.ok("-tf", "v.tar").stdout == "MyLabel\nf\n"


# ---------------------------------------------------------------------------
# Names and link targets from records are capped like long-name members, and
# no record costs much more memory than its own size.

NAME_LIMIT = 1 << 20


@pytest.mark.parametrize("keyword", ["path", "linkpath", "GNU.sparse.name", "ZYN.sparse.name",
                                     "uname", "gname"])
def test_name_records_above_one_mebibyte_are_refused(tar, tmp_path, keyword):
    link = {"typeflag": b"2", "linkname": "hdr-target"}
    value = "n" * NAME_LIMIT
    write(tmp_path / "ok.tar", archive(member("hdr-name", b"", rec(keyword, value), **link)))
    r = tar.ok("-tvf", "ok.tar")
    assert value in r.stdout
    write(tmp_path / "long.tar", archive(
        member("hdr-name", b"", rec(keyword, value + "n"), **link), member("after")))
    r = tar("-tvf", "long.tar")
    assert r.returncode == 2, r
    # Reported once, though the naming records are read ahead of the rest.
    assert r.stderr == (f"tar: Extended header {keyword} of {NAME_LIMIT + 1} bytes exceeds "
                        "the limit of 1 MiB; ignored\n"
                        "tar: Exiting with failure status due to previous errors\n")
    lines = r.stdout.splitlines()
    assert lines[0].startswith("lrw-r--r-- user/group ")
    assert lines[0].endswith(" hdr-name -> hdr-target") and lines[1].endswith(" after")


def test_name_record_above_one_mebibyte_in_a_global_header(tar, tmp_path):
    write(tmp_path / "g.tar", archive(global_header(rec("path", "n" * (NAME_LIMIT + 1))),
                                      member("first"), member("second")))
    r = tar("-tf", "g.tar")
    assert r.returncode == 2, r
    assert r.stdout == "first\nsecond\n"
    # Once for each member it would have named.
    assert r.stderr.count("tar: Extended header path of 1048577 bytes exceeds the limit "
                          "of 1 MiB; ignored\n") == 2, r


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="address-space limits do not mix with the sanitizer's shadow memory")
@pytest.mark.parametrize("keyword,value,options", [
    ("path", "a/", ["-tf"]),
    ("path", "a/", ["-tvf"]),
    ("path", "a/", ["-xf"]),
    ("path", "a/", ["-tzf"]),
    ("linkpath", "a/", ["-tvf"]),
    ("uname", "\u00e9", ["-tvf"]),
    ("comment", "a", ["-tf"]),
])
def test_record_costs_little_more_than_its_size(tmp_path, keyword, value, options):
    # Peak memory of a run with one 16 MiB record against one with a short
    # record: the record is read once, and a name above the cap is never
    # copied. A path record used to cost six times its size.
    import gzip
    from test_list import least_address_space
    size = 16 << 20
    out = tmp_path / "out"
    out.mkdir()

    def make(name, text):
        data = archive(member("f", b"data", rec(keyword, text), typeflag=b"2", linkname="t"))
        if "-tzf" in options:
            data = gzip.compress(data, 1)
        return write(tmp_path / name, data)

    encoded = value.encode()
    short = make("short.tar", value)
    long = make("long.tar", value * (size // len(encoded)))
    env = {"TAR_NO_THREADS": "1"}
    base = least_address_space([*options, short, "-C", out], env)
    peak = least_address_space([*options, long, "-C", out], env)
    assert peak - base <= 2.5 * size, (peak - base) / size
