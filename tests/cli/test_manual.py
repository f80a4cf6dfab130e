"""Manual pages and installation: tar.1 and deck.8 are generated at build
time from --help and --version with help2man, render without a warning,
carry the hand-written sections, and are installed with both programs.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import TAR, clean_env, require_tool

BUILD = Path(os.environ.get("TAR_BUILD_DIR", TAR.parent))
ROOT = Path(__file__).resolve().parents[2]
PAGES = [("tar", "1"), ("deck", "8")]


def page_path(program, section):
    require_tool("help2man")  # without it the build makes no pages
    page = BUILD / f"{program}.{section}"
    if not page.exists():
        pytest.fail(f"{page} was not generated")
    return page


def render(page):
    """The page as text, and groff's warnings."""
    require_tool("groff")
    proc = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-P-cbou", os.fspath(page)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                          env=clean_env({"MANWIDTH": "80"}))
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


@pytest.mark.parametrize("program,section", PAGES)
def test_page_renders_without_warnings(program, section):
    page = page_path(program, section)
    proc = subprocess.run(["groff", "-ww", "-z", "-man", os.fspath(page)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, b"")
    status, text, warnings = render(page)
    assert (status, warnings) == (0, "")
    headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
    # tar's page also says which environment variables it heeds.
    environment = ["ENVIRONMENT"] if program == "tar" else []
    assert headings == ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                        *environment, "EXAMPLES", "AUTHOR", "COPYRIGHT", "SEE ALSO"]


@pytest.mark.parametrize("program,section", PAGES)
def test_page_follows_the_programs_own_help(program, section):
    binary = BUILD / program
    text = render(page_path(program, section))[1]
    help_text = subprocess.run([os.fspath(binary), "--help"], stdout=subprocess.PIPE,
                               timeout=60, env=clean_env()).stdout.decode()
    version = subprocess.run([os.fspath(binary), "--version"], stdout=subprocess.PIPE,
                             timeout=60, env=clean_env()).stdout.decode().splitlines()[0]
    # Every long option of --help is in the OPTIONS section, in order.
    options = text[text.index("\nOPTIONS\n"):text.index("\nEXIT STATUS\n")]
    longs = re.findall(r"^ +(?:-\S, )?(--[a-z0-9-]+)", help_text, re.M)
    assert longs
    at = 0
    for opt in longs:
        found = options.find(opt, at)
        assert found >= 0, opt
        at = found
    assert version.split()[-1] in text.splitlines()[-1]


def test_tar_page_exit_statuses_and_examples():
    text = render(page_path("tar", "1"))[1]
    status = text[text.index("\nEXIT STATUS\n"):text.index("\nENVIRONMENT\n")]
    assert re.findall(r"^ {7}(\d+) ", status, re.M) == ["0", "1", "2", "64"]
    examples = text[text.index("\nEXAMPLES\n"):text.index("\nAUTHOR\n")]
    joined = " ".join(examples.split())
    for command in ["tar -czf project.tar.gz project", "tar -cf archive.tar foo bar",
                    "tar --sort=name --mtime=@$SOURCE_DATE_EPOCH", "exthdr.mtime=0",
                    "TAR_PLAIN_COMPRESSORS", "tar -g home.snar -cf home-1.tar /home",
                    "tar -x -g /dev/null -f home-0.tar"]:
        assert command in joined, command
    # Each command shown once.
    commands = re.findall(r"^ {7}(tar .*)$", examples, re.M)
    assert len(commands) == len(set(commands)), commands
    assert "home-0.tar" not in joined.replace("-cf home-0.tar", "", 1).replace(
        "-f home-0.tar", "", 1).replace("(home-0.tar", "", 1), "the full dump is overwritten"


def test_tar_page_environment_lists_the_variables_the_program_reads():
    text = render(page_path("tar", "1"))[1]
    environment = text[text.index("\nENVIRONMENT\n"):text.index("\nEXAMPLES\n")]
    environment = re.sub(r"[\u2010-]\n\s*", "", environment)  # words hyphenated at a line end
    named = set(re.findall(r"\b([A-Z][A-Z_]{2,})\b", environment))
    # Every variable the sources ask getenv for, and every TAR_* variable
    # the commands get.
    wanted = set()
    for path in [*(ROOT / "src").rglob("*.cpp"), *(ROOT / "lib").rglob("*.cpp")]:
        code = path.read_text()
        wanted |= set(re.findall(r'getenv\("([A-Z_]+)"\)', code))
        if path.name == "hooks.cpp":
            wanted |= set(re.findall(r'"(TAR_[A-Z_]+)"', code))
    wanted.discard("PATH")  # the search path, as for every program
    assert wanted and wanted <= named, wanted - named


def test_install_puts_programs_and_pages_under_the_prefix(tmp_path):
    require_tool("cmake")
    for program, section in PAGES:
        page_path(program, section)
    prefix = tmp_path / "prefix"
    proc = subprocess.run(["cmake", "--install", os.fspath(BUILD), "--prefix", os.fspath(prefix)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120,
                          env=clean_env())
    assert proc.returncode == 0, proc.stdout.decode()
    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    assert installed == ["bin/tar", "libexec/deck", "share/bash-completion/completions/tar",
                         "share/man/man1/tar.1", "share/man/man8/deck.8"]
    for program, section in PAGES:
        page = prefix / f"share/man/man{section}/{program}.{section}"
        assert page.read_bytes() == (BUILD / f"{program}.{section}").read_bytes()
    r = subprocess.run([os.fspath(prefix / "bin/tar"), "--version"], stdout=subprocess.PIPE,
                       timeout=60, env=clean_env())
    assert r.returncode == 0 and r.stdout.startswith(b"tar (ZYN tar) ")
    r = subprocess.run([os.fspath(prefix / "libexec/deck"), "--version"],
                       stdout=subprocess.PIPE, timeout=60, env=clean_env())
    assert r.returncode == 0 and r.stdout.startswith(b"deck (ZYN tar) ")
    if shutil.which("man"):
        r = subprocess.run(["man", "-l", os.fspath(prefix / "share/man/man1/tar.1")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                           env=clean_env({"MANPAGER": "cat", "MANWIDTH": "80"}))
        assert r.returncode == 0 and r.stderr == b""



def make_install(build, prefix, *extra):
    """make install of a fresh build of the programs only (no tests, no
    optimisation: it is the layout that is tested)."""
    require_tool("make")
    require_tool("cmake")
    require_tool("ninja")
    proc = subprocess.run(["make", "-C", os.fspath(ROOT), "install", f"BUILD={build}",
                           f"PREFIX={prefix}", "TESTS=OFF", "BUILD_TYPE=Debug", "JOBS=4", *extra],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=800,
                          env=clean_env())
    assert proc.returncode == 0, proc.stdout.decode()[-3000:]


def installed_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def test_installed_tar_reaches_its_own_deck_under_another_prefix_and_names(tmp_path):
    # A distribution installs under its own prefix, staged in DESTDIR, and
    # beside the system's tar under other names; the installed tar must
    # start the server where that install put it.
    require_tool("help2man")
    build, prefix, stage = tmp_path / "build", tmp_path / "prefix", tmp_path / "stage"
    names = ["PROGRAM_PREFIX=z", "PROGRAM_SUFFIX=-1"]
    layout = ["bin/ztar-1", "libexec/zdeck-1", "share/bash-completion/completions/ztar-1",
              "share/man/man1/ztar-1.1", "share/man/man8/zdeck-1.8"]
    make_install(build, prefix, *names, f"DESTDIR={stage}")
    assert installed_files(stage) == [f"{str(prefix)[1:]}/{f}" for f in layout]
    assert not prefix.exists()
    make_install(build, prefix, *names)
    assert installed_files(prefix) == layout
    ztar = prefix / "bin/ztar-1"
    deck = f"{prefix}/libexec/zdeck-1"
    # The completion is for the installed name.
    completion = (prefix / "share/bash-completion/completions/ztar-1").read_text()
    assert completion.rstrip().endswith(" ztar-1")

    r = subprocess.run([ztar, "--show-defaults"], stdout=subprocess.PIPE, timeout=60,
                       env=clean_env())
    assert f" --deck-command={deck} ".encode() in r.stdout
    r = subprocess.run([ztar, "--help"], stdout=subprocess.PIPE, timeout=60, env=clean_env())
    assert f"run COMMAND as the remote server (default {deck})" in " ".join(r.stdout.decode().split())

    # A remote shell that runs the command it is given here, as rsh would
    # on the host.
    shell = tmp_path / "fakersh"
    shell.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> {tmp_path}/rsh.log\n'
                     'shift\nif [ "$1" = "-l" ]; then shift 2; fi\nexec "$@"\n')
    shell.chmod(0o755)
    (tmp_path / "f").write_text("data\n")
    for args in (["-cf", f"localhost:{tmp_path}/r.tar", "f"], ["-tf", f"localhost:{tmp_path}/r.tar"]):
        r = subprocess.run([ztar, f"--rsh-command={shell}", *args], cwd=tmp_path,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                           env=clean_env())
        assert (r.returncode, r.stderr) == (0, b""), r
    assert r.stdout == b"f\n"
    assert (tmp_path / "rsh.log").read_text().splitlines() == ["localhost", deck] * 2
