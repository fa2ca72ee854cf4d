import os
import shutil
import subprocess
import sys
import tempfile

import cv2
import pytest


def _opencv_has_windows():
    info = cv2.getBuildInformation()
    gui = [line for line in info.splitlines() if line.strip().startswith("GUI:")]
    return bool(gui) and gui[0].split(":", 1)[1].strip().upper() != "NONE"


def _start_xvfb():
    """Starts Xvfb on a display number it picks itself; returns (process, display) or a reason."""
    if shutil.which("Xvfb") is None:
        return None, "Xvfb is not installed (Debian package xvfb)"
    read_end, write_end = os.pipe()
    # A file, not a pipe, for its log: nobody reads it while the session runs.
    log = tempfile.TemporaryFile()
    try:
        process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=log)
    except OSError as error:
        os.close(read_end)
        os.close(write_end)
        log.close()
        return None, f"Xvfb could not be started: {error}"
    os.close(write_end)
    # Xvfb writes the display number once it accepts connections; EOF means it died.
    with os.fdopen(read_end) as ready:
        number = ready.readline().strip()
    if not number:
        process.wait(timeout=30)
        log.seek(0)
        reason = log.read().decode(errors="replace")[-500:]
        log.close()
        return None, f"Xvfb could not be started: {reason}"
    log.close()
    return process, f":{number}"


@pytest.fixture(scope="session")
def x_display():
    """A virtual X display for real OpenCV windows, set as DISPLAY for the session."""
    if not _opencv_has_windows():
        pytest.fail("cv2 is OpenCV's headless build, which cannot open windows: the tests of picview need "
                    "the pip package opencv-python in place of opencv-python-headless")
    process, display = _start_xvfb()
    if process is None:
        pytest.skip(display)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("DISPLAY", display)
        yield display
        cv2.destroyAllWindows()
        cv2.waitKey(1)
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# Capability numbers (linux/capability.h) of those a test may take away, by setpriv's names.
_CAPABILITIES = {"chown": 0, "dac_override": 1, "dac_read_search": 2, "fowner": 3}


def _held_capabilities():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("CapEff:"):
                return int(line.split()[1], 16)
    return 0


@pytest.fixture
def run_without():
    """`run_without(capabilities, source)` runs Python `source` in a fresh interpreter that
    lacks the named capabilities, and returns the finished process. Root (as the suite runs
    in CI) writes any file and gives files to anyone; without "dac_override" it meets the
    permission bits an ordinary user meets, without "chown" it may not give a file away.
    Skips, saying why, where they cannot be taken away."""

    def run(capabilities, source, timeout=120):
        mask = sum(1 << _CAPABILITIES[name] for name in capabilities)
        # The child checks first that it really lacks them: a test that passes only
        # because it ran privileged would prove nothing.
        check = ("import sys\n"
                 "held = [int(l.split()[1], 16) for l in open('/proc/self/status') if l.startswith('CapEff:')][0]\n"
                 f"if held & {mask}:\n"
                 f"    sys.exit('KEPT %x' % (held & {mask}))\n")
        command = [sys.executable, "-c", check + source]
        if _held_capabilities() & mask:
            if shutil.which("setpriv") is None:
                pytest.skip("running with capabilities the test must give up, and setpriv (util-linux) is "
                            "not installed to drop them")
            # Root's capabilities after exec are those of the bounding set (and of the
            # inheritable set, emptied too).
            dropped = ",".join("-" + name for name in capabilities)
            command = ["setpriv", "--inh-caps=-all", f"--bounding-set={dropped}", "--"] + command
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0 and (done.stderr.startswith("setpriv:") or done.stderr.startswith("KEPT ")):
            pytest.skip(f"cannot give up the capabilities {', '.join(capabilities)}: {done.stderr.strip()}")
        return done

    return run
