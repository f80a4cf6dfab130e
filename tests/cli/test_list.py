"""Listing archives: the short and long member lines, column widths, type
letters, block numbers, zero blocks, damaged and hostile headers, and the
speed of listing a large archive on disk."""
import os
import resource
import subprocess
import tarfile
import time

import pytest

from conftest import TAR, clean_env, make_archive

USTAR = b"ustar\x0000"
ZYN = b"ustar  \x00"
V7 = b"\x00" * 8


def octal(value, width):
    return b"%0*o\x00" % (width - 1, value)


def header(name, size=0, typeflag=b"0", mode=0o644, uid=0, gid=0,
           mtime=1_000_000_000, linkname=b"", magic=USTAR, uname=b"",
           gname=b"", devmajor=0, devminor=0, prefix=b"", fields=None):
    """One 512-byte header block with a valid checksum.

    fields: {offset: bytes} written over the block before the checksum,
    for fields the keyword arguments cannot express.
    """
    if isinstance(name, str):
        name = name.encode()
    if isinstance(linkname, str):
        linkname = linkname.encode()
    b = bytearray(512)
    b[0:len(name[:100])] = name[:100]
    b[100:108] = octal(mode, 8)
    b[108:116] = octal(uid, 8)
    b[116:124] = octal(gid, 8)
    b[124:136] = octal(size, 12)
    b[136:148] = octal(mtime, 12)
    b[156:157] = typeflag
    b[157:157 + len(linkname)] = linkname
    b[257:265] = magic
    b[265:265 + len(uname)] = uname
    b[297:297 + len(gname)] = gname
    if magic != V7:
        b[329:337] = octal(devmajor, 8)
        b[337:345] = octal(devminor, 8)
    b[345:345 + len(prefix)] = prefix
    for offset, data in (fields or {}).items():
        b[offset:offset + len(data)] = data
    b[148:156] = b" " * 8
    b[148:156] = b"%06o\x00 " % sum(b)
    return bytes(b)


def data_blocks(data):
    return data + b"\x00" * (-len(data) % 512)


def member(name, data=b"", **kw):
    return header(name, size=len(data), **kw) + data_blocks(data)


def long_member(kind, text, size=None):
    """A 'L' (long name) or 'K' (long link) member holding text."""
    payload = text + b"\x00"
    return (header("././@LongLink", size=len(payload) if size is None else size,
                   typeflag=kind, magic=ZYN) + data_blocks(payload))


def archive(*members, end=b"\x00" * 1024):
    body = b"".join(members) + end
    return body + b"\x00" * (-len(body) % 10240)


def write(path, data):
    path.write_bytes(data)
    return path


# ---- The member line ---------------------------------------------------------


def test_worked_example_line(tar, tmp_path):
    # 10 bytes, root/root, mode 644, no earlier lines: the owner/group/size
    # part fills exactly 19 columns.
    a = write(tmp_path / "a.tar", archive(member(
        "hello.txt", b"0123456789", uname=b"root", gname=b"root")))
    r = tar.ok("-tvf", a)
    assert r.stdout == "-rw-r--r-- root/root        10 2001-09-09 01:46 hello.txt\n"
    assert r.stderr == ""


def test_short_form_is_one_quoted_name_per_line(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        member("plain"), member("new\nline"), member("dir/", typeflag=b"5")))
    assert tar.ok("-tf", a).stdout == "plain\nnew\\nline\ndir/\n"


def test_columns_grow_and_stay_wide(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        member("one", b"x", uname=b"someverylongowner", gname=b"grp"),
        member("two", b"yy", uname=b"a", gname=b"b")))
    lines = tar.ok("-tvf", a).stdout.splitlines()
    # pad = 17 + 1 + 3 + 1 + 1 = 23 > 19, so the column becomes 23 wide and
    # the second line's owner/group/size part is padded to it as well.
    assert lines[0] == "-rw-r--r-- someverylongowner/grp 1 2001-09-09 01:46 one"
    assert lines[1] == "-rw-r--r-- a/b" + " " * 19 + "2 2001-09-09 01:46 two"


TYPE_CASES = [
    # typeflag, extra header arguments, type letter, end of line
    (b"0", {}, "-", "\n"),
    (b"\x00", {}, "-", "\n"),
    (b"1", {"linkname": "target"}, "h", " link to target\n"),
    (b"2", {"linkname": "../x"}, "l", " -> ../x\n"),
    (b"3", {"devmajor": 4, "devminor": 64}, "c", "\n"),
    (b"4", {"devmajor": 8, "devminor": 1}, "b", "\n"),
    (b"5", {}, "d", "\n"),
    (b"6", {}, "p", "\n"),
    (b"7", {}, "C", "\n"),
    (b"D", {"magic": ZYN}, "d", "\n"),
    (b"Z", {}, "?", " unknown file type `Z'\n"),
]


@pytest.mark.parametrize("typeflag,extra,letter,ending", TYPE_CASES,
                         ids=[repr(c[0]) for c in TYPE_CASES])
def test_type_letters_and_line_endings(tar, tmp_path, typeflag, extra, letter, ending):
    a = write(tmp_path / "a.tar", archive(header("m", typeflag=typeflag, **extra)))
    line = tar.ok("-tvf", a).stdout
    assert line.startswith(letter + "rw-r--r-- ")
    assert line.endswith(" m" + ending)
    if typeflag in (b"3", b"4"):
        size = "%d,%d" % (extra["devmajor"], extra["devminor"])
        assert (" %s 2001-09-09 01:46 m\n" % size) in line


def test_regular_member_named_with_slash_shows_as_directory(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(header("odd/", typeflag=b"0")))
    assert tar.ok("-tvf", a).stdout.startswith("drw-r--r-- ")


@pytest.mark.parametrize("mode,text", [
    (0o4755, "rwsr-xr-x"), (0o4644, "rwSr--r--"), (0o2750, "rwxr-s---"),
    (0o2640, "rw-r-S---"), (0o1777, "rwxrwxrwt"), (0o1666, "rw-rw-rwT"),
    (0o0000, "---------"), (0o7777, "rwsrwsrwt"),
])
def test_permission_string(tar, tmp_path, mode, text):
    a = write(tmp_path / "a.tar", archive(member("f", mode=mode)))
    assert tar.ok("-tvf", a).stdout.startswith("-" + text + " ")


def test_numeric_owner_and_v7_show_ids(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(member(
        "f", uid=1234, gid=567, uname=b"alice", gname=b"staff")))
    assert " alice/staff " in tar.ok("-tvf", a).stdout
    assert " 1234/567 " in tar.ok("-tvf", a, "--numeric-owner").stdout
    v7 = write(tmp_path / "v7.tar", archive(member(
        "f", uid=1234, gid=567, uname=b"alice", gname=b"staff", magic=V7)))
    assert " 1234/567 " in tar.ok("-tvf", v7).stdout


def test_hard_link_size_field_is_ignored(tar, tmp_path):
    # A hard link with a non-zero size carries no data: the next header
    # follows at once.
    a = write(tmp_path / "a.tar", archive(
        header("link", typeflag=b"1", linkname=b"f", size=5000), member("after")))
    r = tar.ok("-tvf", a)
    assert r.stdout.splitlines()[0].split()[2] == "0"
    assert r.stdout.splitlines()[1].endswith(" after")


def test_directory_size_is_not_skipped(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        header("d", typeflag=b"5", size=1024), member("after")))
    assert tar.ok("-tf", a).stdout == "d\nafter\n"


@pytest.mark.parametrize("tz", ["Asia/Tokyo", "America/New_York"])
def test_dates_in_local_time_or_utc(tar, tmp_path, tz):
    a = write(tmp_path / "a.tar", archive(member("f", mtime=1_000_000_000)))
    local = tar.ok("-tvf", a, env={"TZ": tz}).stdout
    utc = tar.ok("-tf", a, "--utc", env={"TZ": tz}).stdout
    expected_local = {"Asia/Tokyo": "2001-09-09 10:46",
                      "America/New_York": "2001-09-08 21:46"}[tz]
    assert expected_local in local
    # --utc also raises the verbosity to the long form.
    assert " 2001-09-09 01:46 f" in utc


def test_ustar_prefix_joins_name(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        member("c", prefix=b"a/b"), member("alone", prefix=b"")))
    assert tar.ok("-tf", a).stdout == "a/b/c\nalone\n"


def test_prefix_ignored_outside_ustar(tar, tmp_path):
    # In the own format bytes 345.. hold times, not a prefix.
    a = write(tmp_path / "a.tar", archive(member("c", magic=ZYN, prefix=b"12345")))
    assert tar.ok("-tf", a).stdout == "c\n"


def test_full_name_and_prefix_fields_without_nul(tar, tmp_path):
    name = b"n" * 100
    prefix = b"p" * 155
    a = write(tmp_path / "a.tar", archive(
        member(name, linkname=b"l" * 100, typeflag=b"2"),
        member(name, prefix=prefix, uname=b"u" * 32, gname=b"g" * 32)))
    r = tar.ok("-tvf", a)
    lines = r.stdout.splitlines()
    assert lines[0].endswith(" " + "n" * 100 + " -> " + "l" * 100)
    assert lines[1].endswith(" " + "p" * 155 + "/" + "n" * 100)
    assert " " + "u" * 32 + "/" + "g" * 32 + " " in lines[1]


def test_long_name_and_long_link_members(tar, tmp_path):
    long_name = b"d" * 120 + b"/" + b"f" * 150
    long_link = b"t" * 300
    a = write(tmp_path / "a.tar", archive(
        long_member(b"L", long_name), member("short", magic=ZYN),
        long_member(b"L", b"l" * 200), long_member(b"K", long_link),
        header("trunc", typeflag=b"2", linkname=b"t" * 100, magic=ZYN),
        member("next", magic=ZYN)))
    r = tar.ok("-tvRf", a)
    lines = r.stdout.splitlines()
    assert lines[0] == ("block 0: -rw-r--r-- 0/0               0 2001-09-09 01:46 "
                        + long_name.decode())
    # Block numbers name the first header of each member: the long name of
    # the first member takes blocks 0-1 (header and 272 bytes of data), its
    # own header is block 2; the second member starts at block 3 with its
    # long name (blocks 3-4) and long link (5-6) before its header (7).
    assert lines[1].startswith("block 3: l")
    assert lines[1].endswith(" " + "l" * 200 + " -> " + "t" * 300)
    assert lines[2].startswith("block 8: -")
    assert lines[2].endswith(" next")


def test_long_name_ends_at_its_declared_size(tar, tmp_path):
    # The data block holds more than the size says, and no NUL after it.
    a = write(tmp_path / "a.tar", archive(
        long_member(b"L", b"kept-part" + b"X" * 40, size=9), member("short")))
    r = tar.ok("-tf", a)
    assert r.stdout == "kept-part\n"


@pytest.mark.parametrize("kind", [b"L", b"K"])
def test_long_names_above_one_mebibyte_are_refused(tar, tmp_path, kind):
    # A name of exactly 1 MiB is kept; one byte more is refused with a
    # message, and the member keeps the name (or link) of its own header.
    limit = 1 << 20
    link = {"typeflag": b"2", "linkname": "hdr-target"}
    ok = archive(long_member(kind, b"n" * limit), member("hdr-name", **link))
    r = tar.ok("-tvf", write(tmp_path / "ok.tar", ok))
    assert ("n" * limit) in r.stdout
    too_long = archive(long_member(kind, b"n" * (limit + 1)), member("hdr-name", **link))
    r = tar("-tvf", write(tmp_path / "long.tar", too_long))
    assert r.returncode == 2, r
    what = "Long name member" if kind == b"L" else "Long link name member"
    assert r.stderr.startswith(
        "tar: %s of %d bytes exceeds the limit of 1 MiB; skipped\n" % (what, limit + 2))
    assert r.stdout.endswith(" hdr-name -> hdr-target\n")


def least_address_space(args, env=None):
    """The smallest address-space limit (to 16 KiB) under which a run of
    our tar ends as it does without one: its peak memory, give or take the
    granularity of the mappings."""
    def outcome(limit):
        r = run_limited(args, limit, env)
        return r.returncode, r.stdout, r.stderr
    free = outcome(1 << 30)
    lo, hi = 1 << 20, 1 << 30
    while hi - lo > 16 << 10:
        mid = (lo + hi) // 2
        if outcome(mid) == free:
            hi = mid
        else:
            lo = mid
    return hi


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="address-space limits do not mix with the sanitizer's shadow memory")
@pytest.mark.parametrize("kind", [b"L", b"K"])
def test_long_name_costs_at_most_twice_its_length(tmp_path, kind):
    # The name is gathered into one buffer no larger than its data and
    # copied once into the member's names; reading the archive (extracting
    # to standard output, where no name is quoted or matched) must need at
    # most twice the name beyond what a short name needs. The buffer used
    # to keep the header and grow by doubling: three times and more.
    size = 1 << 20
    link = {"typeflag": b"2", "linkname": "target"} if kind == b"K" else {}
    short = write(tmp_path / "short.tar", archive(
        long_member(kind, b"n" * 100), member("file", **link), member("after")))
    long = write(tmp_path / "long.tar", archive(
        long_member(kind, b"n" * size), member("file", **link), member("after")))
    base = least_address_space(["-xOf", short])
    peak = least_address_space(["-xOf", long])
    assert peak - base <= 2.25 * size, (peak - base) / size


@pytest.mark.parametrize("opts", [["-tf"], ["-tvf"]])
def test_empty_stored_name_is_listed_as_stored(tar, tmp_path, opts):
    a = write(tmp_path / "a.tar", archive(member(""), member("next")))
    r = tar.ok(*opts, a)
    lines = r.stdout.splitlines()
    assert len(lines) == 2
    assert lines[0] == "" if opts == ["-tf"] else lines[0].endswith(" 01:46 ")
    assert lines[1].endswith("next")


def test_volume_label_line(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        header("My Label", typeflag=b"V", magic=ZYN, mode=0), member("f", magic=ZYN)))
    lines = tar.ok("-tvf", a).stdout.splitlines()
    assert lines[0] == ("V--------- 0/0               0 2001-09-09 01:46 "
                        "My Label--Volume Header--")
    assert lines[1].endswith(" f")


def test_multivolume_continuation_line(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        header("cont", typeflag=b"M", magic=ZYN, size=0, fields={369: octal(4096, 12)})))
    line = tar.ok("-tvf", a).stdout
    assert line.startswith("M")
    assert line.endswith(" cont--Continued at byte 4096--\n")


# ---- Block numbers, zero blocks, end of archive -----------------------------------


def test_block_numbers_and_end_markers(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(member("a", b"x" * 600), member("b")))
    r = tar.ok("-tRf", a)
    lines = r.stdout.splitlines()
    assert lines[:3] == ["block 0: a", "block 3: b", "block 4: ** Block of NULs **"]


def test_end_of_file_marker_without_zero_blocks(tar, tmp_path):
    a = write(tmp_path / "a.tar", member("a", b"x"))
    r = tar.ok("-tRf", a)
    assert r.stdout == "block 0: a\nblock 2: ** End of File **\n"


def test_double_zero_block_ends_silently(tar, tmp_path):
    a = write(tmp_path / "a.tar", member("a") + b"\x00" * 1024 + member("hidden"))
    r = tar.ok("-tf", a)
    assert r.stdout == "a\n"
    assert r.stderr == ""


def test_lone_zero_block_warns_and_stops(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(member("a"), b"\x00" * 512, member("b")))
    r = tar.ok("-tf", a)
    assert r.stdout == "a\n"
    assert r.stderr == "tar: A lone zero block at 2\n"
    quiet = tar.ok("-tf", a, "--warning=no-alone-zero-block")
    assert quiet.stderr == ""


def test_ignore_zeros_reads_past_zero_blocks(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        member("a"), b"\x00" * 512, member("b"), b"\x00" * 2048, member("c")))
    r = tar.ok("-tif", a)
    assert r.stdout == "a\nb\nc\n"
    assert r.stderr == ""


# ---- Damaged archives ---------------------------------------------------------


def corrupt(block):
    b = bytearray(block)
    b[0] ^= 0x20      # the checksum no longer matches
    return bytes(b)


def test_not_an_archive(tar, tmp_path):
    a = write(tmp_path / "a.tar", b"This is plain text, not an archive.\n" * 100)
    r = tar("-tf", a)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == ("tar: This does not look like a tar archive\n"
                        "tar: Skipping to next header\n"
                        "tar: Exiting with failure status due to previous errors\n")


def test_run_of_bad_headers_reported_once_and_reading_resumes(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        member("good1"), corrupt(header("bad1")), corrupt(header("bad2")),
        corrupt(header("bad3")), member("good2"), corrupt(header("bad4")),
        member("good3")))
    r = tar("-tf", a)
    assert r.returncode == 2
    assert r.stdout == "good1\ngood2\ngood3\n"
    assert r.stderr.count("tar: Skipping to next header\n") == 2
    assert "does not look like" not in r.stderr


def test_bad_header_block_number(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(member("good"), corrupt(header("bad"))))
    r = tar("-tRf", a)
    assert r.returncode == 2
    assert "block 2: " in r.stdout
    assert r.stdout.index("block 2: ") > r.stdout.index("block 0: good")


def test_random_bytes(tar, tmp_path):
    a = write(tmp_path / "a.tar", os.urandom(64 * 1024))
    r = tar("-tvf", a)
    assert r.returncode == 2
    assert "This does not look like a tar archive" in r.stderr


@pytest.mark.parametrize("cut", [100, 512, 700, 1024 + 300, 2048])
def test_truncated_archive(tar, tmp_path, cut):
    full = archive(member("a", b"x" * 2000), member("b", b"y" * 100))
    a = write(tmp_path / "a.tar", full[:cut])
    r = tar("-tf", a)
    assert r.returncode == 2, r
    assert "Unexpected EOF in archive" in r.stderr or "does not look like" in r.stderr


def test_truncated_archive_from_pipe(tar, tmp_path):
    full = archive(member("a", b"x" * 5000))
    r = tar("-tf", "-", input=full[:2000])
    assert r.returncode == 2
    assert "tar: Unexpected EOF in archive\n" in r.stderr


def test_size_beyond_archive_end_on_disk(tar, tmp_path):
    # Skipping by seeking must still notice that the data is not there.
    a = write(tmp_path / "a.tar", header("huge", size=1 << 36) + b"\x00" * 4096)
    r = tar("-tvf", a)
    assert r.returncode == 2
    assert "tar: Unexpected EOF in archive\n" in r.stderr
    assert " huge\n" in r.stdout


def run_limited(args, mem_bytes, env=None):
    """Run our tar with an address-space limit, outside the fixture."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (mem_bytes, mem_bytes))
    return subprocess.run(["tar", *map(str, args)], executable=TAR, env=clean_env(env),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=limit, timeout=60)


@pytest.mark.skipif(os.environ.get("TAR_SANITIZED") == "1",
                    reason="address-space limits do not mix with the sanitizer's shadow memory")
def test_lying_long_name_size_does_not_allocate_it(tmp_path):
    # The long name claims 8 GiB but the archive holds three blocks.
    a = write(tmp_path / "a.tar", long_member(b"L", b"name", size=8 << 30))
    r = run_limited(["-tf", a], 512 << 20)
    assert r.returncode == 2
    assert b"Unexpected EOF in archive" in r.stderr
    assert b"memory exhausted" not in r.stderr


@pytest.mark.parametrize("field,value", [
    ("size", b"\xff" + b"\xff" * 11),                 # base-256 -1: negative size
    ("size", b"\x80" + b"\x7f" + b"\xff" * 10),       # base-256 beyond off_t
    ("mtime", b"\x80" + b"\x7f" + b"\xff" * 10),      # base-256 beyond time_t
    ("uid", b"\x80" + b"\xff" * 7),                   # base-256 uid
    ("size", b"12345678901x"),                       # not a number
    ("mode", b"9999999\x00"),
])
def test_bad_numeric_fields_do_not_crash(tar, tmp_path, field, value):
    offsets = {"mode": 100, "uid": 108, "size": 124, "mtime": 136}
    a = write(tmp_path / "a.tar", archive(
        header("odd", fields={offsets[field]: value}), member("after")))
    r = tar("-tvf", a)
    assert r.returncode in (0, 2), r
    assert r.returncode < 128
    assert "odd" in r.stdout


def test_negative_long_name_size_is_memory_exhaustion(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        header("././@LongLink", typeflag=b"L", magic=ZYN,
               fields={124: b"\xff" * 12})))
    r = tar("-tf", a)
    assert r.returncode == 2
    assert "memory exhausted" in r.stderr


# ---- Selection by date, omitted directories, labels ---------------------------------


def test_newer_threshold_skips_older_members(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        member("old", mtime=1_000_000_000), member("new", mtime=1_500_000_000),
        member("dir", typeflag=b"5", mtime=900_000_000)))
    r = tar.ok("-tf", a, "--newer-mtime=@1200000000", "--show-omitted-dirs")
    assert r.stdout == "new\n"
    assert r.stderr.endswith("tar: dir: Omitting\n")


@pytest.mark.parametrize("option", ["--newer", "--newer-mtime"])
def test_newer_keeps_a_member_of_exactly_the_threshold(tar, tmp_path, option):
    a = write(tmp_path / "a.tar", archive(
        member("before", mtime=1_199_999_999), member("equal", mtime=1_200_000_000),
        member("after", mtime=1_200_000_001)))
    r = tar.ok("-tf", a, option + "=@1200000000")
    assert r.stdout == "equal\nafter\n"


def test_test_label(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        header("Daily Volume 3", typeflag=b"V", magic=ZYN), member("f", magic=ZYN)))
    r = tar.ok("--test-label", "-f", a)
    assert r.stdout == "Daily Volume 3\n"
    assert tar("--test-label", "-f", a, "Daily Volume 3").returncode == 0
    assert tar("--test-label", "-f", a, "Daily Volume 3").stdout == ""
    miss = tar("--test-label", "-f", a, "Weekly")
    assert miss.returncode == 2
    assert "tar: Weekly: Not found in archive\n" in miss.stderr
    assert tar("--test-label", "-M", "-f", a, "Daily").returncode == 0


def test_test_label_without_label(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(member("f")))
    r = tar.ok("--test-label", "-f", a)
    assert r.stdout == ""


# ---- Speed and memory -----------------------------------------------------------------


def test_listing_a_large_archive_on_disk_reads_only_headers(tar, tmp_path):
    # Four members of 256 MiB each; the data are holes in a sparse file, so
    # building the fixture costs nothing, but reading the data would.
    a = tmp_path / "big.tar"
    size = 256 << 20
    with open(a, "wb") as f:
        for i in range(4):
            f.write(header("m%d" % i, size=size))
            f.seek(size, os.SEEK_CUR)
        f.write(b"\x00" * 10240)
    start = time.monotonic()
    r = tar.ok("-tvf", a)
    elapsed = time.monotonic() - start
    assert [l.split()[-1] for l in r.stdout.splitlines()] == ["m0", "m1", "m2", "m3"]
    assert elapsed < 2.0, elapsed
    # Confirm that it is the seeking that makes it fast: reading through a
    # pipe would have to move the whole gigabyte.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    tar.ok("-tf", a)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert after.ru_inblock - before.ru_inblock < 10000


def test_memory_flat_in_number_of_members(tmp_path):
    def peak_kib(count):
        a = tmp_path / ("m%d.tar" % count)
        a.write_bytes(archive(*[member("f%06d" % i, b"x") for i in range(count)]))
        code = ("import resource,subprocess,sys;"
                "subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,check=True);"
                "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
        out = subprocess.run(["/usr/bin/python3", "-c", code, str(TAR), "-tvf", str(a)],
                             env=clean_env(), stdout=subprocess.PIPE, check=True)
        return int(out.stdout)
    small = peak_kib(100)
    large = peak_kib(20000)
    assert large - small < 4096, (small, large)


# ---- Formats -------------------------------------------------------------------------


def star_header(name, prefix=b"", **kw):
    # star: byte 475 NUL, octal atime and ctime at 476 and 488, each field
    # ended by a space.
    fields = {345: prefix + b"\x00" * (131 - len(prefix)),
              476: b"%011o " % 1_100_000_000, 488: b"%011o " % 1_200_000_000}
    return header(name, fields=fields, **kw)


FORMAT_CASES = [
    # blocks, listed names
    (member("c", prefix=b"a/b"), "a/b/c"),                        # ustar with prefix
    (member("plain", magic=V7), "plain"),                          # v7
    (member("zyn", magic=ZYN), "zyn"),                             # zyn
    (member("oldzyn", magic=ZYN, mode=0o100644), "oldzyn"),        # oldzyn: type bits
    (star_header("c", prefix=b"s/t") + data_blocks(b""), "s/t/c"),  # star
]


@pytest.mark.parametrize("blocks,name", FORMAT_CASES,
                         ids=["ustar", "v7", "zyn", "oldzyn", "star"])
def test_header_formats(tar, tmp_path, blocks, name):
    a = write(tmp_path / "a.tar", archive(blocks))
    r = tar.ok("-tvf", a)
    assert r.stdout.startswith("-rw-r--r-- ")
    assert r.stdout.endswith(" 2001-09-09 01:46 " + name + "\n")
    assert r.stderr == ""


@pytest.mark.parametrize("extensions", [1, 2, 3])
def test_old_sparse_member_lists_real_size_and_skips_map_blocks(tar, tmp_path, extensions):
    # An 'S' member whose map continues in extension blocks, each but the
    # last flagged as followed by another; 1024 bytes stored, real size
    # 1 MiB. The member after must be read in step.
    fields = {386: octal(0, 12) + octal(512, 12), 410: octal(8192, 12) + octal(512, 12),
              482: b"\x01", 483: octal(1 << 20, 12)}
    exts = b""
    for i in range(extensions):
        ext = bytearray(512)
        ext[0:24] = octal(65536 * (i + 1), 12) + octal(0, 12)
        ext[504] = 1 if i < extensions - 1 else 0
        exts += bytes(ext)
    blocks = (header("sp", size=1024, typeflag=b"S", magic=ZYN, fields=fields)
              + exts + b"d" * 1024)
    a = write(tmp_path / "a.tar", archive(blocks, member("after", magic=ZYN)))
    lines = tar.ok("-tvf", a).stdout.splitlines()
    assert lines[0].split()[2] == str(1 << 20)
    assert lines[0].endswith(" sp")
    assert lines[1].endswith(" after")


def test_volume_label_from_global_header_precedes_pax_members(tar, tmp_path):
    path = tmp_path / "g.tar"
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT,
                      pax_headers={"ZYN.volume.label": "Backup 7"}) as tf:
        tf.addfile(tarfile.TarInfo("n" * 120))
    lines = tar.ok("-tvf", path).stdout.splitlines()
    assert lines[0].startswith("V--------- 0/0 ")
    assert lines[0].endswith(" Backup 7--Volume Header--")
    assert lines[1].endswith(" " + "n" * 120)


def test_dates_beyond_the_calendar_show_seconds_and_widen_the_column(tar, tmp_path):
    big = b"\x80" + (2 ** 60).to_bytes(11, "big")
    neg = b"\xff" + (2 ** 88 - 2 ** 60).to_bytes(11, "big")   # -2**60 in base-256
    a = write(tmp_path / "a.tar", archive(
        header("big", fields={136: big}), header("neg", fields={136: neg}), member("f")))
    lines = tar.ok("-tvf", a).stdout.splitlines()
    assert lines[0].endswith(" 0 1152921504606846976 big")
    assert lines[1].endswith(" 0 -1152921504606846976 neg")
    # The date column keeps the width of the widest date so far.
    assert lines[2].endswith(" 0 2001-09-09 01:46" + " " * 4 + " f")


def test_created_directory_lines_line_up_with_dates(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        member("a/b/c", b"x", uname=b"root", gname=b"root", mode=0o644)))
    (tmp_path / "out").mkdir()
    r = tar.ok("-xvvf", a, "-C", tmp_path / "out")
    lines = r.stdout.splitlines()
    assert lines[0] == "-rw-r--r-- root/root         1 2001-09-09 01:46 a/b/c"
    # "Creating directory:" ends where the date column ends (19 + 1 + 16).
    mkdir_lines = [l for l in lines if "Creating directory:" in l]
    assert mkdir_lines
    for line in mkdir_lines:
        assert line.index("Creating directory:") + len("Creating directory:") == \
            lines[0].index(" a/b/c")
        assert line.startswith("d")


def test_directory_dump_listed_with_incremental_and_three_v(tar, tmp_path):
    dump = b"Yfile\x00Nold\x00Dsub\x00\x00"
    a = write(tmp_path / "a.tar", archive(
        member("dir/", dump, typeflag=b"D", magic=ZYN, mode=0o755), member("after", magic=ZYN)))
    r = tar.ok("-tvvvf", a, "--incremental")
    lines = r.stdout.splitlines()
    assert lines[0].startswith("drwxr-xr-x ")
    assert lines[0].endswith(" dir/")
    assert lines[1:4] == ["Y file", "N old", "D sub"]
    assert lines[-1].endswith(" after")
    # Without the incremental option the dump is not shown.
    plain = tar.ok("-tvvvf", a).stdout.splitlines()
    assert len(plain) == 2


def test_truncated_directory_dump_ends_with_status_1(tar, tmp_path):
    dump = b"Yfile\x00Nold\x00Dsub\x00\x00" * 100
    a = write(tmp_path / "a.tar",
              header("dir/", size=len(dump), typeflag=b"D", magic=ZYN, mode=0o755) + dump[:600])
    r = tar("-tvvvf", a, "--incremental")
    assert r.returncode == 1, r
    assert r.stdout.splitlines()[0].endswith(" dir/")
    assert r.stderr == "tar: Unexpected EOF in archive\n"


def test_ids_from_pax_records_are_listed(tar, tmp_path):
    path = tmp_path / "p.tar"
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("f")
        info.uid, info.gid = 3_000_000_000, 2_999_999_999
        info.uname, info.gname = "alice", "staff"
        tf.addfile(info)
    assert " alice/staff " in tar.ok("-tvf", path).stdout
    assert " 3000000000/2999999999 " in tar.ok("-tvf", path, "--numeric-owner").stdout
