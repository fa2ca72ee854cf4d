import pytest


@pytest.fixture
def launch_spy(monkeypatch):
    """`launch_spy(module, *names)` wraps those kernel objects of a module so that
    each launch is recorded as (name, grid, block, args) and still runs; it returns
    the list of launches."""
    launches = []

    def install(module, *names):
        for name in names:
            real = getattr(module, name)

            def kernel(grid, block, args, _name=name, _real=real):
                launches.append((_name, grid, block, args))
                _real(grid, block, args)

            monkeypatch.setattr(module, name, kernel)
        return launches

    return install


@pytest.fixture
def run_isolated():
    """`run_isolated(source)` runs Python `source` in a fresh interpreter and returns
    the finished process, so that a crash fails the test rather than the test run."""
    import subprocess
    import sys

    def run(source, timeout=120, **kwargs):
        return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout,
                              **kwargs)

    return run
