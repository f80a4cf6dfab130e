"""The driver: choosing the operation, claiming standard input, confirmation
prompts, the totals, the final status line and closing standard output."""
import os
import re
import signal
import subprocess
import tarfile

import pytest

from conftest import TAR, clean_env, make_archive, open_fifo_writer

TRY_LINE = "Try `tar --help' or `tar --usage' for more information.\n"
FAILURE_LINE = "tar: Exiting with failure status due to previous errors\n"


def skip_if_unbuilt(result):
    """An operation still waiting for its subsystem says so and fails; the
    behaviour under test cannot be observed until it exists."""
    if "This operation is not supported yet" in result.stderr:
        assert result.returncode == 2, result
        pytest.skip("operation not built yet: " + result.stderr.strip())


def test_no_operation_is_a_usage_error(tar):
    r = tar()
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == (
        "tar: You must specify one of the `-Acdtrux' or `--test-label'  options\n"
        + TRY_LINE)


def test_modifiers_alone_do_not_choose_an_operation(tar):
    r = tar("-v", "-f", "a.tar")
    assert r.returncode == 2
    assert r.stderr.startswith("tar: You must specify one of the `-Acdtrux'")
    assert not os.path.exists("a.tar")


@pytest.mark.parametrize("args", [
    ["-t", "-f", "missing.tar"],
    ["-x", "-f", "missing.tar"],
    ["-d", "-f", "missing.tar"],
    ["--delete", "-f", "missing.tar", "member"],
    ["--test-label", "-f", "missing.tar"],
])
def test_operation_on_missing_archive_fails_with_status_2(tar, args):
    # Whether the operation is complete or not, it must never report
    # success for an archive that is not there.
    r = tar(*args)
    assert r.returncode == 2, r
    assert r.stderr.startswith("tar: "), r


def test_standard_input_claimed_twice(tar):
    r = tar("-x", "-f", "-", "-T", "-", input=b"")
    assert r.returncode == 2
    assert r.stderr == ("tar: Options `-T' and `-f' both want standard input\n"
                        + TRY_LINE)


def test_errors_end_with_the_failure_line(tar, tmp_path):
    (tmp_path / "present").write_text("data\n")
    r = tar("-cf", "a.tar", "present", "absent")
    skip_if_unbuilt(r)
    assert r.returncode == 2
    lines = r.stderr.splitlines(keepends=True)
    assert "tar: absent: Cannot stat: No such file or directory\n" in lines
    assert lines[-1] == FAILURE_LINE
    # The error did not stop the run: the other file was archived.
    with tarfile.open(tmp_path / "a.tar") as tf:
        assert tf.getnames() == ["present"]


def test_differences_alone_do_not_print_the_failure_line(tar, tmp_path):
    make_archive(tmp_path / "a.tar", [("f", "archived\n", {})])
    (tmp_path / "f").write_text("changed on disk\n")
    r = tar("-df", "a.tar")
    skip_if_unbuilt(r)
    assert r.returncode == 1, r
    assert "Exiting with failure status" not in r.stderr


def test_unknown_totals_signal_is_fatal(tar):
    r = tar("--totals=SIGFOO", "-cf", "a.tar", "-T", "/dev/null")
    assert r.returncode == 2
    assert r.stderr == ("tar: Unknown signal name: SIGFOO\n"
                        "tar: Error is not recoverable: exiting now\n")


@pytest.mark.parametrize("args, line", [
    (["-cf", "a.tar", "f"], "Total bytes written: "),
    (["-tf", "b.tar"], "Total bytes read: "),
])
def test_totals_at_the_end(tar, tmp_path, args, line):
    (tmp_path / "f").write_text("x" * 1000)
    make_archive(tmp_path / "b.tar", [("g", "y" * 3000, {})])
    r = tar("--totals", *args)
    skip_if_unbuilt(r)
    assert r.returncode == 0, r
    assert any(l.startswith(line) for l in r.stderr.splitlines()), r


def open_fifo_for_writing(fifo, proc, timeout=60):
    """open_fifo_writer as a text stream."""
    return os.fdopen(open_fifo_writer(fifo, proc, timeout), "w")


@pytest.mark.parametrize("name", ["USR1", "SIGUSR1"])
def test_totals_on_signal(tmp_path, name):
    # The name list comes from a FIFO: once the archiver has opened it, the
    # handler is installed and the run is still going, waiting for names.
    (tmp_path / "f").write_bytes(os.urandom(100_000))
    fifo = tmp_path / "names"
    os.mkfifo(fifo)
    proc = subprocess.Popen(["tar", "-c", f"--totals={name}", "-f", "a.tar",
                             "-T", "names"], executable=TAR, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=clean_env())
    try:
        with open_fifo_for_writing(fifo, proc) as names:
            proc.send_signal(signal.SIGUSR1)
            names.write("f\n")
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    stderr = err.decode()
    assert proc.returncode == 0, stderr
    assert re.match(r"Total bytes written: \d+", stderr), stderr
    with tarfile.open(tmp_path / "a.tar") as tf:
        assert tf.getnames() == ["f"]


def test_totals_signal_alone_prints_nothing_at_the_end(tar, tmp_path):
    (tmp_path / "f").write_text("x")
    r = tar("--totals=USR2", "-cf", "a.tar", "f")
    skip_if_unbuilt(r)
    assert r.returncode == 0, r
    assert "Total bytes" not in r.stderr


@pytest.mark.parametrize("replies, stdout, members", [
    (b"n\ny\n", "add `a'?add `b'?", ["b"]),
    (b"Yes\nyes\n", "add `a'?add `b'?", ["a", "b"]),
    (b"N\n\n", "add `a'?add `b'?", []),
    # At end of file the prompt is closed with a newline and every later
    # question is refused without reading.
    (b"y\n", "add `a'?add `b'?\n", ["a"]),
    (b"", "add `a'?\nadd `b'?\n", []),
])
def test_interactive_replies(tar, tmp_path, replies, stdout, members):
    (tmp_path / "a").write_text("1")
    (tmp_path / "b").write_text("2")
    r = tar("-cwf", "x.tar", "a", "b", input=replies)
    skip_if_unbuilt(r)
    assert r.returncode == 0, r
    assert r.stdout == stdout
    with tarfile.open(tmp_path / "x.tar") as tf:
        assert tf.getnames() == members


def test_interactive_with_archive_on_stdin_asks_the_terminal(tmp_path):
    # Without a controlling terminal the prompt device cannot be opened;
    # replies must never be taken from the archive stream.
    archive = make_archive(tmp_path / "a.tar", [("f", "data\n", {})])
    with open(archive, "rb") as stdin:
        proc = subprocess.run(["tar", "-xwf", "-"], executable=TAR, cwd=tmp_path,
                              stdin=stdin, capture_output=True, env=clean_env(),
                              start_new_session=True, timeout=60)
    stderr = proc.stderr.decode()
    if "This operation is not supported yet" in stderr:
        pytest.skip("extraction not built yet")
    assert proc.returncode == 2, stderr
    assert "tar: /dev/tty: Cannot open: " in stderr
    assert not (tmp_path / "f").exists()


def run_with_closed(fds, args, cwd):
    def close():
        for fd in fds:
            os.close(fd)
    return subprocess.run(["tar", *args], executable=TAR, cwd=cwd,
                          stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env=clean_env(), preexec_fn=close, timeout=60)


def test_closed_stdout_is_not_reused_for_the_archive(tmp_path):
    # With descriptor 1 closed, the archive would be opened on it and the
    # verbose listing would land inside the archive. Instead the listing
    # fails to be written and the archive stays intact.
    (tmp_path / "f").write_text("content\n")
    proc = run_with_closed([1], ["-cvf", "a.tar", "f"], tmp_path)
    stderr = proc.stderr.decode()
    if "This operation is not supported yet" in stderr:
        pytest.skip("creation not built yet")
    assert proc.returncode == 2, stderr
    assert re.search(r"tar: write error(: .*)?\n\Z", stderr), stderr
    with tarfile.open(tmp_path / "a.tar") as tf:
        assert tf.getnames() == ["f"]
        assert tf.extractfile("f").read() == b"content\n"


def test_full_stdout_is_a_write_error(tmp_path):
    make_archive(tmp_path / "a.tar", [("f", "data\n", {})])
    with open("/dev/full", "wb") as full:
        proc = subprocess.run(["tar", "-tf", "a.tar"], executable=TAR, cwd=tmp_path,
                              stdout=full, stderr=subprocess.PIPE, env=clean_env(),
                              timeout=60)
    stderr = proc.stderr.decode()
    if "This operation is not supported yet" in stderr:
        pytest.skip("listing not built yet")
    assert proc.returncode == 2, stderr
    assert re.search(r"tar: write error(: No space left on device)?\n\Z", stderr), stderr


@pytest.mark.parametrize("before, after", [
    (None, "1\n"),          # numbering starts at 1
    ("7\n", "7\n"),         # a single-volume run keeps the stored number
    ("  12", "12\n"),
])
def test_volume_number_file_is_read_and_written_back(tar, tmp_path, before, after):
    (tmp_path / "f").write_text("x")
    vol = tmp_path / "vol"
    if before is not None:
        vol.write_text(before)
    tar.ok("--volno-file=vol", "-cf", "a.tar", "f")
    assert vol.read_text() == after


@pytest.mark.parametrize("args", [["-cf", "a.tar", "-C", "d", "."], ["-xf", "a.tar", "-C", "d"]],
                         ids=["create", "extract"])
def test_volume_number_file_is_written_where_it_was_read(tar, tmp_path, args):
    # -C moves the process before the number is written back.
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "f").write_text("x")
    tar.ok("-cf", "a.tar", "-C", "d", "f")
    (tmp_path / "vol").write_text("4\n")
    tar.ok("--volno-file=vol", *args)
    assert (tmp_path / "vol").read_text() == "4\n"
    assert not (tmp_path / "d" / "vol").exists()


@pytest.mark.parametrize("content", ["", "abc\n", "-3\n", "99999999999999999999\n"])
def test_invalid_volume_number_is_fatal(tar, tmp_path, content):
    (tmp_path / "f").write_text("x")
    (tmp_path / "vol").write_text(content)
    r = tar("--volno-file=vol", "-cf", "a.tar", "f")
    assert r.returncode == 2
    assert r.stderr == ("tar: `vol': contains invalid volume number\n"
                        "tar: Error is not recoverable: exiting now\n")
    assert (tmp_path / "vol").read_text() == content
