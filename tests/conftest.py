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


# Modules that read LUT files when they are imported (color.filmspace) write the
# parsed LUTs to the per-user cache: every test process gets a temporary one instead,
# set before any test module is imported.
def pytest_configure(config):
    import os
    import tempfile

    config._korbane_cache_home = tempfile.TemporaryDirectory(prefix="korbane-test-cache-")
    os.environ["XDG_CACHE_HOME"] = config._korbane_cache_home.name


def pytest_unconfigure(config):
    home = getattr(config, "_korbane_cache_home", None)
    if home is not None:
        home.cleanup()
