"""The layer check: the real tree passes, and a tree with an include against
the declared order, a cycle or an undeclared folder is rejected."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "cmake" / "check_layers.py"
RULES = "util util\nlib lib util\ncore src/core lib\nio src/io core\nread src/read io\n"


def run_check(tree, rules=RULES):
    (tree / "layers.txt").write_text(rules)
    return subprocess.run([sys.executable, str(CHECK), str(tree), str(tree / "layers.txt")],
                          capture_output=True, text=True)


def make_tree(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def test_the_project_follows_its_declared_order():
    rules = Path(__import__("os").environ.get("TAR_BUILD_DIR", ROOT / "build")) / "layers.txt"
    r = subprocess.run([sys.executable, str(CHECK), str(ROOT), str(rules)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


GOOD = {
    "util/q.h": "#pragma once\n",
    "lib/diag.cpp": '#include "lib/diag.h"\n#include "util/q.h"\n',
    "src/io/buffer.cpp": '#include "buffer.h"\n#include "src/core/tar.h"\n#include "util/q.h"\n',
    "src/read/reader.cpp": '#include "src/io/buffer.h"\n#include "src/core/tar.h"\n',
}


@pytest.mark.parametrize("name,text,message", [
    ("lib/misc.cpp", '#include "src/core/options.h"\n', "lib may not include src/core/options.h"),
    ("src/io/open.cpp", '#include "src/read/reader.h"\n', "io may not include src/read/reader.h"),
    ("util/x.cpp", '  #  include "lib/diag.h"\n', "util may not include lib/diag.h"),
    ("src/core/tar.h", '#include "src/io/buffer.h"\n', "core may not include src/io/buffer.h"),
    ("src/newsys/a.cpp", "int a;\n", "src/newsys: not a declared layer"),
    ("src/io/b.cpp", '#include "src/nowhere/x.h"\n', "which is in no declared layer"),
])
def test_an_include_against_the_order_is_rejected(tmp_path, name, text, message):
    tree = make_tree(tmp_path, GOOD)
    assert run_check(tree).returncode == 0
    make_tree(tmp_path, {name: text})
    r = run_check(tree)
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


def test_a_cycle_in_the_declarations_is_rejected(tmp_path):
    tree = make_tree(tmp_path, GOOD)
    r = run_check(tree, RULES.replace("core src/core lib", "core src/core lib read"))
    assert r.returncode == 1
    assert "cycle" in r.stderr
