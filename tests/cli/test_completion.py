"""The bash completion made at build time from the program's own options:
sourced in bash, it completes option names and the keywords of their
arguments, in both shapes bash hands over (OPTION=VALUE as one word, or
split at the '=' as COMP_WORDBREAKS does by default)."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import TAR, clean_env, require_tool

BUILD = Path(os.environ.get("TAR_BUILD_DIR", TAR.parent))
SCRIPT = BUILD / "completion" / "tar"


def complete(*words):
    """COMPREPLY for the command line words, the last one being completed."""
    bash = require_tool("bash")
    if not SCRIPT.exists():
        pytest.fail(f"{SCRIPT} was not generated")
    proc = subprocess.run(
        [bash, "--norc", "--noprofile", "-c",
         f'source "{SCRIPT}" || exit 3; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); '
         '_tar_complete; status=$?; printf "%s\\n" "${COMPREPLY[@]}"; exit $status',
         "bash", "tar", *words],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=clean_env())
    assert (proc.returncode, proc.stderr) == (0, b""), proc
    return {w for w in proc.stdout.decode().splitlines() if w}


# the words after "tar", what the completion offers
CASES = [
    (["--sor"], {"--sort="}),
    (["--sort=n"], {"--sort=none", "--sort=name"}),
    (["--sort", "=", "n"], {"none", "name"}),
    (["--sort", "=", ""], {"none", "name", "inode"}),
    (["--sort", "="], {"none", "name", "inode"}),
    (["-H", "p"], {"pax", "posix"}),
    (["--format", "us"], {"ustar"}),
    (["--quoting-style=c"], {"--quoting-style=c", "--quoting-style=c-maybe",
                             "--quoting-style=clocale"}),
    (["--warning", "=", "file-s"], {"file-shrank"}),
    (["--checkpoint-action", "=", "sl"], {"sleep="}),
    (["--backup=n"], {"--backup=none", "--backup=never", "--backup=nil", "--backup=numbered"}),
    (["--progress", "=", "a"], {"auto", "always"}),
    (["--no-same-o"], {"--no-same-owner"}),
    # An argument without keywords is left to file-name completion.
    (["--file", "=", ""], set()),
    (["-f", ""], set()),
    (["-cf", "x.tar", "READ"], set()),
]


@pytest.mark.parametrize("words,offered", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_completes(words, offered):
    assert complete(*words) == offered


def test_every_option_is_offered(tar):
    # The script is the program's: every long option --usage shows.
    usage = tar("--usage").stdout
    expected = set()
    for m in re.finditer(r"\[--([A-Za-z0-9][\w-]*)(\[?=[^\]\s]+\]?)?\]", usage):
        required = m.group(2) and not m.group(2).startswith("[")
        expected.add(f"--{m.group(1)}" + ("=" if required else ""))
    assert len(expected) > 100
    assert complete("--") == expected


@pytest.mark.parametrize("option", ["warning", "quoting-style", "checkpoint-action"])
def test_keywords_are_the_programs(tar, option):
    listed = [line.split()[0] for line in tar(f"--{option}=help").stdout.splitlines()
              if line.strip() and not line.startswith(("Valid", "("))]
    assert complete(f"--{option}", "=", "") == {re.sub(r"=[A-Z]+$", "=", w) for w in listed}
