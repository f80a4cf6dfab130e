"""Selecting members by the names given: literal names and directories,
pattern options as current at each name, occurrences, the starting file,
preserved order, names never found, -C, and the names shown after
sanitising and component stripping."""
import tarfile
import time

import pytest

from conftest import make_archive
from test_list import archive, corrupt, header, member, write

MEMBERS = ["dir/", "dir/ab", "dir/sub/", "dir/sub/c", "f", "F.txt", "x/f", "star*"]


@pytest.fixture
def arc(tmp_path):
    entries = []
    for name in MEMBERS:
        if name.endswith("/"):
            entries.append((name, None, {"type": b"5"}))
        else:
            entries.append((name, "data", {}))
    return make_archive(tmp_path / "a.tar", entries)


SELECTION_CASES = [
    # options and names, members listed, names reported as not found
    (["dir"], ["dir/", "dir/ab", "dir/sub/", "dir/sub/c"], []),
    (["dir/"], ["dir/", "dir/ab", "dir/sub/", "dir/sub/c"], []),
    (["dir/sub"], ["dir/sub/", "dir/sub/c"], []),
    (["--no-recursion", "dir"], ["dir/"], []),
    (["f"], ["f"], []),
    (["--no-anchored", "f"], ["f", "x/f"], []),
    (["--no-anchored", "c"], ["dir/sub/c"], []),
    (["--wildcards", "*.txt"], ["F.txt"], []),
    # With the leading-directory rule d*b also matches dir/sub and so
    # everything below it.
    (["--wildcards", "d*b"], ["dir/ab", "dir/sub/", "dir/sub/c"], []),
    (["--wildcards", "--no-wildcards-match-slash", "d*b", "f"], ["f"], ["d*b"]),
    (["--wildcards", "dir/*"], ["dir/ab", "dir/sub/", "dir/sub/c"], []),
    (["--ignore-case", "f.TXT"], ["F.txt"], []),
    (["--ignore-case", "DIR"], ["dir/", "dir/ab", "dir/sub/", "dir/sub/c"], []),
    (["--no-wildcards", "star*"], ["star*"], []),
    # Flags apply from their place on: the first name is a pattern, the
    # second a literal.
    (["--wildcards", "F*", "--no-wildcards", "s*"], ["F.txt"], ["s*"]),
    (["--wildcards", "--no-anchored", "f", "--anchored", "ab"], ["f", "x/f"], ["ab"]),
    (["-K", "F.txt"], ["F.txt", "x/f", "star*"], []),
]


@pytest.mark.parametrize("args,listed,missing", SELECTION_CASES,
                         ids=[" ".join(c[0]) for c in SELECTION_CASES])
def test_selection(tar, arc, args, listed, missing):
    r = tar("-tf", arc, *args)
    assert r.stdout.splitlines() == listed
    reported = [l for l in r.stderr.splitlines() if l.endswith(": Not found in archive")]
    assert reported == ["tar: %s: Not found in archive" % n for n in missing]
    assert r.returncode == (2 if missing else 0), r


def test_names_not_found(tar, arc):
    r = tar("-tf", arc, "f", "nothere", "dir/none")
    assert r.returncode == 2
    assert r.stdout == "f\n"
    assert r.stderr == ("tar: nothere: Not found in archive\n"
                        "tar: dir/none: Not found in archive\n"
                        "tar: Exiting with failure status due to previous errors\n")


def test_pattern_characters_without_wildcards_warn(tar, arc):
    r = tar("-tf", arc, "F*")
    assert r.returncode == 2
    assert r.stderr.splitlines()[:3] == [
        "tar: Pattern matching characters used in file names",
        "tar: Use --wildcards to enable pattern matching, or --no-wildcards to "
        "suppress this warning",
        "tar: F*: Not found in archive"]
    quiet = tar("-tf", arc, "--no-wildcards", "F*")
    assert "Pattern matching" not in quiet.stderr
    # An escaped star is no pattern character.
    assert "Pattern matching" not in tar("-tf", arc, "F\\*").stderr


def test_escapes_in_names_are_undone(tar, tmp_path):
    a = make_archive(tmp_path / "a.tar", [("a\nb", "x", {}), ("t\tab", "y", {})])
    assert tar.ok("-tf", a, "a\\nb").stdout == "a\\nb\n"
    assert tar.ok("-tf", a, "t\\011ab").stdout == "t\\tab\n"
    r = tar("-tf", a, "--no-unquote", "a\\nb")
    assert r.returncode == 2
    assert r.stdout == ""


EDGE_SELECTION_CASES = [
    # members, options and names, members listed
    (["dir/a", "dirx/b"], ["--no-anchored", "dir"], ["dir/a"]),
    (["dir/", "dir/f", "dir/g"], ["--ignore-case", "--no-recursion", "DIR/F"], ["dir/f"]),
    (["f", "f", "g"], ["--occurrence=1", "f", "g"], ["f", "g"]),
]


@pytest.mark.parametrize("members,args,listed", EDGE_SELECTION_CASES,
                         ids=[" ".join(c[1]) for c in EDGE_SELECTION_CASES])
def test_selection_edges(tar, tmp_path, members, args, listed):
    a = write(tmp_path / "e.tar", archive(
        *[member(m, typeflag=b"5" if m.endswith("/") else b"0") for m in members]))
    r = tar.ok("-tf", a, *args)
    assert r.stdout.splitlines() == listed


def occurrence_archive(tmp_path, trailer):
    return write(tmp_path / "o.tar", archive(
        member("f", b"1"), member("g"), member("f", b"22"), member("f", b"333"),
        trailer))


def test_occurrence_selects_only_the_nth_and_stops(tar, tmp_path):
    # Reading stops once the second f is found: the damaged block after the
    # members is never reached.
    a = occurrence_archive(tmp_path, corrupt(header("bad")))
    r = tar.ok("-tvf", a, "--occurrence=2", "f")
    assert len(r.stdout.splitlines()) == 1
    assert " 2 2001-09-09 01:46 f" in r.stdout
    assert r.stderr == ""


def test_occurrence_not_reached(tar, tmp_path):
    a = occurrence_archive(tmp_path, b"")
    r = tar("-tf", a, "--occurrence=5", "f", "g")
    assert r.returncode == 2
    assert r.stdout == ""
    assert "tar: f: Required occurrence not found in archive\n" in r.stderr
    assert "tar: g: Required occurrence not found in archive\n" in r.stderr


def test_directory_counts_as_one_occurrence(tar, arc):
    r = tar.ok("-tf", arc, "--occurrence=1", "dir")
    assert r.stdout.splitlines() == ["dir/", "dir/ab", "dir/sub/", "dir/sub/c"]


def test_preserve_order(tar, arc):
    assert tar.ok("-tf", arc, "-s", "dir/ab", "f").stdout == "dir/ab\nf\n"
    r = tar("-tf", arc, "--preserve-order", "f", "dir/ab")
    assert r.returncode == 2
    assert r.stdout == "f\n"
    assert "tar: dir/ab: Not found in archive\n" in r.stderr


def test_missing_directory_of_minus_C_is_fatal(tar, arc):
    r = tar("-tf", arc, "-C", "missing")
    assert r.returncode == 2
    assert "missing" in r.stderr
    assert "Error is not recoverable" in r.stderr


def test_minus_C_without_names_lists_everything(tar, arc, tmp_path):
    (tmp_path / "sub").mkdir()
    r = tar.ok("-tf", arc.resolve(), "-C", "sub")
    assert r.stdout.splitlines() == MEMBERS


# ---- Sanitising and stripping as shown by the listing ---------------------------


SANITISE_CASES = [
    # stored name, options, name shown with --show-transformed-names, warning
    ("/etc/passwd", [], "etc/passwd", "tar: Removing leading `/' from member names\n"),
    ("//x", [], "x", "tar: Removing leading `//' from member names\n"),
    ("a/../b", [], "b", "tar: Removing leading `a/../' from member names\n"),
    ("../../x", [], "x", "tar: Removing leading `../../' from member names\n"),
    ("a..b/c", [], "a..b/c", ""),
    ("/etc/passwd", ["-P"], "/etc/passwd", ""),
    ("a/b/c", ["--strip-components=1"], "b/c", ""),
    ("a/b/c", ["--strip-components=2"], "c", ""),
    ("a//b", ["--strip-components=1"], "b", ""),
    ("a/b", ["--strip-components=2"], "", ""),
    ("/x/y/z", ["--strip-components=2"], "z", "tar: Removing leading `/' from member names\n"),
]


@pytest.mark.parametrize("stored,opts,shown,warning", SANITISE_CASES,
                         ids=["%s %s" % (c[0], " ".join(c[1])) for c in SANITISE_CASES])
def test_sanitised_names(tar, tmp_path, stored, opts, shown, warning):
    a = write(tmp_path / "a.tar", archive(member(stored)))
    plain = tar.ok("-tf", a, *opts)
    assert plain.stdout == stored + "\n"
    assert plain.stderr == warning
    transformed = tar.ok("-tf", a, "--show-transformed-names", *opts)
    assert transformed.stdout == shown + "\n"


def test_prefix_reported_once_per_run(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(member("/a"), member("/b"), member("//c")))
    r = tar.ok("-tf", a)
    assert r.stderr == ("tar: Removing leading `/' from member names\n"
                        "tar: Removing leading `//' from member names\n")


def test_hard_link_target_sanitised_symlink_target_kept(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        header("h", typeflag=b"1", linkname=b"../x"),
        header("s", typeflag=b"2", linkname=b"../x")))
    r = tar.ok("-tvf", a, "--show-transformed-names")
    lines = r.stdout.splitlines()
    assert lines[0].endswith(" h link to x")
    assert lines[1].endswith(" s -> ../x")
    assert r.stderr == "tar: Removing leading `../' from hard link targets\n"


def test_selection_uses_the_name_before_sanitising(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(member("/abs/f"), member("abs/g")))
    assert tar.ok("-tf", a, "/abs/f").stdout == "/abs/f\n"
    r = tar("-tf", a, "abs/f")
    assert r.returncode == 2


def test_pax_path_record_names_the_member(tar, tmp_path):
    # The ustar name field holds only a stand-in; selection, exclusion and
    # the not-found report all go by the name of the path record.
    long_name = "top/" + "n" * 150
    path = tmp_path / "p.tar"
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tf:
        tf.addfile(tarfile.TarInfo(long_name))
        tf.addfile(tarfile.TarInfo("other"))
    assert tar.ok("-tf", path, long_name).stdout == long_name + "\n"
    assert tar.ok("-tf", path, "--exclude", "n*").stdout == "other\n"
    truncated = long_name[:100]
    r = tar("-tf", path, truncated)
    assert r.returncode == 2
    assert r.stdout == ""
    assert "tar: %s: Not found in archive\n" % truncated in r.stderr


# ---- Exclusion -------------------------------------------------------------------

EXCLUDE_MEMBERS = ["b", "a/b", "a/b/c", "a/bc", "x.o", "dir/y.o", "*.o", "dir/ab",
                   "readme", "notes~", "#draft#", ".#lock", "src/.git", "src/.git/config",
                   "src/main.c"]

EXCLUDE_CASES = [
    (["--exclude=b"], ["b", "a/b", "a/b/c"]),
    (["--anchored", "--exclude=b"], ["b"]),
    (["--no-recursion", "--exclude=b"], ["b", "a/b"]),
    (["--exclude=*.o"], ["x.o", "dir/y.o", "*.o"]),
    (["--no-wildcards", "--exclude=*.o"], ["*.o"]),
    (["--exclude=a*"], ["a/b", "a/b/c", "a/bc", "dir/ab"]),
    (["--exclude=d*b"], ["dir/ab"]),
    (["--no-wildcards-match-slash", "--exclude=d*b"], []),
    (["--ignore-case", "--exclude=README"], ["readme"]),
    (["--exclude=README"], []),
    (["--exclude-backups"], ["notes~", "#draft#", ".#lock"]),
    # The built-in names carry no leading-directory rule: creation skips
    # the directory and so never meets its contents, but a listing does.
    (["--exclude-vcs"], ["src/.git"]),
    (["--exclude=src/.git"], ["src/.git", "src/.git/config"]),
    (["--exclude=main.c", "--exclude=x.o", "--exclude=*~"], ["x.o", "notes~", "src/main.c"]),
]


@pytest.mark.parametrize("opts,excluded", EXCLUDE_CASES,
                         ids=[" ".join(c[0]) for c in EXCLUDE_CASES])
def test_exclusion(tar, tmp_path, opts, excluded):
    a = make_archive(tmp_path / "e.tar", [(n, "", {}) for n in EXCLUDE_MEMBERS])
    r = tar.ok("-tf", a, *opts)
    assert r.stdout.splitlines() == [n for n in EXCLUDE_MEMBERS if n not in excluded]


def test_exclude_from_file(tar, tmp_path):
    a = make_archive(tmp_path / "e.tar", [(n, "", {}) for n in ["foo", " bar", "bar", "baz"]])
    (tmp_path / "ex").write_text("foo  \n\n bar\n")
    assert tar.ok("-tf", a, "-X", tmp_path / "ex").stdout == "bar\nbaz\n"


def test_many_literal_exclusions_are_fast(tar, tmp_path):
    names = ["f%05d" % i for i in range(20000)]
    a = make_archive(tmp_path / "e.tar", [(n, "", {}) for n in names])
    (tmp_path / "ex").write_text("\n".join(names[1:]) + "\n")
    r = tar.ok("-tf", a, "-X", tmp_path / "ex", timeout=20)
    assert r.stdout == "f00000\n"


# A name of a quarter of a million components: matching that retried a
# pattern on the rest of the name after every '/' took minutes for each of
# these; a listing now takes milliseconds. Nothing here is excluded, so
# every start of the name had to be considered.
DEEP = "a/" * 250_000 + "a"
DEEP_CASES = [
    ["--exclude=*/.git"],
    ["--exclude=*/b*"],
    ["--exclude=a*/b"],
    ["--exclude=*.o"],
    ["--exclude=a/b"],
    ["--exclude=?/b"],
    ["--exclude=[ab]*/b"],
    ["--exclude=[[:alpha:]]*/b"],
    ["--exclude=[]a]*/b"],
    ["--exclude=.git"],
    ["--exclude-vcs"],
    ["--ignore-case", "--exclude=B"],
    ["--ignore-case", "--exclude=a*/B"],
    ["--no-wildcards-match-slash", "--exclude=a*/b"],
    ["--no-wildcards-match-slash", "--exclude=*.o"],
    ["--no-recursion", "--exclude=*/.git"],
    ["--no-recursion", "--exclude=a/b"],
    ["--no-wildcards", "--exclude=a/b"],
    ["--no-anchored", "--ignore-case", "A/B", "x"],
    ["--no-anchored", "--wildcards", "a*/b", "x"],
    ["--no-anchored", "--wildcards", "--no-wildcards-match-slash", "*/b", "x"],
    # Brackets before the first '*' whose reading takes care: equivalence
    # classes, collating symbols, a '[' never closed (it stands for
    # itself), character classes in odd places.
    ["--exclude=[[=a=]]*/x"],
    ["--exclude=[[.a.]]*/x"],
    ["--exclude=[a*/b"],
    ["--exclude=[[:alpha:]*/b"],
    ["--exclude=[a-[:alpha:]]*/b"],
    ["--exclude=[[:ALPHA:]]*/b"],
    ["--exclude=[[=a=][.b.]]?*/x"],
    ["--ignore-case", "--exclude=[[=A=]]*/x"],
    ["--ignore-case", "--exclude=[A*/B"],
    ["--no-recursion", "--exclude=[a*/b"],
    ["--no-wildcards-match-slash", "--exclude=[[=a=]]*/x"],
    ["--anchored", "--exclude=[[=a=]]*/x"],
    ["--no-anchored", "--wildcards", "[[=a=]]*/b", "x"],
    ["--no-anchored", "--wildcards", "--ignore-case", "[A*/b", "x"],
    ["--no-anchored", "--wildcards", "--no-recursion", "[[.a.]]*/b", "x"],
]


@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
@pytest.mark.parametrize("options", DEEP_CASES, ids=[" ".join(c) for c in DEEP_CASES])
def test_matching_a_name_of_many_components_is_fast(tar, tmp_path, options, locale):
    with tarfile.open(tmp_path / "deep.tar", "w", format=tarfile.GNU_FORMAT) as tf:
        tf.addfile(tarfile.TarInfo(DEEP))
        tf.addfile(tarfile.TarInfo("x"))
    r = tar("-tf", tmp_path / "deep.tar", *options, env={"LC_ALL": locale}, timeout=30)
    if options[0] == "--no-anchored":
        # Member names given: only x is found.
        assert r.returncode == 2, r
        assert r.stdout == "x\n"
        assert r.stderr.startswith("tar: ")
    else:
        assert r.returncode == 0, r
        assert r.stdout == DEEP + "\n" + "x\n"


def test_transform_applies_before_sanitising_by_kind(tar, tmp_path):
    a = write(tmp_path / "a.tar", archive(
        member("dir/f"), header("dir/h", typeflag=b"1", linkname=b"dir/f"),
        header("dir/s", typeflag=b"2", linkname=b"dir/f")))
    r = tar.ok("-tvf", a, "--show-transformed-names", "--transform", "s,^dir,/new,")
    lines = r.stdout.splitlines()
    # Member names and hard link targets are transformed, then lose the
    # leading slash the expression gave them; the symbolic link target is
    # transformed only.
    assert lines[0].endswith(" new/f")
    assert lines[1].endswith(" new/h link to new/f")
    assert lines[2].endswith(" new/s -> /new/f")
    assert r.stderr == ("tar: Removing leading `/' from member names\n"
                        "tar: Removing leading `/' from hard link targets\n")
    # Without --show-transformed-names the stored names are shown.
    assert tar.ok("-tf", a, "--transform", "s,^dir,/new,").stdout == "dir/f\ndir/h\ndir/s\n"
    kept = tar.ok("-tvf", a, "--show-transformed-names", "--transform", "s,^dir,x,S")
    assert kept.stdout.splitlines()[2].endswith(" x/s -> dir/f")


def test_many_names_against_many_members_are_fast(tar, tmp_path):
    names = ["d%03d/f%04d" % (i // 100, i) for i in range(40000)]
    a = make_archive(tmp_path / "m.tar", [(n, "", {}) for n in names])
    wanted = names[::2] + ["d000"]      # also a directory selecting its contents
    (tmp_path / "list").write_text("\n".join(wanted) + "\n")
    start = time.monotonic()
    r = tar.ok("-tf", a, "-T", tmp_path / "list", timeout=60)
    elapsed = time.monotonic() - start
    assert r.stdout.splitlines() == [n for i, n in enumerate(names)
                                     if i % 2 == 0 or n.startswith("d000/")]
    assert elapsed < 5, elapsed


@pytest.mark.parametrize("expr,message", [
    ("y/a/b/", "Invalid transform expression"),
    ("s/a/b/q", "Unknown flag in transform expression: q"),
    ("s/\\(a\\)/\\2/", "Invalid transform replacement: back reference out of range"),
])
def test_bad_transform_ends_before_the_archive_is_touched(tar, tmp_path, expr, message):
    (tmp_path / "f").write_text("x")
    r = tar("-cf", "new.tar", "--transform", expr, "f")
    assert r.returncode == 2
    assert r.stderr.startswith("tar: %s\n" % message)
    assert not (tmp_path / "new.tar").exists()


def test_relative_minus_C_directories_accumulate(tar, tmp_path):
    a = make_archive(tmp_path / "a.tar", [("f", "data", {}), ("g", "more", {})])
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "c").mkdir()
    tar.ok("-xf", a, "-C", "a", "-C", "b")
    assert (tmp_path / "a" / "b" / "f").read_text() == "data"
    # Each name is extracted in the directory given before it; "." adds none.
    tar.ok("-xf", a, "-C", "c", "f", "-C", ".", "-C", "/" + str(tmp_path).lstrip("/"), "g")
    assert (tmp_path / "c" / "f").read_text() == "data"
    assert (tmp_path / "g").read_text() == "more"
    assert not (tmp_path / "c" / "g").exists()
