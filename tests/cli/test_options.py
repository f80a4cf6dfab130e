"""Command-line decoding: the option table, TAR_OPTIONS, traditional
letters, -T lists, number and date arguments, and the consistency checks."""
import os
import re
import tarfile
from pathlib import Path

import pytest

from conftest import make_archive, require_tool

TRY = "Try `tar --help' or `tar --usage' for more information."
FATAL = "tar: Error is not recoverable: exiting now"


@pytest.fixture
def arch(tmp_path):
    """A small archive with members a, b, c, "a b", -C and dir/x."""
    return make_archive(tmp_path / "a.tar",
                        [(n, "x", {}) for n in ["a", "b", "c", "a b", "-C", "dir/x"]])


def names(result):
    return result.stdout.splitlines()


# ---------------------------------------------------------------------------
# Consistency checks: (arguments, message, how the run ends).

LONG_LABEL = "L" * 100
CHECKS = [
    (["-c", "-S", "--format=ustar", "-f", "a.tar", "x"],
     "ZYN features wanted on incompatible archive format", "usage"),
    (["-c", "-M", "--format=v7", "-f", "a.tar", "x"],
     "ZYN features wanted on incompatible archive format", "usage"),
    (["-c", "-V", "lbl", "--old-archive", "-f", "a.tar", "x"],
     "ZYN features wanted on incompatible archive format", "usage"),
    (["-c", "-o", "-G", "-f", "a.tar", "x"],
     "ZYN features wanted on incompatible archive format", "usage"),
    (["-c", "-g", "snap", "--format=ustar", "-f", "a.tar", "x"],
     "ZYN features wanted on incompatible archive format", "usage"),
    (["-c", "-L", "100", "--format=ustar", "-f", "a.tar", "x"],
     "ZYN features wanted on incompatible archive format", "usage"),
    (["-c", "-F", "script", "--format=pax", "--format=ustar", "-f", "a.tar", "x"],
     "ZYN features wanted on incompatible archive format", "usage"),
    (["-c", "--sparse-version=1.0", "--format=v7", "-f", "a.tar", "x"],
     "ZYN features wanted on incompatible archive format", "usage"),
    (["-t", "--occurrence", "-f", "a.tar"],
     "--occurrence is meaningless without a file list", "usage"),
    (["-c", "--occurrence=2", "-f", "a.tar", "x"],
     "--occurrence cannot be used in the requested operation mode", "usage"),
    (["-c", "-f", "a.tar", "-f", "b.tar", "x"],
     "Multiple archive files require `-M' option", "usage"),
    (["-c", "-g", "snap", "-N", "2020-01-01", "-f", "a.tar", "x"],
     "Cannot combine --listed-incremental with --newer", "usage"),
    (["-c", "-V", LONG_LABEL, "-f", "a.tar", "x"],
     f"tar: {LONG_LABEL}: Volume label is too long (limit is 99 bytes)", "usage"),
    (["-c", "-M", "-V", "L" * 82, "-f", "a.tar", "x"],
     f"tar: {'L' * 82}: Volume label is too long (limit is 81 bytes)", "usage"),
    (["-c", "-W", "-M", "-f", "a.tar", "x"], "Cannot verify multi-volume archives", "usage"),
    (["-c", "-W", "-z", "-f", "a.tar", "x"], "Cannot verify compressed archives", "usage"),
    (["-c", "-M", "-j", "-f", "a.tar", "x"],
     "Cannot use multi-volume compressed archives", "usage"),
    (["-u", "-z", "-f", "a.tar", "x"], "Cannot update compressed archives", "usage"),
    (["-r", "-J", "-f", "a.tar", "x"], "Cannot update compressed archives", "usage"),
    (["--delete", "-Z", "-f", "a.tar", "x"], "Cannot update compressed archives", "usage"),
    (["-A", "-z", "-f", "a.tar", "b.tar"], "Cannot concatenate compressed archives", "usage"),
    (["-c", "--format=ustar", "--pax-option=delete=atime", "-f", "a.tar", "x"],
     "--pax-option can be used only on POSIX archives", "usage"),
    (["-c", "-L", "1", "-b", "20", "-f", "a.tar", "x"],
     "Volume length cannot be less than record size", "usage"),
    (["-x", "-s", "-g", "snap", "-f", "a.tar"],
     "--preserve-order is not compatible with --listed-incremental", "usage"),
    (["-r", "-f", "-", "x"], "Options `-Aru' are incompatible with `-f -'", "usage"),
    (["-u", "-f", "-", "x"], "Options `-Aru' are incompatible with `-f -'", "usage"),
    (["-c", "-f", "a.tar"], "Cowardly refusing to create an empty archive", "usage"),
    (["-t", "-x"], "You may not specify more than one `-Acdtrux' or `--test-label' option",
     "usage"),
    (["-H", "gnu", "-t"], "tar: gnu: Invalid archive format", "usage"),
    (["--format=pax2", "-t"], "tar: pax2: Invalid archive format", "usage"),
    (["-z", "-j", "-t"], "Conflicting compression options", "usage"),
    (["-I", "gzip", "--use-compress-program=xz", "-t"], "Conflicting compression options",
     "usage"),
    (["--to-command=cat", "--to-command=cat", "-x"], "Only one --to-command option allowed",
     "usage"),
    (["-N", "2020-01-01", "--newer-mtime=2021-01-01", "-t"], "More than one threshold date",
     "usage"),
    (["-t", "-f", "-", "-T", "-"], "Options `-T' and `-f' both want standard input", "usage"),
]


@pytest.mark.parametrize("args,message,ending", CHECKS, ids=[c[1][:40] + str(i)
                                                             for i, c in enumerate(CHECKS)])
def test_consistency_checks(tar, args, message, ending):
    r = tar(*args)
    assert r.returncode == 2, r
    lines = r.stderr.splitlines()
    assert any(message in line for line in lines), r
    if ending == "usage":
        assert lines[-1] == TRY, r
    # The run ended during decoding: no archive was created.
    assert not os.path.exists("a.tar")


def test_transform_checked_where_given(tar):
    # A bad expression is refused when its option is met, before the
    # checks that follow decoding and before a later bad option.
    r = tar("--transform=s/a", "-c")
    assert r.returncode == 2
    assert r.stderr == "tar: Invalid transform expression\n" + TRY + "\n"
    r = tar("--xform=s/a/b/q", "--format=bogus", "-t")
    assert r.stderr == "tar: Unknown flag in transform expression: q\n" + TRY + "\n"


def test_checks_come_in_order(tar):
    # Both the format check (first) and the empty-archive check (last) apply.
    r = tar("-c", "-S", "--format=v7", "-f", "a.tar")
    assert "ZYN features wanted on incompatible archive format" in r.stderr
    assert "Cowardly" not in r.stderr


@pytest.mark.parametrize("args", [
    ["-M", "-f", "a.tar", "-f", "b.tar", "-t"],
    ["--format=posix", "--pax-option=delete=atime", "-t", "-f", "a.tar"],
    ["--format=ustar", "--pax-option=delete=atime", "-t", "-f", "a.tar"],
    ["-x", "--get", "-f", "a.tar"],
    ["-d", "--compare", "-f", "a.tar"],
    ["-A", "--concatenate", "-f", "a.tar", "b.tar"],
    ["-z", "--gzip", "--gunzip", "--ungzip", "-t", "-f", "a.tar"],
])
def test_accepted_combinations(tar, arch, args):
    r = tar(*args)
    for refused in ("Multiple archive files", "can be used only on POSIX",
                    "You may not specify more than one", "Conflicting compression"):
        assert refused not in r.stderr, r


def test_level_without_listed_incremental_only_warns(tar, arch):
    r = tar("--level=0", "-tf", arch)
    assert r.returncode == 0, r
    assert r.stderr == "tar: --level is meaningless without --listed-incremental\n"
    assert names(r) == ["a", "b", "c", "a b", "-C", "dir/x"]


def test_label_short_limit_is_accepted(tar):
    # 99 bytes fit; the run gets past the checks (and no label error).
    r = tar("-c", "-V", "L" * 99, "-f", "a.tar", "nonexistent")
    assert "Volume label is too long" not in r.stderr


def test_create_with_empty_name_list_is_accepted(tar):
    open("empty.lst", "w").close()
    r = tar("-c", "-T", "empty.lst", "-f", "a.tar")
    assert "Cowardly" not in r.stderr, r


# ---------------------------------------------------------------------------
# The parser's own errors end with 64.

@pytest.mark.parametrize("args,message", [
    (["--bogus"], "unrecognized option '--bogus'"),
    (["-t", "-f"], "option requires an argument -- 'f'"),
    (["--file"], "option '--file' requires an argument"),
    (["--list=x"], "option '--list' doesn't allow an argument"),
    (["--no-s", "-t"], "is ambiguous"),
    (["-3", "-t"], "tar: Options `-[0-7][lmh]' not supported by *this* tar"),
    (["-0"], "tar: Options `-[0-7][lmh]' not supported by *this* tar"),
    (["-8"], "invalid option -- '8'"),
    (["-9"], "invalid option -- '9'"),
])
def test_parser_errors_exit_64(tar, args, message):
    r = tar(*args)
    assert r.returncode == 64, r
    assert message in r.stderr
    assert r.stderr.splitlines()[-1] == TRY


def test_unambiguous_abbreviation(tar, arch):
    r = tar("--list", "--verb", "--file=" + str(arch), "--blocking=20", "a")
    assert r.returncode == 0, r
    assert names(r)[0].endswith(" a") and names(r)[0].startswith("-")
    r = tar("--lis", "-f", arch)
    assert r.returncode == 64
    r = tar("--fil", arch, "-t")
    assert r.returncode == 64
    assert "option '--fil' is ambiguous" in r.stderr


# ---------------------------------------------------------------------------
# Help, usage, version, defaults.

DEFAULTS = ("--format=zyn -f- -b20 --quoting-style=escape "
            "--deck-command=/usr/local/libexec/deck --rsh-command=/usr/bin/rsh")
HEADINGS = ["Main operation mode:", "Operation modifiers:", "Overwrite control:",
            "Select output stream:", "Handling of file attributes:",
            "Device selection and switching:", "Device blocking:",
            "Archive format selection:", "FORMAT is one of the following:",
            "Compression options:", "Local file selection:", "File name transformations:",
            "File name matching options (affect both exclude and include patterns):",
            "Informative output:", "Compatibility options:", "Other options:"]


def test_help_layout(tar):
    r = tar("--help")
    assert r.returncode == 0
    out = r.stdout
    lines = out.splitlines()
    assert lines[0] == "Usage: tar [OPTION...] [FILE]..."
    assert "  tar -cf archive.tar foo bar  # Create archive.tar from files foo and bar." in lines
    # Groups in order.
    positions = [lines.index(" " + h) for h in HEADINGS]
    assert positions == sorted(positions)
    # Table order inside a group, not alphabetical.
    main = [l.split()[0] for l in lines[positions[0] + 1:positions[1]] if l.strip()]
    assert main[:3] == ["-t,", "-x,", "-c,"]
    # The parser's own options come after the last group.
    assert lines.index("  -?, --help                 give this help list") > positions[-1]
    assert "  none, off       never make backups" in lines
    assert "Mandatory or optional arguments to long options" in out
    # The end: quoting styles, then the defaults line.
    tail = out[out.index("Valid arguments for the --quoting-style option are:"):]
    assert tail == ("Valid arguments for the --quoting-style option are:\n\n"
                    "  literal\n  shell\n  shell-always\n  c\n  c-maybe\n  escape\n"
                    "  locale\n  clocale\n\n*This* tar defaults to:\n" + DEFAULTS + "\n")


@pytest.mark.parametrize("entry", [
    "-x, --extract, --get", "-d, --diff, --compare", "-A, --catenate, --concatenate",
    "-z, --gzip, --gunzip, --ungzip", "-Z, --compress, --uncompress",
    "-F, --info-script=NAME, --new-volume-script=NAME", "--old-archive, --portability",
    "--show-transformed-names, --show-stored-names", "--backup[=CONTROL]",
    "--occurrence[=NUMBER]",
])
def test_help_aliases(tar, entry):
    assert entry in tar("--help").stdout


@pytest.mark.parametrize("option,program", [
    ("-j, --bzip2", "bzip2"), ("-z, --gzip", "gzip"), ("-Z, --compress", "compress"),
    ("--lzip", "lzip"), ("--lzma", "lzma"), ("-J, --xz", "xz"), ("--lzop", "lzop"),
])
def test_help_compression_lines(tar, option, program):
    line = next(l for l in tar("--help").stdout.splitlines() if option in l)
    assert line.endswith("filter the archive through " + program)


def test_help_hides_hidden_options(tar):
    out = tar("--help").stdout
    for hidden in ("-0", "-7", "--HANG", "--program-name"):
        assert hidden not in out


def test_version(tar):
    r = tar("--version")
    assert r.returncode == 0
    assert r.stdout.splitlines()[0] == "tar (ZYN tar) 1.23"


def test_usage(tar):
    r = tar("--usage")
    assert r.returncode == 0
    assert r.stdout.startswith("Usage: tar [")
    assert "[--file=ARCHIVE]" in r.stdout
    # The format names are help text, not options.
    assert "[--  " not in r.stdout and "v7]" not in r.stdout


def test_quoting_style_help_lists_the_styles(tar):
    # The unknown-style message sends the user here.
    r = tar("--quoting-style=help")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("Valid arguments for the --quoting-style option are:\n\n"
                        "  literal\n  shell\n  shell-always\n  c\n  c-maybe\n  escape\n"
                        "  locale\n  clocale\n")


def test_show_defaults(tar):
    r = tar("--show-defaults")
    assert (r.returncode, r.stdout, r.stderr) == (0, DEFAULTS + "\n", "")


def test_usage_function_line(tar):
    r = tar("-c")
    assert r.stderr == "tar: Cowardly refusing to create an empty archive\n" + TRY + "\n"


# ---------------------------------------------------------------------------
# TAR_OPTIONS and the traditional first argument.

@pytest.mark.parametrize("value,archive_name", [
    (r"-f a\ b.tar", "a b.tar"),
    (r"-f a\\b.tar", "a\\b.tar"),
    ("  \t-f\n x.tar  ", "x.tar"),
    ("-fx.tar\\", "x.tar\\"),
])
def test_tar_options_words(tar, arch, value, archive_name):
    os.rename(arch, archive_name)
    r = tar("-t", env={"TAR_OPTIONS": value})
    assert r.returncode == 0, r
    assert names(r)[0] == "a"


def test_tar_options_escaped_blank_inside_word(tar, arch):
    r = tar("-tf", arch, env={"TAR_OPTIONS": r"-v --exclude=a\ b"})
    assert r.returncode == 0, r
    listed = [l.split()[-1] for l in names(r)]
    assert listed == ["a", "b", "c", "-C", "dir/x"]


def test_tar_options_come_before_arguments(tar, arch):
    # -v from TAR_OPTIONS applies, and the command line's -f still follows.
    r = tar("tf", arch, "b", env={"TAR_OPTIONS": "-v"})
    assert r.returncode == 0, r
    out = names(r)
    assert len(out) == 1 and out[0].endswith(" b") and out[0].startswith("-")


def test_tar_options_later_command_line_wins(tar, arch):
    r = tar("-t", "-f", arch, env={"TAR_OPTIONS": "-f nonexistent.tar"})
    assert "Multiple archive files require `-M' option" in r.stderr


@pytest.mark.parametrize("args,expected", [
    (["tf", "A", "b"], ["b"]),
    (["tvf", "A"], None),
    (["tbf", "20", "A", "c"], ["c"]),
    (["ft", "A", "a"], ["a"]),
])
def test_traditional_letters(tar, arch, args, expected):
    args = [str(arch) if a == "A" else a for a in args]
    r = tar(*args)
    assert r.returncode == 0, r
    if expected is None:
        assert all(l.startswith("-") for l in names(r)) and len(names(r)) == 6
    else:
        assert names(r) == expected


def test_traditional_letter_missing_argument(tar):
    r = tar("cf")
    assert r.returncode == 2
    assert r.stderr == "tar: Old option `f' requires an argument.\n" + TRY + "\n"


def test_traditional_unknown_letter_is_a_parser_error(tar, arch):
    r = tar("tqf", arch)
    assert r.returncode == 64
    assert "invalid option -- 'q'" in r.stderr


# ---------------------------------------------------------------------------
# -T name lists.

def test_files_from_skips_empty_lines(tar, arch):
    with open("l", "w") as f:
        f.write("a\n\n\nb\n")
    assert names(tar.ok("-tf", arch, "-T", "l")) == ["a", "b"]


def test_files_from_option_lines(tar, arch):
    # A newline list line starting with '-' is an option: "-C" takes "dir".
    os.mkdir("dir")
    with open("l", "w") as f:
        f.write("-C\ndir\nc\n")
    assert names(tar.ok("-tf", arch, "-T", "l")) == ["c"]


def test_files_from_null_list_names_are_names(tar, arch):
    with open("l", "wb") as f:
        f.write(b"-C\0a\0")
    assert names(tar.ok("--null", "-tf", arch, "-T", "l")) == ["a", "-C"]


def test_files_from_nul_in_newline_list(tar, tmp_path):
    a = make_archive(tmp_path / "n.tar", [("a\nb", "x", {}), ("c", "x", {}), ("d", "x", {})])
    with open("l", "wb") as f:
        f.write(b"a\nb\0c\0d")
    r = tar("-tf", a, "-T", "l")
    assert r.returncode == 0, r
    assert names(r) == ["a\\nb", "c", "d"]
    assert r.stderr == "tar: l: file name read contains nul character\n"


def test_files_from_nul_first_gives_no_empty_name(tar, tmp_path):
    # Nothing read before the NUL: no name of its own, only the ones after.
    a = make_archive(tmp_path / "n.tar", [("a", "x", {}), ("b", "x", {})])
    with open("l", "wb") as f:
        f.write(b"\0a\0")
    r = tar("-tf", a, "-T", "l")
    assert (r.returncode, names(r)) == (0, ["a"]), r


def test_files_from_nul_warning_can_be_silenced(tar, tmp_path):
    a = make_archive(tmp_path / "n.tar", [("a", "x", {}), ("b", "x", {})])
    with open("l", "wb") as f:
        f.write(b"a\0b")
    r = tar("--warning=no-filename-with-nuls", "-tf", a, "-T", "l")
    assert (r.returncode, r.stderr) == (0, "")
    assert names(r) == ["a", "b"]


def test_files_from_read_twice(tar, arch):
    with open("l", "w") as f:
        f.write("a\n")
    os.symlink("l", "l2")
    for second in ("l", "l2"):
        r = tar("-tf", arch, "-T", "l", "-T", second)
        assert r.returncode == 2
        assert f"tar: {second}: file list already read" in r.stderr
        assert r.stderr.endswith(FATAL + "\n")


def test_files_from_stdin(tar, arch):
    r = tar("-tf", arch, "-T", "-", input="c\nb\n")
    assert names(r) == ["b", "c"]


def test_files_from_missing_list(tar, arch):
    r = tar("-tf", arch, "-T", "nolist")
    assert r.returncode == 2
    assert "tar: nolist: Cannot stat: No such file or directory" in r.stderr


def test_files_from_large_list(tar, tmp_path):
    # A long list must not cost quadratic time in the argument vector.
    a = make_archive(tmp_path / "big.tar", [("n7", "x", {})])
    with open("l", "w") as f:
        for i in range(200000):
            f.write(f"n{i}\n")
    r = tar("--occurrence", "-tf", a, "-T", "l", "n7", timeout=120)
    assert "n7" in names(r)


# ---------------------------------------------------------------------------
# Number arguments.

@pytest.mark.parametrize("args,message,ending", [
    (["-b", "0"], "tar: 0: Invalid blocking factor", "usage"),
    (["-b", "x"], "tar: x: Invalid blocking factor", "usage"),
    (["-b", "2147483648"], "tar: 2147483648: Invalid blocking factor", "usage"),
    (["-b", "-1"], "tar: -1: Invalid blocking factor", "usage"),
    (["-b", "10k"], "tar: 10k: Invalid blocking factor", "usage"),
    (["-b", "99999999999999999999"], "tar: 99999999999999999999: Invalid blocking factor",
     "usage"),
    (["-L", "1x"], "tar: 1x: Invalid tape length", "usage"),
    (["--record-size=1000"], "tar: Record size must be a multiple of 512.", "usage"),
    (["--record-size=abc"], "tar: abc: Invalid record size", "usage"),
    (["--record-size=0"], "tar: 0: Invalid record size", "usage"),
    (["-L", "9223372036854775807"], "tar: 9223372036854775807: Invalid tape length", "usage"),
    (["--strip-components=x"], "tar: x: Invalid number of elements", "usage"),
    (["--occurrence=x"], "tar: x: Invalid number", "fatal"),
    (["--owner=abc123"], "tar: abc123: Invalid owner", "fatal"),
    (["--owner=4294967296"], "tar: 4294967296: Invalid owner", "fatal"),
    (["--group=no_such_group_zz"], "tar: no_such_group_zz: Invalid group", "fatal"),
    (["--level=1x"], "tar: Invalid incremental level value", "usage"),
    (["--level=-1"], "tar: Invalid incremental level value", "usage"),
    (["--sparse-version=1.x"], "tar: Invalid sparse version value", "usage"),
    (["--sparse-version=x"], "tar: Invalid sparse version value", "usage"),
    (["--sparse-version=1,0"], "tar: Invalid sparse version value", "usage"),
    (["--checkpoint=5x"], "tar: --checkpoint value is not an integer", "fatal"),
    (["--checkpoint=.5x"], "tar: --checkpoint value is not an integer", "fatal"),
    (["--atime-preserve=system"],
     "tar: --atime-preserve='system' is not supported on this platform", "fatal"),
    (["--mode=u+q"], "tar: Invalid mode given on option", "fatal"),
    (["--quoting-style=fancy"],
     "tar: Unknown quoting style `fancy'. Try `tar --quoting-style=help' to get a list.",
     "fatal"),
])
def test_number_and_value_errors(tar, args, message, ending):
    r = tar(*args, "-t")
    assert r.returncode == 2, r
    lines = r.stderr.splitlines()
    assert lines[0] == message
    assert lines[-1] == (TRY if ending == "usage" else FATAL)


@pytest.mark.parametrize("args", [
    ["-b", " 40"], ["--record-size=20480"], ["--owner=0"], ["--owner=root"],
    ["--group=0"], ["--strip-components=2"], ["--sparse-version=2"],
    ["--sparse-version=1.0"], ["--checkpoint"], ["--checkpoint=0x10"],
    ["--checkpoint=.010"], ["--atime-preserve"], ["--atime-preserve=rep"],
    ["--mode=u+rwx,go=rX"], ["--mode=0644"], ["--occurrence=3", "a"],
    ["--level=2"], ["-L", "100"],
])
def test_accepted_values(tar, arch, args):
    r = tar("-tf", arch, *args)
    assert "Invalid" not in r.stderr and "not an integer" not in r.stderr, r
    assert "not supported" not in r.stderr, r


@pytest.mark.parametrize("args,context,value", [
    (["--atime-preserve=bogus"], "--atime-preserve", "bogus"),
    (["--backup=bogus"], "--backup", "bogus"),
    (["--backup=n"], "--backup", "n"),
])
def test_bad_choice_lists_valid_arguments(tar, arch, args, context, value):
    r = tar("-tf", arch, *args)
    assert r.returncode == 2
    kind = "ambiguous" if value == "n" else "invalid"
    assert r.stderr.splitlines()[0] == f"tar: {kind} argument `{value}' for `{context}'"
    assert "Valid arguments are:" in r.stderr


def test_backup_names_list(tar, arch):
    r = tar("-tf", arch, "--backup=x")
    assert ("Valid arguments are:\n  - `none', `off'\n  - `simple', `never'\n"
            "  - `existing', `nil'\n  - `numbered', `t'\n") in r.stderr


def test_version_control_from_environment(tar, arch):
    r = tar("-tf", arch, "--backup", env={"VERSION_CONTROL": "sometimes"})
    assert r.returncode == 2
    assert "invalid argument `sometimes' for `$VERSION_CONTROL'" in r.stderr
    # --backup's own value wins over the environment.
    r = tar("-tf", arch, "--backup=t", env={"VERSION_CONTROL": "sometimes"})
    assert r.returncode == 0, r


# ---------------------------------------------------------------------------
# Dates.

def test_textual_date_report(tar, arch):
    r = tar("-v", "-N", "2020-01-01", "-tf", arch, "a")
    assert "tar: Option --after-date: Treating date `2020-01-01' as 2020-01-01 00:00:00\n" \
        in r.stderr


def test_textual_date_not_reported_when_exact(tar, arch):
    r = tar("-v", "--newer-mtime=2020-01-01 00:00:00", "-tf", arch, "a")
    assert "Treating date" not in r.stderr


def test_listing_counts_as_verbose_for_date_reports(tar, arch):
    r = tar("--mtime=2020-01-01 12:00", "-tf", arch, "a")
    assert r.stderr == ("tar: Option --mtime: Treating date `2020-01-01 12:00' as "
                        "2020-01-01 12:00:00\n")


def test_unknown_date_substituted(tar, arch):
    r = tar("--mtime=not a date", "-tf", arch, "a")
    assert r.returncode == 0, r
    assert r.stderr == ("tar: Substituting 1970-01-01 00:00 for unknown date format "
                        "`not a date'\n")


def test_newer_from_file(tar, arch):
    open("ref", "w").close()
    os.utime("ref", (1_500_000_000, 1_500_000_000))
    r = tar("-v", "--newer=./ref", "-tf", arch, "a")
    assert "Treating date" not in r.stderr and "Substituting" not in r.stderr
    # Without "./" the text is a date, and "ref" is not one.
    r = tar("--newer=ref", "-tf", arch, "a")
    assert "unknown date format `ref'" in r.stderr


def test_date_sample_file_missing(tar, arch):
    r = tar("--newer=./missing", "-tf", arch)
    assert r.returncode == 2
    lines = r.stderr.splitlines()
    assert lines[0] == "tar: ./missing: Cannot stat: No such file or directory"
    assert lines[1] == "tar: Date sample file not found"
    assert lines[-1] == TRY


def test_pax_option_date_expansion_is_reported(tar, arch):
    r = tar("-v", "--pax-option=mtime:={2020-01-02 03:04:05 UTC}", "-tf", arch, "a")
    assert ("Option --pax-option: Treating date `2020-01-02 03:04:05 UTC' as "
            "2020-01-02 03:04:05") in r.stderr


# ---------------------------------------------------------------------------
# Listing stream, verbosity, other settings.

def test_list_verbosity(tar, arch):
    assert names(tar.ok("-tf", arch, "a")) == ["a"]
    long = names(tar.ok("-tvf", arch, "a"))
    assert len(long) == 1 and long[0].startswith("-") and long[0].endswith(" a")
    assert names(tar.ok("--utc", "-tf", arch, "a")) == long


def test_index_file(tar, arch):
    r = tar.ok("--index-file=idx", "-tf", arch, "a", "b")
    assert r.stdout == ""
    assert open("idx").read() == "a\nb\n"


def test_index_file_unwritable(tar, arch):
    r = tar("--index-file=nodir/idx", "-tf", arch)
    assert r.returncode == 2
    assert "tar: nodir/idx: Cannot open: No such file or directory" in r.stderr


def test_to_stdout_lists_on_stderr(tar, arch):
    r = tar.ok("-O", "-tf", arch, "a")
    assert r.stdout == "" and r.stderr == "a\n"


def test_quoting_options(tar, arch):
    assert names(tar.ok("--quoting-style=shell", "-tf", arch, "a b")) == ["'a b'"]
    assert names(tar.ok("--quote-chars=b", "-tf", arch, "b")) == ["\\b"]
    assert names(tar.ok("--quote-chars=ab", "--no-quote-chars=b", "-tf", arch, "b")) == ["b"]


def test_preserve_is_deprecated(tar, arch):
    r = tar("--preserve", "-tf", arch, "a")
    assert r.stderr == ("tar: The --preserve option is deprecated, use --preserve-permissions "
                        "--preserve-order instead\n")


def test_o_means_v7_only_with_create(tar, arch):
    assert tar("-o", "-tf", arch, "a").returncode == 0
    r = tar("-o", "-c", "-S", "-f", "x.tar", "a")
    assert "ZYN features wanted on incompatible archive format" in r.stderr
    r = tar("--portability", "-c", "-S", "-f", "x.tar", "a")
    assert "ZYN features wanted on incompatible archive format" in r.stderr


def test_label_is_V_not_version(tar, arch):
    r = tar("-V", "x", "-tf", arch)
    assert "ZYN tar" not in r.stdout


def test_exclude_from_trims_line_ends(tar, tmp_path):
    a = make_archive(tmp_path / "e.tar", [(n, "x", {}) for n in ["foo", " bar", "bar", "foo  "]])
    with open("pats", "w") as f:
        f.write("foo  \n\n bar\r\n")
    assert names(tar.ok("-tf", a, "-X", "pats")) == ["bar", "foo  "]


def test_exclude_from_missing_file(tar, arch):
    r = tar("-X", "nofile", "-tf", arch)
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == "tar: nofile: No such file or directory"
    assert r.stderr.endswith(FATAL + "\n")


def test_bad_warning_keyword(tar, arch):
    assert tar("--warning=bogus", "-tf", arch).returncode == 2


def test_no_operation(tar):
    r = tar("-f", "a.tar")
    assert r.returncode == 2
    assert "You must specify one of the `-Acdtrux' or `--test-label'  options" in r.stderr


# ---------------------------------------------------------------------------
# Settings that creation picks up.

def test_pax_option_date_value_becomes_seconds(tar):
    open("f", "w").write("hi\n")
    tar.ok("--format=pax", "--pax-option=comment={2020-01-02 03:04:05 UTC},x=1",
           "-cf", "p.tar", "f")
    with tarfile.open("p.tar") as tf:
        headers = tf.getmember("f").pax_headers
    assert headers["comment"] == "1577934245"
    assert headers["x"] == "1"


@pytest.mark.parametrize("name,args,magic", [
    ("x.tar.gz", [], b"\x1f\x8b"),
    ("x.tbz2", [], b"BZh"),
    ("x.unknown", ["-j"], b"BZh"),   # no suffix match: the chosen program stays
])
def test_auto_compress_by_suffix(tar, name, args, magic):
    require = {b"\x1f\x8b": "gzip", b"BZh": "bzip2"}[magic]
    require_tool(require)
    open("f", "w").write("hi\n")
    tar.ok("-c", "-a", *args, "-f", name, "f")
    assert open(name, "rb").read(len(magic)) == magic


def test_auto_compress_ignores_stdout(tar):
    open("f", "w").write("hi\n")
    r = tar.ok("-c", "-a", "-f", "-", "f")
    assert r.stdout_bytes[:1] == b"f"


def test_files_from_directory_change_when_creating(tar):
    os.mkdir("dir")
    open("dir/inner", "w").write("x\n")
    with open("l", "w") as f:
        f.write("-C\ndir\ninner\n")
    tar.ok("-c", "-f", "a.tar", "-T", "l")
    with tarfile.open("a.tar") as tf:
        assert tf.getnames() == ["inner"]


def test_files_from_null_list_archives_dash_names(tar):
    open("-C", "w").write("x\n")
    open("b", "w").write("y\n")
    with open("l", "wb") as f:
        f.write(b"-C\0b\0")
    tar.ok("--null", "-c", "-f", "a.tar", "-T", "l")
    with tarfile.open("a.tar") as tf:
        assert tf.getnames() == ["-C", "b"]


def test_help_formats_speak_of_this_programs_formats(tar):
    out = tar("--help").stdout
    formats = out[out.index("FORMAT is one of the following:"):out.index("Compression options:")]
    names = re.findall(r"^ {4}(\S+) ", formats, re.M)
    assert names == ["v7", "oldzyn", "zyn", "ustar", "pax", "posix"]
    # No version numbers of other programs ("tar <= 1.12").
    assert not re.search(r"tar [<>=]*\s*\d|\d\.\d+\.x", formats), formats


# option, a keyword it must list
HELP_LISTS = [("--warning", "file-changed"), ("--checkpoint-action", "sleep=SECONDS"),
              ("--quoting-style", "c-maybe")]


@pytest.mark.parametrize("option,listed", HELP_LISTS)
def test_option_help_lists_the_keywords(tar, option, listed):
    r = tar(f"{option}=help")
    assert (r.returncode, r.stderr) == (0, "")
    lines = [line for line in r.stdout.splitlines()
             if line.strip() and not line.startswith(("Valid", "("))]
    words = [line.split()[0] for line in lines]
    assert listed in words
    # Every keyword listed is one the option takes (with an argument where
    # it names one).
    make_archive(Path("a.tar"), [("f", "x", {})])
    for word in words:
        arg = word.replace("=STRING", "=x").replace("=COMMAND", "=true").replace("=SECONDS", "=0")
        assert tar.ok(f"{option}={arg}", "-tf", "a.tar").stdout.strip("'\"`\n") == "f", word
