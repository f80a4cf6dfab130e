"""Creating archives: raw header layout per format, long names, numbers
that do not fit, hard links, exclusion tags, file dumping options and the
exit statuses of files that fail, change or vanish."""
import os
import socket
import stat
import tarfile
import threading
import time
from pathlib import Path

import pytest

from conftest import read_archive

BLOCK = 512


# ---- raw archive access (independent of our reader) ------------------------

def field_number(raw):
    """Decode an octal or base-256 header number."""
    if raw[0] & 0x80:
        value = int.from_bytes(raw, "big")
        if raw[0] == 0xFF:
            return value - (1 << (8 * len(raw)))
        return value & ~(0x80 << (8 * (len(raw) - 1)))
    text = raw.split(b"\0", 1)[0].strip()
    return int(text, 8) if text else 0


def headers(path):
    """Every header block of an archive, in order, up to the first zero block."""
    data = Path(path).read_bytes()
    out = []
    pos = 0
    while pos + BLOCK <= len(data):
        blk = data[pos:pos + BLOCK]
        if blk == bytes(BLOCK):
            break
        out.append(blk)
        size = field_number(blk[124:136])
        pos += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
    return out


def member_data(path, index):
    """The data bytes that follow header number index."""
    data = Path(path).read_bytes()
    pos = 0
    for i in range(index + 1):
        blk = data[pos:pos + BLOCK]
        size = field_number(blk[124:136])
        if i == index:
            return data[pos + BLOCK:pos + BLOCK + size]
        pos += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
    raise AssertionError("no such member")


def checksum_ok(blk):
    stored = int(blk[148:154].decode(), 8)
    summed = sum(blk[:148]) + 8 * 32 + sum(blk[156:])
    return stored == summed and blk[154] == 0 and blk[155] == 0x20


def name_of(blk):
    return blk[0:100].split(b"\0", 1)[0]


def stored_names(path):
    """Member names exactly as stored (directories keep their slash)."""
    return {os.fsdecode(name_of(h)) for h in headers(path)}


def pax_records(blk_data):
    """Parse pax records into a list of (keyword, value) bytes."""
    out = []
    pos = 0
    while pos < len(blk_data):
        space = blk_data.index(b" ", pos)
        length = int(blk_data[pos:space])
        rec = blk_data[space + 1:pos + length - 1]
        key, _, value = rec.partition(b"=")
        out.append((key, value))
        pos += length
    return out


def make_path(length, slash_at=None):
    """A relative name of exactly length bytes, with a slash at slash_at."""
    name = bytearray(b"n" * length)
    if slash_at is not None:
        name[slash_at] = ord("/")
    return bytes(name)


def create_file(rel, data=b"data\n"):
    p = Path(os.fsdecode(rel))
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data)
    return p


MAGIC = {
    "v7": bytes(8),
    "oldzyn": b"ustar  \0",
    "zyn": b"ustar  \0",
    "ustar": b"ustar\x0000",
    "posix": b"ustar\x0000",
}


@pytest.mark.parametrize("fmt", sorted(MAGIC))
def test_magic_typeflag_checksum_and_end(tar, fmt):
    create_file(b"f", b"x" * 700)
    tar.ok("-cf", "a.tar", f"--format={fmt}", "f")
    data = Path("a.tar").read_bytes()
    assert len(data) % 10240 == 0
    hdrs = headers("a.tar")
    main = hdrs[-1]
    assert name_of(main) == b"f"
    assert main[257:265] == MAGIC[fmt]
    assert main[156:157] == (b"\0" if fmt == "v7" else b"0")
    assert all(checksum_ok(h) for h in hdrs)
    assert field_number(main[124:136]) == 700
    assert member_data("a.tar", len(hdrs) - 1) == b"x" * 700
    # The data is padded to whole blocks; zeros follow to the record's end.
    end = data.index(main) + BLOCK + 1024
    assert data[end - 324:] == bytes(len(data) - end + 324)
    assert len(data) - end >= 2 * BLOCK


@pytest.mark.parametrize("fmt,mode_field", [
    ("v7", b"0000644\0"), ("oldzyn", b"0100644\0"), ("zyn", b"0000644\0"),
    ("ustar", b"0000644\0"), ("posix", b"0000644\0"),
])
def test_mode_field_keeps_type_bits_only_in_oldzyn(tar, fmt, mode_field):
    create_file(b"f").chmod(0o644)
    tar.ok("-cf", "a.tar", f"--format={fmt}", "f")
    assert headers("a.tar")[-1][100:108] == mode_field


def test_set_id_bits_reach_the_mode_field(tar):
    create_file(b"f").chmod(0o6755)
    Path("d").mkdir()
    os.chmod("d", 0o1777)
    tar.ok("-cf", "a.tar", "--format=ustar", "f", "d")
    h = headers("a.tar")
    assert h[0][100:108] == b"0006755\0"
    assert h[1][100:108] == b"0001777\0"
    assert h[1][156:157] == b"5" and name_of(h[1]) == b"d/"


# ---- long names per format --------------------------------------------------

# (format, name length, slash position or None, expected outcome)
#   "short":   one header whose name field holds the whole name
#   "L":       a long-name member, then a header with the truncated name
#   "split":   ustar prefix/name split
#   "path":    a pax 'x' member with a path record
#   error text: refused with that message and status 2
LONG_NAME_CASES = [
    ("zyn", 100, None, "short"),
    ("zyn", 101, None, "L"),
    ("zyn", 300, 150, "L"),
    ("oldzyn", 99, None, "short"),
    ("oldzyn", 100, None, "L"),
    ("v7", 100, None, "short"),
    ("v7", 101, None, "file name is too long (max 99); not dumped"),
    ("ustar", 100, None, "short"),
    ("ustar", 101, None, "file name is too long (cannot be split); not dumped"),
    ("ustar", 156, 155, "file name is too long (cannot be split); not dumped"),
    ("ustar", 156, 55, "split"),
    ("ustar", 256, 155, "split"),
    ("ustar", 257, 155, "file name is too long (max 256); not dumped"),
    ("ustar", 200, 160, "file name is too long (cannot be split); not dumped"),
    ("posix", 100, None, "short"),
    ("posix", 101, None, "path"),
    ("posix", 300, 150, "path"),
]


@pytest.mark.parametrize("fmt,length,slash,outcome", LONG_NAME_CASES)
def test_long_names(tar, fmt, length, slash, outcome):
    name = make_path(length, slash)
    create_file(name)
    r = tar("-cf", "a.tar", f"--format={fmt}", "--no-recursion", os.fsdecode(name))
    if outcome not in ("short", "L", "split", "path"):
        assert r.returncode == 2, r
        assert outcome in r.stderr
        assert headers("a.tar") == []
        return
    assert r.returncode == 0, r
    hdrs = headers("a.tar")
    main = hdrs[-1]
    field_len = 99 if fmt == "oldzyn" else 100
    if outcome == "short":
        if fmt == "posix":
            # atime and ctime always go to an extended header; no path.
            assert len(hdrs) == 2 and hdrs[0][156:157] == b"x"
            assert b"path" not in dict(pax_records(member_data("a.tar", 0)))
        else:
            assert len(hdrs) == 1
        assert main[0:length] == name
        if length < 100:
            assert main[length] == 0
    elif outcome == "L":
        assert len(hdrs) == 2
        ll = hdrs[0]
        assert name_of(ll) == b"././@LongLink" and ll[156:157] == b"L"
        assert ll[124:136] == b"%011o\0" % (length + 1)
        assert ll[257:265] == b"ustar  \0"
        assert ll[100:108] == b"0000000\0" and ll[136:148] == b"00000000000\0"
        assert checksum_ok(ll)
        assert member_data("a.tar", 0) == name + b"\0"
        assert main[0:field_len] == name[:field_len]
        if fmt == "oldzyn":
            assert main[99] == 0
    elif outcome == "split":
        assert len(hdrs) == 1
        assert main[345:345 + slash] == name[:slash]
        if slash < 155:
            assert main[345 + slash] == 0
        rest = name[slash + 1:]
        assert main[0:len(rest)] == rest
    elif outcome == "path":
        assert len(hdrs) == 2 and hdrs[0][156:157] == b"x"
        recs = dict(pax_records(member_data("a.tar", 0)))
        assert recs[b"path"] == name
        assert main[0:100] == name[:100]
    assert checksum_ok(main)


def test_ustar_directory_name_keeps_trailing_slash_after_split(tar):
    name = b"p" * 60 + b"/" + b"q" * 60
    Path(os.fsdecode(name)).mkdir(parents=True)
    tar.ok("-cf", "a.tar", "--format=ustar", os.fsdecode(name))
    h = headers("a.tar")[-1]
    assert h[345:405] == b"p" * 60
    assert name_of(h) == b"q" * 60 + b"/"


def test_posix_non_ascii_short_name_gets_path_record(tar):
    name = "caf\u00e9".encode()
    create_file(name)
    tar.ok("-cf", "a.tar", "--format=posix", os.fsdecode(name))
    h = headers("a.tar")
    assert h[0][156:157] == b"x"
    assert dict(pax_records(member_data("a.tar", 0)))[b"path"] == name


@pytest.mark.parametrize("fmt", ["zyn", "posix"])
def test_long_link_precedes_long_name(tar, fmt):
    target = b"t" * 150
    name = b"s" * 120
    os.symlink(target, name)
    tar.ok("-cf", "a.tar", f"--format={fmt}", os.fsdecode(name))
    h = headers("a.tar")
    if fmt == "zyn":
        assert [blk[156:157] for blk in h] == [b"K", b"L", b"2"]
        assert member_data("a.tar", 0) == target + b"\0"
        assert member_data("a.tar", 1) == name + b"\0"
    else:
        assert [blk[156:157] for blk in h] == [b"x", b"2"]
        assert pax_records(member_data("a.tar", 0))[:2] == [(b"linkpath", target),
                                                            (b"path", name)]
    assert h[-1][157:257] == target[:100]
    assert h[-1][0:100] == name[:100]


@pytest.mark.parametrize("fmt,length,stored", [
    ("ustar", 100, True), ("ustar", 101, False), ("v7", 101, False),
    ("posix", 101, True), ("oldzyn", 100, True), ("zyn", 101, True),
])
def test_symlink_target_length(tar, fmt, length, stored):
    os.symlink(b"x" * length, "link")
    r = tar("-cf", "a.tar", f"--format={fmt}", "link")
    if not stored:
        assert r.returncode == 2
        assert "link name is too long; not dumped" in r.stderr
        assert headers("a.tar") == []
        return
    assert r.returncode == 0, r
    info = read_archive("a.tar")["link"][0]
    assert info.issym() and info.linkname == "x" * length


# ---- numbers that do not fit -----------------------------------------------

def test_big_uid_base256_in_own_format_error_in_ustar_record_in_posix(tar):
    create_file(b"f")
    tar.ok("-cf", "zyn.tar", "--owner=3000000", "--numeric-owner", "f")
    uid = headers("zyn.tar")[-1][108:116]
    assert uid[0] == 0x80 and int.from_bytes(uid[1:], "big") == 3000000

    r = tar("-cf", "ustar.tar", "--format=ustar", "--owner=3000000", "f")
    assert r.returncode == 2
    assert "value 3000000 out of uid_t range 0..2097151" in r.stderr

    tar.ok("-cf", "pax.tar", "--format=posix", "--owner=2097152", "f")
    h = headers("pax.tar")
    assert h[-1][108:116] == b"0000000\0"
    assert (b"uid", b"2097152") in pax_records(member_data("pax.tar", 0))

    tar.ok("-cf", "pax2.tar", "--format=posix", "--owner=2097151", "f")
    recs = pax_records(member_data("pax2.tar", 0))
    assert not any(k == b"uid" for k, _ in recs)
    assert headers("pax2.tar")[-1][108:116] == b"7777777\0"


def test_negative_mtime(tar):
    f = create_file(b"f")
    os.utime(f, (-100, -100))
    tar.ok("-cf", "zyn.tar", "f")
    assert headers("zyn.tar")[-1][136:148] == b"\xff" * 11 + b"\x9c"

    r = tar("-cf", "ustar.tar", "--format=ustar", "f")
    assert r.returncode == 2
    assert "value -100 out of time_t range 0..8589934591" in r.stderr

    # The extended member's own time field cannot hold -100 either; the
    # record carries the time and the run succeeds.
    tar.ok("-cf", "pax.tar", "--format=posix", "f")
    h = headers("pax.tar")
    assert h[0][156:157] == b"x"
    assert field_number(h[0][136:148]) == 0
    assert field_number(h[-1][136:148]) == 0
    assert (b"mtime", b"-100") in pax_records(member_data("pax.tar", 0))
    assert read_archive("pax.tar")["f"][0].mtime == -100


def test_mtime_beyond_eleven_octal_digits(tar):
    f = create_file(b"f")
    big = 8589934600
    try:
        os.utime(f, (big, big))
    except OverflowError:
        pytest.skip("file system cannot hold the time")
    if os.stat(f).st_mtime != big:
        pytest.skip("file system cannot hold the time")
    tar.ok("-cf", "zyn.tar", "f")
    field = headers("zyn.tar")[-1][136:148]
    assert field[0] == 0x80 and int.from_bytes(field[1:], "big") == big
    r = tar("-cf", "ustar.tar", "--format=ustar", "f")
    assert r.returncode == 2 and f"value {big} out of time_t range" in r.stderr
    tar.ok("-cf", "pax.tar", "--format=posix", "f")
    h = headers("pax.tar")
    assert field_number(h[0][136:148]) == 0o77777777777
    assert field_number(h[-1][136:148]) == 0
    assert (b"mtime", str(big).encode()) in pax_records(member_data("pax.tar", 0))


def first_blocks(args, count):
    """The first count blocks our tar writes to standard output; the run is
    then stopped (the member's data need not be read to its end)."""
    import subprocess
    from conftest import TAR, clean_env
    import threading
    proc = subprocess.Popen(["tar", *args], executable=TAR, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=clean_env())
    # A run that writes less and hangs is ended rather than waited for.
    timer = threading.Timer(60, proc.kill)
    timer.start()
    try:
        data = proc.stdout.read(count * BLOCK)
    finally:
        timer.cancel()
    proc.kill()
    err = proc.communicate()[1].decode()
    return data, err, proc.returncode


def test_size_beyond_eleven_octal_digits(tar):
    big = 8589934592 + 4096
    with open("big", "wb") as f:
        f.truncate(big)
    data, _, _ = first_blocks(["-cf", "-", "big"], 1)
    assert data[124] == 0x80 and int.from_bytes(data[125:136], "big") == big
    data, _, _ = first_blocks(["-cf", "-", "--format=posix", "big"], 3)
    assert data[156:157] == b"x"
    assert (b"size", str(big).encode()) in pax_records(
        data[BLOCK:BLOCK + field_number(data[124:136])])
    assert data[2 * BLOCK + 156:2 * BLOCK + 157] == b"0"
    assert data[2 * BLOCK + 124:2 * BLOCK + 136] == b"00000000000\0"
    r = tar("-cf", "u.tar", "--format=ustar", "big")
    assert r.returncode == 2
    assert f"value {big} out of off_t range 0..8589934591" in r.stderr
    assert headers("u.tar") == []


def test_posix_fractional_mtime_gets_record(tar):
    f = create_file(b"f")
    os.utime(f, ns=(1_500_000_000_250_000_000, 1_500_000_000_250_000_000))
    tar.ok("-cf", "pax.tar", "--format=posix", "f")
    recs = dict(pax_records(member_data("pax.tar", 0)))
    assert recs[b"mtime"] == b"1500000000.25"
    assert field_number(headers("pax.tar")[-1][136:148]) == 1500000000


def test_numeric_owner_leaves_names_empty(tar):
    create_file(b"f")
    for fmt in ("oldzyn", "zyn", "ustar", "posix"):
        tar.ok("-cf", "a.tar", f"--format={fmt}", "--numeric-owner", "f")
        h = headers("a.tar")[-1]
        assert h[265:329] == bytes(64), fmt


def test_owner_names_and_ids(tar):
    create_file(b"f")
    tar.ok("-cf", "a.tar", "--owner=1234", "--group=4321", "f")
    h = headers("a.tar")[-1]
    assert field_number(h[108:116]) == 1234
    assert field_number(h[116:124]) == 4321
    tar.ok("-cf", "b.tar", "f")
    h = headers("b.tar")[-1]
    assert h[265:297].split(b"\0")[0] == b"root"
    assert h[297:329].split(b"\0")[0] == b"root"


def test_eot_when_one_block_is_left_in_the_record(tar):
    # header + 18 data blocks leave one block of the first record: the end
    # marker takes it and a whole second record of zeros follows.
    create_file(b"f", b"z" * (18 * BLOCK))
    tar.ok("-cf", "a.tar", "f")
    data = Path("a.tar").read_bytes()
    assert len(data) == 20480
    assert data[19 * BLOCK:] == bytes(len(data) - 19 * BLOCK)


# ---- hard links -------------------------------------------------------------

def test_hard_links_stored_once_and_check_links(tar):
    Path("t").mkdir()
    create_file(b"t/a", b"payload")
    os.link("t/a", "t/b")
    os.link("t/a", "outside")
    r = tar.ok("-cf", "a.tar", "--check-links", "t")
    members = read_archive("a.tar")
    names = [n for n in members if n.startswith("t/")]
    kinds = {n: members[n][0] for n in names}
    first, second = sorted(n for n in names if n != "t/")
    data_member = [n for n in (first, second) if kinds[n].isfile()]
    link_member = [n for n in (first, second) if kinds[n].islnk()]
    assert len(data_member) == 1 and len(link_member) == 1
    assert kinds[link_member[0]].linkname == data_member[0]
    assert members[data_member[0]][1] == b"payload"
    assert f"tar: Missing links to `{data_member[0]}'.\n" in r.stderr


def test_same_multiply_linked_file_twice(tar):
    create_file(b"f", b"abc")
    os.link("f", "g")
    tar.ok("-cf", "a.tar", "f", "f")
    h = headers("a.tar")
    assert [blk[156:157] for blk in h] == [b"0", b"1"]
    assert h[1][157:159] == b"f\0"


def test_hard_dereference_stores_every_name_in_full(tar):
    create_file(b"a", b"payload")
    os.link("a", "b")
    os.link("a", "c")
    r = tar.ok("-cf", "x.tar", "--hard-dereference", "--check-links", "a", "b")
    members = read_archive("x.tar")
    assert members["a"][1] == members["b"][1] == b"payload"
    assert "Missing links" not in r.stderr


def test_hard_link_target_too_long_for_ustar(tar):
    long = "d" * 50 + "/" + "e" * 51   # 102 bytes, splittable
    create_file(long.encode(), b"x")
    os.link(long, "short")
    r = tar("-cf", "a.tar", "--format=ustar", long, "short")
    assert r.returncode == 2
    assert "link name is too long; not dumped" in r.stderr
    assert list(read_archive("a.tar")) == [long]


def test_hard_link_long_target_zyn(tar):
    long = "d" * 120
    create_file(long.encode(), b"x")
    os.link(long, "short")
    tar.ok("-cf", "a.tar", long, "short")
    members = read_archive("a.tar")
    assert members["short"][0].islnk() and members["short"][0].linkname == long


# ---- exclusion tags ---------------------------------------------------------

SIGNATURE = b"Signature: 8a477f597d28d172789f06886806bc55"


def tagged_tree(tag_name="TAG", content=b""):
    Path("top/tagged/sub").mkdir(parents=True)
    Path("top/plain").mkdir()
    create_file(b"top/tagged/file")
    create_file(b"top/tagged/sub/deep")
    create_file(b"top/plain/file")
    create_file(f"top/tagged/{tag_name}".encode(), content)


# option, tag name, tag content, names expected among top/tagged...
TAG_CASES = [
    ("--exclude-tag=TAG", "TAG", b"", {"top/tagged/", "top/tagged/TAG"}),
    ("--exclude-tag-under=TAG", "TAG", b"", {"top/tagged/"}),
    ("--exclude-tag-all=TAG", "TAG", b"", set()),
    ("--exclude-caches", "CACHEDIR.TAG", SIGNATURE + b"\n",
     {"top/tagged/", "top/tagged/CACHEDIR.TAG"}),
    ("--exclude-caches-under", "CACHEDIR.TAG", SIGNATURE, {"top/tagged/"}),
    ("--exclude-caches-all", "CACHEDIR.TAG", SIGNATURE, set()),
    ("--exclude-caches", "CACHEDIR.TAG", b"Signature: 8a477f597d28d172789f06886806bc5X",
     {"top/tagged/", "top/tagged/CACHEDIR.TAG", "top/tagged/file",
      "top/tagged/sub/", "top/tagged/sub/deep"}),
    ("--exclude-caches-all", "CACHEDIR.TAG", SIGNATURE[:42],
     {"top/tagged/", "top/tagged/CACHEDIR.TAG", "top/tagged/file",
      "top/tagged/sub/", "top/tagged/sub/deep"}),
]


@pytest.mark.parametrize("option,tag,content,expected", TAG_CASES)
def test_exclusion_tags(tar, option, tag, content, expected):
    tagged_tree(tag, content)
    tar.ok("-cf", "a.tar", option, "top")
    names = stored_names("a.tar")
    assert {n for n in names if n.startswith("top/tagged")} == expected
    assert {"top/", "top/plain/", "top/plain/file"} <= names


def test_tag_given_last_is_tested_first(tar):
    tagged_tree()
    tar.ok("-cf", "a.tar", "--exclude-tag=TAG", "--exclude-tag-all=TAG", "top")
    assert not any(n.startswith("top/tagged") for n in stored_names("a.tar"))
    tar.ok("-cf", "b.tar", "--exclude-tag-all=TAG", "--exclude-tag=TAG", "top")
    assert {n for n in stored_names("b.tar") if n.startswith("top/tagged")} == {
        "top/tagged/", "top/tagged/TAG"}


def test_exclusion_tag_warning_under_verbose(tar):
    tagged_tree()
    r = tar.ok("-cvf", "a.tar", "--exclude-tag-under=TAG", "top")
    assert "tar: top/tagged/: contains a cache directory tag `TAG'; contents not dumped\n" in r.stderr
    r = tar.ok("-cf", "a.tar", "--exclude-tag-under=TAG", "top")
    assert "cache directory tag" not in r.stderr
    r = tar.ok("-cvf", "a.tar", "--exclude-tag-all=TAG", "top")
    assert "top/tagged/: contains a cache directory tag `TAG'; directory not dumped" in r.stderr


def test_tag_on_name_given_with_trailing_slash(tar):
    tagged_tree()
    tar.ok("-cf", "a.tar", "--exclude-tag-under=TAG", "top/tagged/")
    assert stored_names("a.tar") == {"top/tagged/"}


# ---- file dumping options ---------------------------------------------------

def test_no_recursion_and_directory_order_with_C(tar):
    Path("one/sub").mkdir(parents=True)
    create_file(b"one/sub/f")
    Path("two").mkdir()
    create_file(b"two/g")
    tar.ok("-cf", "a.tar", "--no-recursion", "one", "one/sub/f")
    assert [name_of(h) for h in headers("a.tar")] == [b"one/", b"one/sub/f"]
    tar.ok("-cf", "b.tar", "-C", "one", "sub", "-C", "../two", "g")
    assert [name_of(h) for h in headers("b.tar")] == [b"sub/", b"sub/f", b"g"]


def test_owner_group_mode_mtime_options(tar):
    create_file(b"f").chmod(0o600)
    Path("d").mkdir()
    tar.ok("-cf", "a.tar", "--owner=77", "--group=88", "--mode=go+r,a+X",
           "--mtime=@1234567890", "--numeric-owner", "f", "d")
    m = read_archive("a.tar")
    f, d = m["f"][0], m["d"][0]
    assert (f.uid, f.gid, f.mode, f.mtime) == (77, 88, 0o644, 1234567890)
    assert d.mode & 0o777 == os.stat("d").st_mode & 0o777 | 0o044 | 0o111
    assert d.mtime == 1234567890


def test_interactive_asks_for_each_file(tar):
    Path("d").mkdir()
    create_file(b"d/yes")
    create_file(b"no")
    r = tar.ok("-cwf", "a.tar", "d", "no", input="y\ny\nn\n")
    assert r.stdout == "add `d'?add `d/yes'?add `no'?"
    assert stored_names("a.tar") == {"d/", "d/yes"}


def test_dereference(tar):
    create_file(b"target", b"through the link")
    os.symlink("target", "link")
    tar.ok("-cf", "a.tar", "link")
    assert read_archive("a.tar")["link"][0].issym()
    tar.ok("-chf", "b.tar", "link")
    info, data = read_archive("b.tar")["link"]
    assert info.isfile() and data == b"through the link"


# option, threshold, names stored. "old" has an mtime far in the past but
# a ctime of now (setting the mtime changes it), so only --newer-mtime
# leaves it out; -N and its long forms also compare the ctime. A threshold
# in the future leaves out every file but keeps directories.
THRESHOLD_CASES = [
    ("--newer-mtime", "@1500000000", {"new", "d/", "d/new"}),
    ("-N", "@1500000000", {"old", "new", "d/", "d/old", "d/new"}),
    ("--newer", "@1500000000", {"old", "new", "d/", "d/old", "d/new"}),
    ("--after-date", "@1500000000", {"old", "new", "d/", "d/old", "d/new"}),
    ("-N", "@4000000000", {"d/"}),
    ("--newer-mtime", "@4000000000", {"d/"}),
]


@pytest.mark.parametrize("option,when,expected", THRESHOLD_CASES)
def test_date_threshold(tar, option, when, expected):
    for name in (b"old", b"d/old"):
        os.utime(create_file(name), (1000000000, 1000000000))
    create_file(b"new")
    create_file(b"d/new")
    r = tar.ok("-cf", "a.tar", option, when, "old", "new", "d")
    assert stored_names("a.tar") == expected
    assert "unchanged" not in r.stderr
    r = tar.ok("-cvf", "a.tar", option, when, "old", "new", "d")
    for name in ("old", "new", "d/old", "d/new"):
        line = f"tar: {name}: file is unchanged; not dumped\n"
        assert (line in r.stderr) == (name not in expected), name


def test_atime_preserve_replace(tar):
    f = create_file(b"f", b"x" * 5000)
    os.utime(f, (100000, 2000000000))
    tar.ok("-cf", "a.tar", "--atime-preserve=replace", "f")
    st = os.stat(f)
    assert st.st_atime == 100000 and st.st_mtime == 2000000000


def test_archive_itself_is_not_dumped(tar):
    create_file(b"f")
    r = tar.ok("-cf", "a.tar", ".")
    assert "tar: ./a.tar: file is the archive; not dumped\n" in r.stderr
    assert "./a.tar" not in read_archive("a.tar")
    assert "./f" in read_archive("a.tar")


def test_special_files(tar):
    os.mkfifo("fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind("sock")
    try:
        r = tar.ok("-cf", "a.tar", "fifo", "sock")
        assert "tar: sock: socket ignored\n" in r.stderr
        m = read_archive("a.tar")
        assert list(m) == ["fifo"] and m["fifo"][0].isfifo()
        r = tar("-cf", "v7.tar", "--format=v7", "fifo")
        assert r.returncode == 2
        assert "tar: fifo: Unknown file type; file ignored\n" in r.stderr
    finally:
        sock.close()


@pytest.mark.skipif(os.geteuid() != 0, reason="device nodes need root")
def test_device_numbers(tar):
    os.mknod("chr", 0o600 | stat.S_IFCHR, os.makedev(12, 345))
    os.mknod("blk", 0o600 | stat.S_IFBLK, os.makedev(7, 8))
    for fmt, empty in (("zyn", False), ("ustar", False), ("oldzyn", False)):
        tar.ok("-cf", "a.tar", f"--format={fmt}", "chr", "blk")
        h = headers("a.tar")
        assert h[0][156:157] == b"3" and h[1][156:157] == b"4"
        assert (field_number(h[0][329:337]), field_number(h[0][337:345])) == (12, 345)
        assert (field_number(h[1][329:337]), field_number(h[1][337:345])) == (7, 8)
    create_file(b"plain")
    tar.ok("-cf", "z.tar", "plain")
    assert headers("z.tar")[0][329:345] == bytes(16)
    tar.ok("-cf", "u.tar", "--format=ustar", "plain")
    assert headers("u.tar")[0][329:345] == b"0000000\0" * 2


def test_names_with_odd_bytes_are_stored_raw(tar):
    names = [b"new\nline", b"back\\slash", b"bad\xffutf8"]
    for n in names:
        create_file(n, n)
    tar.ok("-cf", "a.tar", *[os.fsdecode(n) for n in names])
    stored = [name_of(h) for h in headers("a.tar")]
    assert stored == names
    for i, n in enumerate(names):
        assert member_data("a.tar", i) == n


# depth, length of each directory name, descriptor limit (None: as given).
# The 200 levels of 40 bytes make names far beyond the system's path limit,
# which a walk relative to open directories must still reach.
# The 12,000 levels reach past the path limit only by the walk's own
# recursion: the part beyond is refused with errors, never a crash.
DEEP_TREE_CASES = [(300, 1, None), (300, 1, 24), (200, 40, 1024), (12000, 1, None)]


@pytest.mark.parametrize("depth,width,fd_limit", DEEP_TREE_CASES)
def test_deep_tree(tar, request, depth, width, fd_limit):
    import resource
    import subprocess
    from conftest import TAR, clean_env
    # pytest's own clean-up recurses once per level and gives up on such a
    # tree; rm walks it iteratively.
    request.addfinalizer(lambda: subprocess.run(["rm", "-rf", os.fspath(tar.cwd / ("a" * width))]))
    top = os.open(".", os.O_RDONLY)
    fd = top
    for _ in range(depth):
        os.mkdir("a" * width, dir_fd=fd)
        child = os.open("a" * width, os.O_RDONLY, dir_fd=fd)
        if fd != top:
            os.close(fd)
        fd = child
    leaf = os.open("leaf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(leaf, b"deep")
    os.close(leaf)
    os.close(fd)
    os.close(top)
    limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))
             if fd_limit else None)
    r = subprocess.run(["tar", "-cf", "a.tar", "a" * width], executable=TAR,
                       capture_output=True, text=True, env=clean_env(), preexec_fn=limit)
    path = "/".join(["a" * width] * depth)
    if len(path) > 16384:
        assert r.returncode == 2, r.stderr[-300:]
        assert r.stderr.endswith(": Cannot stat: File name too long\n"
                                 "tar: Exiting with failure status due to previous errors\n")
        assert len(read_archive("a.tar")) > 1000
        return
    assert r.returncode == 0, r.stderr[-300:]
    members = read_archive("a.tar")
    assert len(members) == depth + 1
    assert members[path + "/leaf"][1] == b"deep"


def test_verbose_lists_each_member(tar):
    Path("d").mkdir()
    create_file(b"d/f")
    r = tar.ok("-cvf", "a.tar", "d")
    assert r.stdout == "d/\nd/f\n"


# ---- failures and exit statuses ---------------------------------------------

def test_one_file_system_stops_at_another_device(tar):
    other = Path("/dev/shm")
    if not other.is_dir() or other.stat().st_dev == Path(".").stat().st_dev:
        pytest.skip("no second file system at hand")
    import tempfile
    with tempfile.TemporaryDirectory(dir=other) as foreign:
        create_file(os.fsencode(foreign) + b"/inside")
        Path("tree").mkdir()
        create_file(b"tree/here")
        os.symlink(foreign, "tree/mnt")
        r = tar.ok("-chvf", "a.tar", "--one-file-system", "tree")
        assert stored_names("a.tar") == {"tree/", "tree/here", "tree/mnt/"}
        assert "tar: tree/mnt/: file is on a different filesystem; not dumped\n" in r.stderr
        # Named on the command line, the same directory is entered.
        tar.ok("-chf", "b.tar", "--one-file-system", "tree/mnt")
        assert stored_names("b.tar") == {"tree/mnt/", "tree/mnt/inside"}


def test_missing_names_are_quoted_in_messages(tar):
    r = tar("-cf", "a.tar", "new\nline", "back\\slash")
    assert r.returncode == 2
    assert "tar: new\\nline: Cannot stat: No such file or directory\n" in r.stderr
    assert "tar: back\\\\slash: Cannot stat: No such file or directory\n" in r.stderr


def test_missing_top_level_name(tar):
    create_file(b"f")
    r = tar("-cf", "a.tar", "nothere", "f")
    assert r.returncode == 2
    assert "tar: nothere: Cannot stat: No such file or directory\n" in r.stderr
    assert list(read_archive("a.tar")) == ["f"]
    r = tar("-cf", "a.tar", "--ignore-failed-read", "nothere", "f")
    assert r.returncode == 0, r
    assert "tar: nothere: Warning: Cannot stat: No such file or directory\n" in r.stderr


def test_file_that_shrinks_is_padded(tar):
    # Files in /sys claim a size of a page but hold a few bytes.
    src = Path("/sys/kernel/mm/transparent_hugepage/enabled")
    if not src.exists() or src.stat().st_size != 4096:
        pytest.skip("no short sysfs file")
    r = tar("-cf", "a.tar", "-P", str(src))
    content = src.read_bytes()
    assert r.returncode == 1, r
    missing = 4096 - len(content)
    assert f"File shrank by {missing} bytes; padding with zeros" in r.stderr
    info, data = read_archive("a.tar")[str(src)]
    assert info.size == 4096 and data == content + bytes(missing)
    r = tar("-cf", "b.tar", "-P", "--ignore-failed-read", str(src))
    assert r.returncode == 0 and "File shrank" in r.stderr


def test_file_that_grows_while_read(tar):
    f = create_file(b"grow", b"a" * (64 << 20))
    stop = threading.Event()

    def writer():
        with open(f, "ab") as out:
            while not stop.is_set():
                out.write(b"b" * 65536)
                out.flush()
                time.sleep(0.001)
    t = threading.Thread(target=writer)
    t.start()
    try:
        time.sleep(0.05)
        r = tar("-cf", "a.tar", "grow")
    finally:
        stop.set()
        t.join()
    assert r.returncode == 1, r
    assert "tar: grow: file changed as we read it\n" in r.stderr
    info = read_archive("a.tar")["grow"][0]
    assert info.size >= 64 << 20


def test_full_disk_is_an_error(tar):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    create_file(b"f", b"x" * 100000)
    r = tar("-cf", "/dev/full", "f")
    assert r.returncode == 2, r
    assert "No space left on device" in r.stderr


def test_null_device_archive(tar):
    create_file(b"f", b"x" * 100000)
    tar.ok("-cf", "/dev/null", "f")


def run_unprivileged(args, cwd):
    """Run our tar as user nobody (permissions do not stop root)."""
    import subprocess
    from conftest import TAR, clean_env
    return subprocess.run(["tar", *args], executable=TAR, cwd=cwd, capture_output=True,
                          text=True, env=clean_env(), preexec_fn=lambda: os.setuid(65534))


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch to nobody")
def test_unreadable_files_and_directories():
    import shutil
    import tempfile
    work = Path(tempfile.mkdtemp(prefix="create-perm-"))
    try:
        work.chmod(0o777)
        (work / "top/closed").mkdir(parents=True)
        (work / "top/closed/inner").write_bytes(b"x")
        (work / "top/closed").chmod(0o311)
        (work / "top/secret").write_bytes(b"s")
        (work / "top/secret").chmod(0)
        (work / "top/empty-unreadable").write_bytes(b"")
        (work / "top/empty-unreadable").chmod(0o200)
        (work / "top/empty-readable").write_bytes(b"")
        (work / "top/empty-readable").chmod(0o444)
        (work / "top/ok").write_bytes(b"fine")
        for p in (work / "top", work):
            p.chmod(0o777)
        r = run_unprivileged(["-cf", "a.tar", "top"], work)
        assert r.returncode == 2, r
        for name in ("top/closed", "top/secret", "top/empty-unreadable"):
            assert f"tar: {name}: Cannot open: Permission denied\n" in r.stderr
        assert stored_names(work / "a.tar") == {"top/", "top/empty-readable", "top/ok"}
        r = run_unprivileged(["-cf", "b.tar", "--ignore-failed-read", "top"], work)
        assert r.returncode == 0, r
        assert "tar: top/secret: Warning: Cannot open: Permission denied\n" in r.stderr
    finally:
        for p in work.rglob("*"):
            if p.is_dir():
                p.chmod(0o755)
        shutil.rmtree(work)


def test_entry_vanished_during_walk_is_status_1(tar):
    # With -h a dangling symlink inside a tree looks exactly like an entry
    # that vanished between reading the directory and examining it.
    Path("d").mkdir()
    os.symlink("nowhere", "d/gone")
    create_file(b"d/kept")
    r = tar("-chf", "a.tar", "d")
    assert r.returncode == 1, r
    assert "tar: d/gone: File removed before we read it\n" in r.stderr
    assert stored_names("a.tar") == {"d/", "d/kept"}
    # Given by the user, the same name is an error.
    r = tar("-chf", "b.tar", "d/gone")
    assert r.returncode == 2
    assert "tar: d/gone: Cannot stat: No such file or directory" in r.stderr


def test_transform_rewrites_stored_names_and_link_targets(tar):
    create_file("src/data.txt", b"payload")
    os.symlink("src/data.txt", "link")
    os.link("src/data.txt", "hard")
    tar.ok("-cf", "t.tar", "--transform", "s,src,dst,", "src", "link", "hard")
    with tarfile.open("t.tar") as tf:
        members = {m.name: m for m in tf}
    assert set(members) == {"dst", "dst/data.txt", "link", "hard"}
    assert members["link"].issym() and members["link"].linkname == "dst/data.txt"
    assert members["hard"].islnk() and members["hard"].linkname == "dst/data.txt"
