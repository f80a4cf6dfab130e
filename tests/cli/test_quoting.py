"""Quoting of names in listings and diagnostics, the quoting options, and
the shape of diagnostic lines and exit statuses seen from outside."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import TAR, clean_env, make_archive

NOT_RECOVERABLE = "tar: Error is not recoverable: exiting now\n"


def listing(tar, names, *options, env=None):
    """List an archive holding the given member names; return stdout."""
    make_archive("a.tar", [(n, "x", {}) for n in names])
    r = tar.ok(*options, "-tf", "a.tar", env=env)
    return r.stdout


# (member name, its line in the default "escape" listing, C locale)
DEFAULT_CASES = [
    ("plain.txt", "plain.txt"),
    ("a\nb\tc", "a\\nb\\tc"),
    ("back\\slash", "back\\\\slash"),
    ("dq\"and'sq", "dq\"and'sq"),
    ("esc\x1bape", "esc\\033ape"),
    ("caf\u00e9", "caf\\303\\251"),
    ("a:b", "a:b"),
    ("sp ace", "sp ace"),
    ("bell\a", "bell\\a"),
    ("del\x7f", "del\\177"),
]


@pytest.mark.parametrize("name,shown", DEFAULT_CASES)
def test_default_listing_escapes(tar, name, shown):
    assert listing(tar, [name]) == shown + "\n"


def test_multibyte_names_print_whole_in_a_utf8_locale(tar):
    out = listing(tar, ["caf\u00e9", "bad\udcffbyte"], env={"LC_ALL": "C.UTF-8"})
    # A valid character is printable; an invalid byte is still escaped.
    assert out == "caf\u00e9\nbad\\377byte\n"


# (style, member name, shown)
STYLE_CASES = [
    ("shell", "plain", "plain"),
    ("shell", "a b", "'a b'"),
    ("shell", "it's", "'it'\\''s'"),
    ("shell", "#x", "'#x'"),
    ("shell", "x#", "x#"),
    ("shell-always", "plain", "'plain'"),
    ("shell-always", "it's", "'it'\\''s'"),
    ("c", "plain", '"plain"'),
    ("c", 'a"b', '"a\\"b"'),
    ("c", "a\nb", '"a\\nb"'),
    ("c-maybe", "plain", "plain"),
    ("c-maybe", "back\\slash", "back\\slash"),
    ("c-maybe", 'a"b', '"a\\"b"'),
    ("c-maybe", "a\\b\n", '"a\\\\b\\n"'),
    ("escape", "a\nb", "a\\nb"),
    ("locale", "plain", "`plain'"),
    ("locale", "it's", "`it\\'s'"),
    ("clocale", 'a"b', '"a\\"b"'),
    ("literal", "a\nb\\c", "a\nb\\c"),
]


@pytest.mark.parametrize("style,name,shown", STYLE_CASES)
def test_quoting_styles_in_listings(tar, style, name, shown):
    assert listing(tar, [name], f"--quoting-style={style}") == shown + "\n"


@pytest.mark.parametrize("options,name,shown", [
    (["--quote-chars= "], "a b", "a\\ b"),
    (["--quote-chars=ab"], "abc", "\\a\\bc"),
    (["--quote-chars="], "a b", "a b"),
    (["--quote-chars=x", "--no-quote-chars=x"], "x y", "x y"),
    # Literal names are printed byte for byte whatever the set says.
    (["--quoting-style=literal", "--quote-chars=a"], "a\nb", "a\nb"),
    # The set also forces the quotes of "shell".
    (["--quoting-style=shell", "--quote-chars=x"], "x", "'x'"),
])
def test_quote_chars(tar, options, name, shown):
    assert listing(tar, [name], *options) == shown + "\n"


def test_no_quote_chars_cannot_unescape_the_diagnostic_colon(tar):
    make_archive("a.tar", [("present", "x", {})])
    r = tar("--no-quote-chars=:", "-tf", "a.tar", "miss:ing")
    assert r.returncode == 2
    assert "tar: miss\\:ing: Not found in archive\n" in r.stderr


@pytest.mark.parametrize("style", ["esc", "bogus", "Shell", ""])
def test_unknown_quoting_style_is_fatal(tar, style):
    make_archive("a.tar", [("present", "x", {})])
    r = tar(f"--quoting-style={style}", "-tf", "a.tar")
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == (
        f"tar: Unknown quoting style `{style}'. Try `tar --quoting-style=help' "
        "to get a list.\n" + NOT_RECOVERABLE)


def test_diagnostics_escape_the_colon_but_listings_do_not(tar):
    make_archive("a.tar", [("a:b", "x", {})])
    assert tar.ok("-tf", "a.tar").stdout == "a:b\n"
    r = tar("-cf", "b.tar", "no:such")
    assert r.returncode == 2
    assert r.stderr.startswith(
        "tar: no\\:such: Cannot stat: No such file or directory\n")


def run_unprivileged(args, cwd):
    """Run our tar as an ordinary user: root would read unreadable files."""
    kw = {}
    if os.geteuid() == 0:
        kw = dict(user=65534, group=65534, extra_groups=[])
    proc = subprocess.run(["tar", *args], executable=TAR, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=clean_env(), timeout=60, **kw)
    return proc.returncode, proc.stderr.decode("utf-8", "surrogateescape")


def test_unreadable_file_is_an_error_or_with_ignore_failed_read_a_warning():
    work = tempfile.mkdtemp()
    try:
        os.chmod(work, 0o777)
        secret = os.path.join(work, "secret")
        with open(secret, "w") as f:
            f.write("x")
        os.chmod(secret, 0)
        rc, err = run_unprivileged(["-cf", "b.tar", "secret"], work)
        assert rc == 2
        assert err == ("tar: secret: Cannot open: Permission denied\n"
                       "tar: Exiting with failure status due to previous errors\n")
        rc, err = run_unprivileged(
            ["--ignore-failed-read", "-cf", "c.tar", "secret"], work)
        assert rc == 0, err
        assert err == "tar: secret: Warning: Cannot open: Permission denied\n"
    finally:
        shutil.rmtree(work)


VALID_WARNINGS = (
    "Valid arguments are:\n"
    "  - `all'\n  - `alone-zero-block'\n  - `bad-dumpdir'\n  - `cachedir'\n"
    "  - `contiguous-cast'\n  - `file-changed'\n  - `file-ignored'\n"
    "  - `file-removed'\n  - `file-shrank'\n  - `file-unchanged'\n"
    "  - `filename-with-nuls'\n  - `ignore-archive'\n  - `ignore-newer'\n"
    "  - `new-directory'\n  - `rename-directory'\n  - `symlink-cast'\n"
    "  - `timestamp'\n  - `unknown-cast'\n  - `unknown-keyword'\n  - `xdev'\n")


@pytest.mark.parametrize("word,first", [
    ("bogus", "tar: invalid argument `bogus' for `--warning'\n"),
    ("no-bogus", "tar: invalid argument `bogus' for `--warning'\n"),
    ("file", "tar: ambiguous argument `file' for `--warning'\n"),
])
def test_bad_warning_keyword_lists_the_valid_ones(tar, word, first):
    make_archive("a.tar", [("present", "x", {})])
    r = tar(f"--warning={word}", "-tf", "a.tar")
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(first + VALID_WARNINGS)


# A member name that would colour the terminal and forge a line if printed raw.
HOSTILE = "bad\x1b[31mRED\nname"
HOSTILE_SHOWN = "bad\\033[31mRED\\nname"


def sparse_member(name):
    """An old-format sparse member whose region lies past its real size."""
    from conftest import raw_header
    head = raw_header(name, b"S", 512, extra=[(386, b"%011o\0" % 1000),
                                              (398, b"%011o\0" % 512),
                                              (483, b"%011o\0" % 100)])
    return head + b"d" * 512 + b"\0" * 9216


def typed_member(typeflag):
    from conftest import raw_header
    return raw_header("odd", typeflag, 1) + b"x" * 512 + b"\0" * 9216


def pax_member(path, pax_headers):
    import tarfile
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tf:
        info = tarfile.TarInfo("f")
        info.pax_headers = pax_headers
        tf.addfile(info)


# (how the archive is made, the operation, the report that shows the name)
HOSTILE_CASES = [
    ("old", lambda: make_archive("a.tar", [(HOSTILE, "x", {"mtime": 0})]), "-xf",
     f"tar: {HOSTILE_SHOWN}: implausibly old time stamp "),
    ("future", lambda: make_archive("a.tar", [(HOSTILE, "x", {"mtime": 8_000_000_000})]),
     "-xf", f"tar: {HOSTILE_SHOWN}: time stamp "),
    ("prefix", lambda: make_archive("a.tar", [(HOSTILE + "/../f", "x", {})]), "-xf",
     f"tar: Removing leading `{HOSTILE_SHOWN}/../' from member names\n"),
    ("keyword", lambda: pax_member("a.tar", {HOSTILE: "v"}), "-tf",
     f"tar: Ignoring unknown extended header keyword `{HOSTILE_SHOWN}'\n"),
    ("value", lambda: pax_member("a.tar", {"uid": "1" + HOSTILE}), "-tf",
     f"tar: Malformed extended header: invalid uid=1{HOSTILE_SHOWN}\n"),
    ("sparse", lambda: open("a.tar", "wb").write(sparse_member(HOSTILE)), "-xf",
     f"tar: {HOSTILE_SHOWN}: invalid sparse archive member\n"),
    ("type", lambda: open("a.tar", "wb").write(typed_member(b"\x1b")), "-xf",
     "tar: odd: Unknown file type `\\033', extracted as normal file\n"),
]


@pytest.mark.parametrize("make,operation,report", [c[1:] for c in HOSTILE_CASES],
                         ids=[c[0] for c in HOSTILE_CASES])
def test_hostile_names_and_values_are_escaped_in_reports(tar, make, operation, report):
    make()
    os.mkdir("out")
    r = tar(operation, "a.tar", "-C", "out")
    assert report in r.stderr, r
    assert "\x1b" not in r.stderr
    assert all(line.startswith("tar: ") for line in r.stderr.splitlines()), r


def test_name_in_a_short_write_report_is_escaped(tar):
    # A file size limit makes the extraction's write fall short.
    import resource
    import signal
    make_archive("a.tar", [(HOSTILE, "x" * 100_000, {})])

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, 50_000))

    proc = subprocess.run(["tar", "-xf", "a.tar"], executable=TAR, cwd=tar.cwd,
                          capture_output=True, env=clean_env(), preexec_fn=limit, timeout=60)
    err = proc.stderr.decode("utf-8", "surrogateescape")
    assert proc.returncode == 2, err
    assert err.startswith(f"tar: {HOSTILE_SHOWN}: "), err
    assert "\x1b" not in err


def test_echoed_values_are_cut_short(tar):
    value = "7" * 4_000_000 + "x"
    pax_member("a.tar", {"uid": value, "mtime": value, "ZYN.sparse.map": value})
    r = tar("-tf", "a.tar")
    assert r.returncode == 2
    assert "tar: Malformed extended header: invalid uid=7777" in r.stderr
    assert "tar: Malformed extended header: invalid mtime=7777" in r.stderr
    assert len(r.stderr) < 4000, len(r.stderr)
    # More map pairs than announced: the map is echoed, cut.
    pax_member("b.tar", {"ZYN.sparse.numblocks": "1",
                         "ZYN.sparse.map": "1,2," * 1_000_000 + "1,2"})
    r = tar("-tf", "b.tar")
    assert r.returncode == 2
    assert "tar: Malformed extended header: excess ZYN.sparse.map=1,2,1,2," in r.stderr, r
    assert len(r.stderr) < 4000, len(r.stderr)


def test_hostile_owner_names_are_escaped_in_the_long_listing(tar):
    make_archive("a.tar", [("f", "x", {"uname": HOSTILE, "gname": "g\x07"})])
    r = tar.ok("-tvf", "a.tar")
    assert f" {HOSTILE_SHOWN}/g\\a " in r.stdout, r
    assert "\x1b" not in r.stdout and "\x07" not in r.stdout
    assert r.stdout.count("\n") == 1
    make_archive("b.tar", [("f", "x", {"uname": "root", "gname": "wheel"})])
    assert " root/wheel " in tar.ok("-tvf", "b.tar").stdout
