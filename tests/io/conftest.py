import os
import shutil
import subprocess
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
