"""Confined runs: the kernel (Landlock) refuses every write outside the
places the operation writes.

build/tar-links-out is a test-only tar whose extraction reaches a member's
directory through any symbolic link on the way (a deliberate fault in the
resolution beneath the root): confined, the kernel stops what then escapes;
unconfined, it escapes. A preload shim probes, from inside a run, whether a
file could be created here or there once the run is under way. Tests that
need Landlock skip only when the kernel lacks it.
"""
import io
import os
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import TAR, clean_env, require_tool

BUILD = Path(os.environ.get("TAR_BUILD_DIR", TAR.parent))
LINKS_OUT = (BUILD / "tar-links-out").resolve()


def run(binary, args, cwd, env=None):
    return subprocess.run(["tar", *map(str, args)], executable=binary, cwd=cwd,
                          env=clean_env(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)


def write_archive(path, members):
    """members: (name, kind, payload) with kind file, dir, sym or hard."""
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tf:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1_700_000_000
            if kind == "file":
                info.size = len(payload)
                tf.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE,
                         "hard": tarfile.LNKTYPE}[kind]
            if kind == "dir":
                info.mode = 0o755
            else:
                info.linkname = payload
            tf.addfile(info)


@pytest.fixture(scope="module")
def landlock(tmp_path_factory):
    d = tmp_path_factory.mktemp("probe")
    write_archive(d / "a.tar", [("f", "file", b"x")])
    r = run(TAR, ["-tf", "a.tar"], d, env={"TAR_CONFINE": "debug"})
    assert r.returncode == 0, r
    if b"confinement: off: the kernel has no Landlock" in r.stderr:
        pytest.skip("the kernel has no Landlock")
    assert b"confinement: on" in r.stderr, r


# ---- The fault stopped by the kernel ------------------------------------------------

# Each archive goes through a link "link" that points outside, laid down in
# the extraction directory before the run; what would escape is named.
ESCAPES = {
    "file": ([("link/evil", "file", b"pwned\n")], "evil"),
    "directory": ([("link/newdir/", "dir", None)], "newdir"),
    "symbolic link": ([("link/sym", "sym", "/etc/passwd")], "sym"),
    "hard link": ([("inside", "file", b"in\n"), ("link/hard", "hard", "inside")], "hard"),
    "deep file": ([("link/a/", "dir", None), ("link/a/b", "file", b"b\n")], "a"),
}


def escape_setup(tmp_path, members):
    outside, work = tmp_path / "outside", tmp_path / "work"
    outside.mkdir(parents=True)
    work.mkdir()
    (work / "link").symlink_to(outside)
    write_archive(tmp_path / "h.tar", members)
    return outside, work


@pytest.mark.parametrize("case", ESCAPES)
def test_the_kernel_stops_what_the_faulty_resolution_lets_out(tmp_path, landlock, case):
    members, escaped = ESCAPES[case]
    outside, work = escape_setup(tmp_path, members)
    r = run(LINKS_OUT, ["-xf", tmp_path / "h.tar"], work)
    assert r.returncode == 2, r
    assert list(outside.iterdir()) == [], r
    first_bad = next(name for name, *_ in members if name.startswith("link/")).rstrip("/")
    assert f"tar: {first_bad}".encode() in r.stderr, r
    assert b"Permission denied" in r.stderr, r


@pytest.mark.parametrize("how", [["--no-confine"], {"TAR_CONFINE": "off"}],
                         ids=["option", "environment"])
@pytest.mark.parametrize("case", ESCAPES)
def test_unconfined_the_fault_escapes(tmp_path, case, how):
    # Shows that the fault is real: without the second wall it gets out.
    members, escaped = ESCAPES[case]
    outside, work = escape_setup(tmp_path, members)
    args, env = (how, None) if isinstance(how, list) else ([], how)
    r = run(LINKS_OUT, [*args, "-xf", tmp_path / "h.tar"], work, env=env)
    assert (outside / escaped).exists() or (outside / escaped).is_symlink(), r


@pytest.mark.parametrize("case", ESCAPES)
def test_the_real_resolution_gives_the_same_result_either_way(tmp_path, landlock, case):
    members, _ = ESCAPES[case]
    results = []
    for env in ({"TAR_CONFINE": "require"}, {"TAR_CONFINE": "off"}):
        outside, work = escape_setup(tmp_path / env["TAR_CONFINE"], members)
        r = run(TAR, ["-xf", tmp_path / env["TAR_CONFINE"] / "h.tar"], work, env=env)
        assert list(outside.iterdir()) == [], r
        results.append((r.returncode, r.stderr, sorted(p.name for p in work.iterdir())))
    assert results[0] == results[1]
    assert results[0][0] == 2


# ---- What a run may write, probed from inside it ----------------------------------

# When the run ends, the shim tries to create the file PROBE_NAME and
# reports the answer on the descriptor PROBE_FD (standard error is closed
# by then): by then the restriction, if any, is in force.
PROBE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void probe(void) {
  const char *name = getenv("PROBE_NAME");
  if (!name) return;
  int fd = syscall(SYS_openat, AT_FDCWD, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int e = errno;
  char line[64];
  int n = snprintf(line, sizeof line, "PROBE %d\n", fd < 0 ? e : 0);
  if (fd >= 0) {
    close(fd);
    unlink(name);
  }
  const char *fd_text = getenv("PROBE_FD");
  if (fd_text) syscall(SYS_write, atoi(fd_text), line, n);
}

__attribute__((destructor)) static void at_end(void) { probe(); }
"""


@pytest.fixture(scope="module")
def probe_env(tmp_path_factory):
    cc = require_tool("cc")
    d = tmp_path_factory.mktemp("shim")
    (d / "probe.c").write_text(PROBE_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", d / "probe.so", d / "probe.c", "-ldl"],
                   check=True, timeout=120)
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": str(d / "probe.so"), "TAR_NO_THREADS": "1",
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


# The run starts in work/, with the archive and everything else beside it.
# (operation arguments, where the probe tries to create a file, allowed?)
PROBES = [
    (["-tf", "../a.tar"], "work/p", False),
    (["-tvf", "../a.tar"], "/tmp/confine-probe-{pid}", False),
    (["-df", "../a.tar"], "work/p", False),
    (["-xf", "../a.tar"], "work/p", True),
    (["-xf", "../a.tar"], "work/sub/p", True),
    (["-xf", "../a.tar"], "other/p", False),
    (["-xf", "../a.tar", "-C", "../other"], "other/p", True),
    (["-xf", "../a.tar", "-C", "../other", "-C", "deeper"], "other/deeper/p", True),
    (["-xf", "../a.tar", "-C", "../other"], "elsewhere/p", False),
    (["-xf", "../a.tar", "-T", "../list"], "other/p", True),
    (["-xf", "../a.tar", "-O"], "elsewhere/p", False),
    (["-cf", "../new.tar", "f"], "work/p", False),
    (["-cf", "../new.tar", "-g", "../snap/s", "f"], "snap/p", True),
    (["-cf", "../new.tar", "-g", "../snap/s", "f"], "work/p", False),
    (["-rf", "../a.tar", "f"], "work/p", False),
    (["-cf", "../new.tar", "--volno-file", "../vol/n", "f"], "vol/p", True),
    (["-cf", "../new.tar", "--volno-file", "../vol/n", "f"], "work/p", False),
    (["-xf", "../a.tar", "-P"], "elsewhere/p", True),
    (["--no-confine", "-tf", "../a.tar"], "elsewhere/p", True),
]


@pytest.mark.parametrize("args,where,allowed", PROBES,
                         ids=[" ".join(a) + " > " + w for a, w, _ in PROBES])
def test_a_run_may_write_only_where_its_operation_writes(tmp_path, landlock, probe_env,
                                                         args, where, allowed):
    for d in ("work/sub", "other/deeper", "elsewhere", "snap", "vol"):
        (tmp_path / d).mkdir(parents=True)
    work = tmp_path / "work"
    (work / "f").write_bytes(b"data\n" * 1000)
    write_archive(tmp_path / "a.tar", [("m", "file", b"member\n" * 1000)])
    # A -C in a -T file is read with the options, so its place is known.
    (tmp_path / "list").write_text("-C\n../other\nm\n")
    # What -d compares the member with: the same.
    (work / "m").write_bytes(b"member\n" * 1000)
    os.chmod(work / "m", 0o644)
    os.utime(work / "m", (1_700_000_000, 1_700_000_000))
    where = where.format(pid=os.getpid())
    name = where if where.startswith("/") else str(tmp_path / where)
    with open(tmp_path / "probe.log", "wb") as log:
        r = subprocess.run(["tar", *args], executable=TAR, cwd=work,
                           env=clean_env({**probe_env, "PROBE_NAME": name,
                                          "PROBE_FD": str(log.fileno())}),
                           pass_fds=[log.fileno()], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
    lines = (tmp_path / "probe.log").read_text().splitlines()
    assert lines == ["PROBE 0" if allowed else "PROBE 13"], r
    assert r.returncode == 0, r
    assert not Path(name).exists()


# ---- When confinement applies --------------------------------------------------------

# (arguments, environment, the debug line's verdict)
DECISIONS = [
    (["-tf", "a.tar"], {}, "on"),
    (["-xf", "a.tar", "-C", "d"], {}, "on"),
    (["-xf", "a.tar", "--to-command=cat >/dev/null"], {}, "off: --to-command"),
    (["-xf", "a.tar", "-P"], {}, "off: --absolute-names"),
    (["-cf", "n.tar", "--remove-files", "g"], {}, "off: --remove-files"),
    (["-cf", "n.tar", "-I", "gzip", "f"], {}, "on"),
    (["-cf", "n.tar", "-I", "/usr/bin/xz", "f"], {}, "on"),
    (["-cf", "n.tar", "-I", "cat", "f"], {}, "off: the compression program"),
    (["-cf", "n.tar", "--checkpoint=1", "--checkpoint-action=exec=true", "f"], {},
     "off: a checkpoint action"),
    (["-cf", "n.tar", "-M", "-L", "10", "f"], {}, "off: later volumes"),
    (["-xf", "a.tar", "-C", "missing"], {}, "off: cannot open"),
    (["--no-confine", "-tf", "a.tar"], {}, "off: turned off"),
    (["-tf", "a.tar"], {"TAR_OPTIONS": "--no-confine"}, "off: turned off"),
    (["--confine", "-tf", "a.tar"], {"TAR_OPTIONS": "--no-confine"}, "on"),
]


@pytest.mark.parametrize("args,env,verdict", DECISIONS,
                         ids=[" ".join(a) + (" (env)" if e else "") for a, e, _ in DECISIONS])
def test_which_runs_are_confined(tmp_path, landlock, args, env, verdict):
    (tmp_path / "d").mkdir()
    (tmp_path / "f").write_bytes(b"data\n")
    (tmp_path / "g").write_bytes(b"gone\n")
    write_archive(tmp_path / "a.tar", [("m", "file", b"member\n")])
    r = run(TAR, args, tmp_path, env={**env, "TAR_CONFINE": "debug"})
    lines = [l for l in r.stderr.decode().splitlines() if "confinement:" in l]
    assert len(lines) == 1, r
    assert lines[0].startswith("tar: confinement: " + verdict), r
    if "missing" not in args:
        assert r.returncode == 0, r


# ---- Kernels without Landlock, and kernels that refuse ------------------------------

# Runs a program with one Landlock call answered by an error: argv[1] the
# call ("create" or "restrict"), argv[2] the errno, argv[3] the program,
# then its argv (from argv[0] on). That is how a kernel without Landlock (ENOSYS from the
# first call) or one that refuses the ruleset looks to the run.
DENY_LAUNCHER = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ARCH AUDIT_ARCH_AARCH64
#endif

int main(int argc, char **argv) {
  if (argc < 5) return 125;
  unsigned nr = strcmp(argv[1], "create") == 0 ? SYS_landlock_create_ruleset
                                               : SYS_landlock_restrict_self;
  unsigned err = (unsigned)atoi(argv[2]);
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | err),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof code / sizeof code[0], code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    perror("seccomp");
    return 125;
  }
  execv(argv[3], argv + 4);
  perror("execv");
  return 126;
}
"""


@pytest.fixture(scope="module")
def deny_launcher(tmp_path_factory):
    cc = require_tool("cc")
    d = tmp_path_factory.mktemp("deny")
    (d / "deny.c").write_text(DENY_LAUNCHER)
    subprocess.run([cc, "-O1", "-o", d / "deny", d / "deny.c"], check=True, timeout=120)
    return d / "deny"


def run_denied(launcher, call, err, binary, args, cwd, env=None):
    return subprocess.run([launcher, call, str(err), binary, "tar", *map(str, args)], cwd=cwd,
                          env=clean_env(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)


# (the call that fails and how, the debug verdict, whether require ends the run)
KERNELS = {
    "no Landlock": ("create", 38, "off: the kernel has no Landlock", False),  # ENOSYS
    "Landlock turned off": ("create", 95, "off: the kernel has no Landlock", False),  # EOPNOTSUPP
    "ruleset refused": ("restrict", 1, "off: the kernel refused the ruleset", True),  # EPERM
}


@pytest.mark.parametrize("kernel", KERNELS)
def test_a_kernel_without_confinement_leaves_the_run_as_it_was(tmp_path, deny_launcher, kernel):
    call, err, verdict, require_fails = KERNELS[kernel]
    members, escaped = ESCAPES["file"]
    outside, work = escape_setup(tmp_path, members)
    # The fault escapes, as it does unconfined, and nothing is said.
    r = run_denied(deny_launcher, call, err, LINKS_OUT, ["-xf", tmp_path / "h.tar"], work,
                   env={"TAR_CONFINE": "on"})
    assert (outside / escaped).exists(), r
    assert r.returncode == 0 and b"confinement" not in r.stderr, r
    # A legitimate run is untouched; debug says why it was not confined.
    (work / "f").write_text("f\n")
    r = run_denied(deny_launcher, call, err, TAR, ["-cf", tmp_path / "n.tar", "f"], work,
                   env={"TAR_CONFINE": "debug"})
    assert r.returncode == 0, r
    assert r.stderr.decode().splitlines() == ["tar: confinement: " + verdict], r
    # require ends only a run the kernel should have confined.
    r = run_denied(deny_launcher, call, err, TAR, ["-tf", tmp_path / "n.tar"], work,
                   env={"TAR_CONFINE": "require"})
    if require_fails:
        assert r.returncode == 2, r
        assert b"tar: confinement: not applied: the kernel refused the ruleset" in r.stderr, r
    else:
        assert (r.returncode, r.stdout, r.stderr) == (0, b"f\n", b""), r


# ---- The usual compressors need no place to write ----------------------------------

# Runs a program with every write right of the ABI handled and none granted:
# what a confined run's children get.
WRITE_NOTHING_LAUNCHER = r"""
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv) {
  long abi = syscall(SYS_landlock_create_ruleset, NULL, 0, 1U);
  if (abi < 1 || argc < 2) return 125;
  /* All write rights the ABI knows: reading, directories, execution stay free. */
  uint64_t handled = ((1ULL << 13) - 1) & ~((1ULL << 0) | (1ULL << 2) | (1ULL << 3));
  if (abi >= 2) handled |= 1ULL << 13;
  if (abi >= 3) handled |= 1ULL << 14;
  if (abi >= 5) handled |= 1ULL << 15;
  int fd = syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0U);
  if (fd < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_landlock_restrict_self, fd, 0U) != 0) {
    perror("landlock");
    return 125;
  }
  execvp(argv[1], argv + 1);
  perror("execvp");
  return 127;
}
"""

# Each of the programs confinement lets a run use as a filter.
COMPRESSORS = ["gzip", "pigz", "igzip", "bzip2", "lbzip2", "pbzip2", "xz", "lzip", "plzip",
               "lzop", "zstd", "lz4", "compress"]


@pytest.mark.parametrize("program", COMPRESSORS)
def test_a_usual_compressor_runs_with_no_place_to_write(tmp_path, landlock, program):
    path = require_tool(program)
    cc = require_tool("cc")
    (tmp_path / "launch.c").write_text(WRITE_NOTHING_LAUNCHER)
    subprocess.run([cc, "-O1", "-o", tmp_path / "launch", tmp_path / "launch.c"], check=True,
                   timeout=120)
    data = os.urandom(50_000) * 20
    # Through pipes, as the archiver's filter child runs it.
    packed = subprocess.run([tmp_path / "launch", path, "-c"], input=data,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert packed.returncode == 0, packed.stderr
    unpacked = subprocess.run([tmp_path / "launch", path, "-d", "-c"], input=packed.stdout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert (unpacked.returncode, unpacked.stdout == data) == (0, True), unpacked.stderr
    # The launcher does hold its programs: none may make a file.
    made = subprocess.run([tmp_path / "launch", "touch", tmp_path / "probe"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert made.returncode != 0 and b"Permission denied" in made.stderr, made
    assert not (tmp_path / "probe").exists()
