"""Random calls of every public launching function, in a child process, a few
seconds per seed: each must give a result or a clean ValueError/TypeError, never a
crash (see launch_fuzz_child.py for what is varied)."""
import pathlib
import subprocess
import sys

import pytest

CHILD = pathlib.Path(__file__).with_name("launch_fuzz_child.py")


@pytest.mark.parametrize("seed", [12, 2027])
def test_random_calls_give_results_or_clean_errors(seed):
    done = subprocess.run([sys.executable, str(CHILD), str(seed), "2.5"], capture_output=True, text=True,
                          timeout=300)
    lines = done.stdout.splitlines()
    unexpected = [f"{lines[i - 1]}\n{line}" for i, line in enumerate(lines) if "UNEXPECTED" in line]
    # A crash leaves the case it died in as the last line.
    assert done.returncode == 0, f"the child died ({done.returncode}) in {lines[-1:]}:\n{done.stderr[-2000:]}"
    assert unexpected == []
    assert lines[-1].startswith("done ") and int(lines[-1].split()[1]) > 100
