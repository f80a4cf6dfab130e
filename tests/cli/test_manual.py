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
    status = text[text.index("\nEXIT STATUS\n"):text.index("\nEXAMPLES\n")]
    assert re.findall(r"^ {7}(\d) ", status, re.M) == ["0", "1", "2"]
    examples = text[text.index("\nEXAMPLES\n"):text.index("\nAUTHOR\n")]
    for command in ["tar -czf project.tar.gz project", "tar -cf archive.tar foo bar",
                    "--sort=name --mtime=@0"]:
        assert command in " ".join(examples.split()), command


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
    assert installed == ["bin/tar", "libexec/deck", "share/man/man1/tar.1",
                         "share/man/man8/deck.8"]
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
