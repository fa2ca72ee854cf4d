"""Reading .cube LUT files and the per-user cache of parsed LUTs."""
import builtins
import codecs
import errno
import hashlib
import io
import locale
import os
import pathlib
import stat

import numpy as np
import pytest

from korbane._device import cp
import korbane.color.cubeload as C
from korbane.color.cubeload import cubeload


@pytest.fixture(autouse=True)
def cache_dir(tmp_path, monkeypatch):
    """Every test gets a cache of its own under a temporary XDG_CACHE_HOME; the real
    per-user cache is never touched."""
    home = tmp_path / "xdg" / "cache home"
    monkeypatch.setenv("XDG_CACHE_HOME", str(home))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))  # in case XDG_CACHE_HOME were ever ignored
    expected = home / "korbane" / "1"
    resolved = C.user_cache_dir(appname="korbane", appauthor=False, version="1", ensure_exists=False)
    assert pathlib.Path(resolved) == expected
    return expected


@pytest.fixture
def cube(tmp_path):
    """Writes `text` (or lines joined by newlines) to a fresh file; returns its path as str."""
    count = 0

    def write(text, name=None):
        nonlocal count
        count += 1
        if not isinstance(text, (str, bytes)):
            text = "\n".join(text) + "\n"
        path = tmp_path / (name or f"lut{count}.cube")
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text)
        return str(path)

    return write


def random_values(n, seed=0, count=None):
    rng = np.random.default_rng(seed)
    return rng.uniform(-0.2, 1.2, ((n ** 3) if count is None else count, 3))


def data_lines(values):
    return [" ".join(repr(float(v)) for v in row) for row in values]


def expected_lut(values, n):
    """Cell (x, y, z) holds data line x + n*y + n*n*z, rounded to float32."""
    lut = np.zeros((n, n, n, 3), np.float32)
    with np.errstate(over="ignore"):  # values beyond float32 become infinities
        for i, row in enumerate(values):
            lut[i % n, (i // n) % n, i // (n * n)] = np.float32(row)
    return lut


def cache_files(cache_dir):
    return sorted(os.listdir(cache_dir)) if cache_dir.exists() else []


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


@pytest.fixture
def cache_use(monkeypatch):
    """Records what the module does with cache files: "load" for each cache file it loads,
    "write" for each file it opens itself to write (the cache file after a parse)."""
    calls = []
    real_load = C.cp.load

    def load(file, *args, **kwargs):
        calls.append("load")
        return real_load(file, *args, **kwargs)

    def spy(path, mode="r", *args, **kwargs):
        calls.append("write" if "w" in mode else mode)
        return builtins.open(path, mode, *args, **kwargs)

    monkeypatch.setattr(C.cp, "load", load)
    monkeypatch.setattr(C, "open", spy, raising=False)
    return calls


def patch_os(monkeypatch, path=None, **functions):
    """Rebinds the module's `os` to one whose `functions` (and the `os.path` functions in
    the dict `path`) are replaced; everything else is the real module."""
    class Path:
        def __getattr__(self, name):
            return (path or {}).get(name) or getattr(os.path, name)

    class Os:
        def __getattr__(self, name):
            return Path() if name == "path" else functions.get(name) or getattr(os, name)

    monkeypatch.setattr(C, "os", Os())


# ------------------------------------------------------------------------- parsing


@pytest.mark.parametrize("n", [2, 3, 5])
def test_cells_follow_the_data_line_order_red_fastest(cube, cache_dir, capsys, n):
    values = random_values(n, seed=n)
    path = cube(['TITLE "grade"', f"LUT_3D_SIZE {n}", *data_lines(values)])
    lut = cubeload(path)
    assert isinstance(lut, cp.ndarray)
    assert lut.dtype == cp.float32 and lut.shape == (n, n, n, 3) and lut.flags.c_contiguous
    np.testing.assert_array_equal(lut.get(), expected_lut(values, n))
    assert capsys.readouterr().out == ""


def test_n2_corners(cube):
    rows = [[i, 10 + i, 20 + i] for i in range(8)]
    lut = cubeload(cube(["LUT_3D_SIZE 2", *data_lines(rows)])).get()
    assert lut[0, 0, 0].tolist() == [0, 10, 20]
    assert lut[1, 0, 0].tolist() == [1, 11, 21]
    assert lut[0, 1, 0].tolist() == [2, 12, 22]
    assert lut[1, 1, 1].tolist() == [7, 17, 27]


def test_fields_convert_as_python_float_then_round_to_float32(cube):
    fields = ["0.1", "1e-3", "-0.0", "1_000.5", " +2.5E1", "nan", "-inf", "1e39", "0.333333333333333333"]
    fields += ["0.5"] * (24 - len(fields))
    lines = ["LUT_3D_SIZE 2"] + [" ".join(fields[i:i + 3]) for i in range(0, 24, 3)]
    lut = cubeload(cube(lines)).get().reshape(-1)
    order = expected_lut(np.array([float(f) for f in fields]).reshape(8, 3), 2).reshape(-1)
    np.testing.assert_array_equal(lut, order)
    assert np.signbit(lut[2]) and np.isinf(lut[7]) and lut[7] > 0  # 1e39 overflows float32 to +inf


# Lines added to a plain N = 2 file that must not change what is read.
IGNORED = [
    [""],
    ["# a comment of many words here"],
    ["#"],
    ["TITLE one-word"],
    ["DOMAIN_MIN 0.0 0.0 0.0", "DOMAIN_MAX 1.0 1.0 1.0"],
    ["DOMAIN_MIN 0 -0.0 0e7", "DOMAIN_MAX\t1 +1.0 1.0e0"],  # the domain 0..1 however the numbers are written
    ["DOMAIN_MAX 1 1 1 # the default domain"],
    ["domain_min 0 0 0", "Domain_Max 1.0 1 1"],  # the keywords in any letter case
    ["LUT_3D_INPUT_RANGE 0 1"],  # the domain 0..1 as a range: not a data line
    ["lut_3d_input_range 0.0 1.0 # the default range"],
    ["DOMAIN_MIN 0.0", "DOMAIN_MAX 1"],  # one value: the bound of every channel
    ["domain_min -0", "\tDomain_Max\t+1.0e0 "],
    ["DOMAIN_MIN", "DOMAIN_MAX", "LUT_3D_INPUT_RANGE"],  # a bare keyword states nothing
    ["LUT_1D_SIZE 4"],
    ["   ", "\t"],
    ["LUT_3D_SIZE 2"],  # a second size line
    ["LUT_3D_SIZE 9"],  # a second size line with another value
    ["a b c d e"],
]


@pytest.mark.parametrize("extra", IGNORED)
@pytest.mark.parametrize("where", [1, 5, 9])
def test_lines_that_are_not_data_are_ignored(cube, extra, where):
    values = random_values(2, seed=3)
    lines = ["LUT_3D_SIZE 2", *data_lines(values)]
    lines[where:where] = extra
    np.testing.assert_array_equal(cubeload(cube(lines)).get(), expected_lut(values, 2))


# Blanks that split fields but, in a text read, end no line.
SEPARATORS = ["\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


@pytest.mark.parametrize("layout", ["size_last", "size_between", "crlf", "cr", "tabs", "no_final_newline",
                                    "other_line_separators"])
def test_line_layouts(cube, layout):
    values = random_values(2, seed=4)
    body = data_lines(values)
    if layout == "size_last":
        text = "\n".join(body + ["LUT_3D_SIZE 2"])
    elif layout == "size_between":
        text = "\n".join(body[:3] + ["LUT_3D_SIZE  2 "] + body[3:])
    elif layout == "crlf":
        text = "\r\n".join(["LUT_3D_SIZE 2"] + body) + "\r\n"
    elif layout == "cr":
        text = "\r".join(["LUT_3D_SIZE 2"] + body) + "\r"
    elif layout == "tabs":
        text = "\n".join(["LUT_3D_SIZE\t2"] + [line.replace(" ", "\t ") for line in body])
    elif layout == "other_line_separators":
        text = "\n".join(["LUT_3D_SIZE 2"] + [line.replace(" ", sep) for line, sep in zip(body, SEPARATORS)])
    else:
        text = "\n".join(["LUT_3D_SIZE 2"] + body)
    np.testing.assert_array_equal(cubeload(cube(text)).get(), expected_lut(values, 2))


def test_size_field_converts_as_python_int(cube):
    values = random_values(2, seed=5)
    lut = cubeload(cube(["LUT_3D_SIZE +0_2", *data_lines(values)]))
    assert lut.shape == (2, 2, 2, 3)


# ------------------------------------------------------------------------- failures


def _good(n=2):
    return data_lines(random_values(n, seed=6))


FAILURES = [
    ("comment_with_three_fields", ["LUT_3D_SIZE 2", "# three fields", *_good()], ValueError),
    ("two_word_title", ['TITLE "my lut"', "LUT_3D_SIZE 2", *_good()], ValueError),
    ("size_line_with_three_fields", ["LUT_3D_SIZE 2 2", *_good()], ValueError),
    ("domain_line_with_two_values", ["LUT_3D_SIZE 2", "DOMAIN_MAX 1 1", *_good()], ValueError),
    ("lowercase_domain_line_with_two_values", ["LUT_3D_SIZE 2", "domain_min 0 0", *_good()], ValueError),
    ("bad_number", ["LUT_3D_SIZE 2", *_good()[:5], "0.5 x 0.5", *_good()[6:]], ValueError),
    ("hex_number", ["LUT_3D_SIZE 2", "0x1p-2 0 0", *_good()[1:]], ValueError),
    ("size_not_int", ["LUT_3D_SIZE 2.0", *_good()], ValueError),
    ("no_size_line", _good(), ValueError),
    ("indented_size_line", [" LUT_3D_SIZE 2", *_good()], ValueError),
    ("lowercase_size_line", ["lut_3d_size 2", *_good()], ValueError),
    ("size_without_value", ["LUT_3D_SIZE", *_good()], ValueError),
    ("size_one", ["LUT_3D_SIZE 1", "0.1 0.2 0.3"], ValueError),
    ("size_zero", ["LUT_3D_SIZE 0"], ValueError),
    ("size_negative", ["LUT_3D_SIZE -2", *_good()], ValueError),
    ("one_line_short", ["LUT_3D_SIZE 2", *_good()[:7]], ValueError),
    ("size_larger_than_data", ["LUT_3D_SIZE 100000", *_good()], ValueError),
    ("one_line_too_many", ["LUT_3D_SIZE 2", *_good(), "0.1 0.2 0.3"], IndexError),
]


@pytest.mark.parametrize("lines, error", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_malformed_files_fail_print_one_line_and_cache_nothing(cube, cache_dir, capsys, lines, error):
    with pytest.raises(error) as info:
        cubeload(cube(lines))
    assert type(info.value) is error
    assert capsys.readouterr().out == f"Error cubeload: {info.value}\n"
    assert cache_files(cache_dir) == []


@pytest.mark.parametrize("line", [
    "DOMAIN_MAX 2 2 2",
    "DOMAIN_MIN -0.5 -0.5 -0.5",
    "DOMAIN_MAX 1 1 1.0001",
    "DOMAIN_MIN 0 1e-9 0",
    "DOMAIN_MAX 1 1 nan",
    "DOMAIN_MAX 1 one 1",
    "  DOMAIN_MAX\t4.0 4.0 4.0 ",
    "DOMAIN_MAX 2 2 2 # for the HDR grade",
    # The keywords in any letter case, and the range that states both bounds at once.
    "domain_max 2 2 2",
    "Domain_Max 2.0 2.0 2.0",
    "domain_min -1 0 0",
    "LUT_3D_INPUT_RANGE 0.0 2.0 # comment",
    "LUT_3D_INPUT_RANGE 0 2",
    "lut_3d_input_range -0.5 1",
    "LUT_3D_INPUT_RANGE 1 0",
    "LUT_3D_INPUT_RANGE 0 one",
    # One value is the bound of every channel.
    "DOMAIN_MAX 2",
    "domain_min -1",
    "DOMAIN_MAX 1.0001",
    "DOMAIN_MIN 1e-9",
    "DOMAIN_MAX nan",
    "DOMAIN_MAX inf",
    "DOMAIN_MAX one",
    "DOMAIN_MIN 0x0",
    "\t DOMAIN_MAX\t2\t",
    # A range of one value cannot be 0..1, whichever bound it was meant for.
    "LUT_3D_INPUT_RANGE 1",
    "LUT_3D_INPUT_RANGE 0",
    "lut_3d_input_range 2",
])
def test_a_lut_over_another_input_domain_is_refused(cube, cache_dir, capsys, line):
    # The array has no place for a domain and is applied over 0..1: such a LUT would
    # grade every colour wrongly without a word.
    path = cube(["LUT_3D_SIZE 2", "DOMAIN_MIN 0 0 0", line, *_good()])
    with pytest.raises(ValueError) as info:
        cubeload(path)
    assert str(info.value) == f"Error: {path}, line 3: {line.strip()}: only LUTs over the input domain 0..1 are supported"
    assert capsys.readouterr().out == f"Error cubeload: {info.value}\n"
    assert cache_files(cache_dir) == []


@pytest.mark.parametrize("line", ["domain_max 2 2 2", "domain_max 2"])
@pytest.mark.parametrize("text, number", [
    ("\ufeff{}\nLUT_3D_SIZE 2\n", 1),
    ("LUT_3D_SIZE 2\r{}\r", 2),
    ("LUT_3D_SIZE 2\r\n\r\n{}\r\n", 3),
], ids=["byte_order_mark", "cr", "crlf"])
def test_a_domain_line_is_found_in_every_line_layout(cube, text, number, line):
    path = cube((text.format(line) + "\n".join(_good()) + "\n").encode())
    with pytest.raises(ValueError, match=f"^Error: .*, line {number}: {line}: only LUTs over"):
        cubeload(path)


@pytest.mark.parametrize("use_cache", [True, False])
@pytest.mark.parametrize("line", ["DOMAIN_MAX 2 2 2", "domain_max 2 2 2", "LUT_3D_INPUT_RANGE 0 2", "DOMAIN_MAX 2",
                                  "domain_min -1", "LUT_3D_INPUT_RANGE 1"])
def test_a_cached_lut_of_another_input_domain_is_not_served(cube, cache_dir, capsys, cache_use, line, use_cache):
    # An entry under the digest of such content, stored by a build that took it or
    # planted, must not grade over 0..1 what was made over another domain.
    path = cube(["LUT_3D_SIZE 2", line, *_good()])
    cache_file = cache_dir / (digest_of(path) + ".npy")
    cache_dir.mkdir(parents=True)
    cache_file.write_bytes(GOOD_NPY)
    with pytest.raises(ValueError) as info:
        cubeload(path, use_cache)
    assert str(info.value) == f"Error: {path}, line 2: {line}: only LUTs over the input domain 0..1 are supported"
    assert capsys.readouterr().out == f"Error cubeload: {info.value}\n"
    assert cache_use == []
    assert cache_file.read_bytes() == GOOD_NPY


@pytest.mark.parametrize("offset", [0, 5000, 9000, 70000])
def test_undecodable_text_fails_as_reading_the_file_as_text_does(cube, cache_dir, capsys, offset):
    # The decoder works in pieces, so the position in the message depends on where the
    # bad byte falls; it must read as the interpreter's own text read reports it.
    if codecs.lookup(locale.getpreferredencoding(False)).name != "utf-8":
        pytest.skip("the bad byte is chosen for a UTF-8 locale")
    body = ("LUT_3D_SIZE 2\n" + "\n".join(_good()) + "\n").encode()
    path = cube(b"# " + b"x" * offset + b"\n" + b"# caf\xe9\r\n" + body)
    with pytest.raises(UnicodeDecodeError) as info:
        cubeload(path)
    with pytest.raises(UnicodeDecodeError) as reference, open(path) as file:
        file.readlines()
    assert str(info.value) == str(reference.value)
    assert capsys.readouterr().out == f"Error cubeload: {info.value}\n"
    assert cache_files(cache_dir) == []


def test_missing_file(tmp_path, cache_dir, capsys):
    path = str(tmp_path / "nowhere" / "grade.cube")
    with pytest.raises(FileNotFoundError) as info:
        cubeload(path)
    assert str(info.value) == f"Error: {path} not found."
    assert capsys.readouterr().out == f"Error cubeload: Error: {path} not found.\n"
    assert not cache_dir.exists()


def test_broken_link_counts_as_missing(tmp_path, capsys):
    link = tmp_path / "link.cube"
    link.symlink_to(tmp_path / "gone.cube")
    with pytest.raises(FileNotFoundError, match="not found"):
        cubeload(str(link))


def test_a_directory_fails_with_the_interpreters_error(tmp_path, capsys):
    with pytest.raises(IsADirectoryError) as info:
        cubeload(str(tmp_path))
    assert capsys.readouterr().out == f"Error cubeload: {info.value}\n"


@pytest.mark.parametrize("path", [pathlib.Path("grade.cube"), b"grade.cube", None])
def test_path_must_be_a_str(capsys, cache_dir, path):
    with pytest.raises(TypeError, match=r"Argument 'file_path' has incorrect type \(expected str, got "):
        cubeload(path)
    assert capsys.readouterr().out == ""
    assert not cache_dir.exists()


def test_str_subclass_is_refused(cube):
    class Path(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Path"):
        cubeload(Path(cube(["LUT_3D_SIZE 2", *_good()])))


# ------------------------------------------------------------------------- the cache


def test_first_read_writes_the_cache_file_named_by_content(cube, cache_dir):
    values = random_values(3, seed=7)
    path = cube(["LUT_3D_SIZE 3", *data_lines(values)])
    cubeload(path, use_cache=True)
    assert cache_files(cache_dir) == [digest_of(path) + ".npy"]
    np.testing.assert_array_equal(np.load(cache_dir / (digest_of(path) + ".npy")), expected_lut(values, 3))


def test_cache_hit_loads_without_parsing(cube, cache_dir, cache_use):
    path = cube(["LUT_3D_SIZE 2", *_good()])
    first = cubeload(path)
    assert cache_use == ["write"]  # parsed, cached
    cache_use.clear()
    again = cubeload(path)
    assert cache_use == ["load"]
    assert again is not first
    np.testing.assert_array_equal(again.get(), first.get())


def test_equal_content_shares_one_cache_file(cube, cache_dir, capsys):
    lines = ["LUT_3D_SIZE 2", *_good()]
    first, second = cube(lines, "a.cube"), cube(lines, "b.cube")
    cubeload(first)
    # Plant another valid LUT under the shared name: the second path must return it.
    planted = np.arange(24, dtype=np.float32).reshape(2, 2, 2, 3)
    np.save(cache_dir / (digest_of(first) + ".npy"), planted)
    np.testing.assert_array_equal(cubeload(second).get(), planted)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("use_cache", [False, 0, "", None])
def test_cache_off_parses_and_rewrites_the_cache_file(cube, cache_dir, use_cache, cache_use):
    values = random_values(2, seed=8)
    path = cube(["LUT_3D_SIZE 2", *data_lines(values)])
    cache_file = cache_dir / (digest_of(path) + ".npy")
    cache_dir.mkdir(parents=True)
    np.save(cache_file, np.zeros((2, 2, 2, 3), np.float32))
    lut = cubeload(path, use_cache)
    assert cache_use == ["write"]
    np.testing.assert_array_equal(lut.get(), expected_lut(values, 2))
    np.testing.assert_array_equal(np.load(cache_file), expected_lut(values, 2))


def test_changed_content_gets_a_new_cache_file_beside_the_old(cube, cache_dir):
    lines = ["LUT_3D_SIZE 2", *_good()]
    path = cube(lines, "grade.cube")
    old = cubeload(path).get()
    lines[1] = "0.25 0.5 0.75"
    cube(lines, "grade.cube")
    new = cubeload(path).get()
    assert len(cache_files(cache_dir)) == 2
    assert new[0, 0, 0].tolist() == [0.25, 0.5, 0.75] and old[0, 0, 0].tolist() != [0.25, 0.5, 0.75]
    np.testing.assert_array_equal(new[1:], old[1:])


def _npy_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


GOOD_NPY = _npy_bytes(np.ones((2, 2, 2, 3), np.float32))
BAD_CACHES = [
    ("garbage", b"not an array file"),
    ("empty", b""),
    ("truncated", GOOD_NPY[: len(GOOD_NPY) - 10]),
    ("header_only", GOOD_NPY[:128]),
    ("pickled_object", _npy_bytes(np.array([{"a": 1}], dtype=object))),
    ("wrong_shape", _npy_bytes(np.ones((2, 2, 3), np.float32))),
    ("wrong_dtype", _npy_bytes(np.ones((2, 2, 2, 3), np.float64))),
    ("non_cubic", _npy_bytes(np.ones((2, 3, 2, 3), np.float32))),
    ("size_one", _npy_bytes(np.ones((1, 1, 1, 3), np.float32))),
    ("fortran_order", _npy_bytes(np.asfortranarray(np.ones((2, 2, 2, 3), np.float32)))),
]


@pytest.mark.parametrize("content", [b[1] for b in BAD_CACHES], ids=[b[0] for b in BAD_CACHES])
def test_unusable_cache_file_is_replaced_by_a_fresh_parse(cube, cache_dir, capsys, content):
    values = random_values(2, seed=9)
    path = cube(["LUT_3D_SIZE 2", *data_lines(values)])
    cache_file = cache_dir / (digest_of(path) + ".npy")
    cache_dir.mkdir(parents=True)
    cache_file.write_bytes(content)

    lut = cubeload(path)
    np.testing.assert_array_equal(lut.get(), expected_lut(values, 2))
    first, second, *rest = capsys.readouterr().out.split("\n")
    assert first.startswith("Error cubeload: ") and len(first) > len("Error cubeload: ")
    assert second == f"Rreading {path} again."
    assert rest == [""]
    np.testing.assert_array_equal(np.load(cache_file), expected_lut(values, 2))
    assert cache_files(cache_dir) == [cache_file.name]

    cubeload(path)
    assert capsys.readouterr().out == ""


def test_cache_file_that_vanishes_before_its_load_is_parsed_again(cube, cache_dir, monkeypatch, capsys):
    """Another process may delete the file between the look at it and its read."""
    values = random_values(2, seed=13)
    path = cube(["LUT_3D_SIZE 2", *data_lines(values)])
    cubeload(path)
    cache_file = cache_dir / (digest_of(path) + ".npy")

    def stat(name, *args, **kwargs):
        try:
            return os.stat(name, *args, **kwargs)
        finally:
            if name == str(cache_file):
                os.remove(name)

    with monkeypatch.context() as patch:
        patch_os(patch, stat=stat)
        lut = cubeload(path)
    np.testing.assert_array_equal(lut.get(), expected_lut(values, 2))
    assert capsys.readouterr().out.split("\n")[1] == f"Rreading {path} again."
    np.testing.assert_array_equal(np.load(cache_file), expected_lut(values, 2))


def test_interrupt_during_the_load_passes_through_untouched(cube, cache_dir, monkeypatch, capsys):
    path = cube(["LUT_3D_SIZE 2", *_good()])
    cubeload(path)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(C.cp, "load", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cubeload(path)
    assert capsys.readouterr().out == ""
    assert cache_files(cache_dir) == [digest_of(path) + ".npy"]


def test_cache_is_written_under_a_temporary_name_then_renamed(cube, cache_dir, monkeypatch):
    path = cube(["LUT_3D_SIZE 2", *_good()])
    final = cache_dir / (digest_of(path) + ".npy")
    real_save = C.cp.save
    seen = []

    def spy(file, array, *args, **kwargs):
        seen.append(final.exists())
        return real_save(file, array, *args, **kwargs)

    monkeypatch.setattr(C.cp, "save", spy)
    cubeload(path)
    assert seen == [False]
    assert cache_files(cache_dir) == [final.name]


def test_failed_cache_write_leaves_no_file_and_returns_the_lut_with_a_warning(cube, cache_dir, monkeypatch, capsys):
    values = random_values(2, seed=4)
    path = cube(["LUT_3D_SIZE 2", *data_lines(values)])

    def full_disk(file, array, *args, **kwargs):
        file.write(b"\x93NUMPY partial")
        raise OSError(28, "No space left on device")

    with monkeypatch.context() as patch:
        patch.setattr(C.cp, "save", full_disk)
        lut = cubeload(path)
    np.testing.assert_array_equal(lut.get(), expected_lut(values, 2))
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("Warning cubeload: the LUT cache ") and "No space left on device" in err
    assert err.count("\n") == 1
    assert os.listdir(cache_dir) == []

    assert cubeload(path).shape == (2, 2, 2, 3)
    assert capsys.readouterr() == ("", "")
    assert cache_files(cache_dir) == [digest_of(path) + ".npy"]


def test_cache_directory_comes_from_the_module_attribute_at_call_time(cube, tmp_path, monkeypatch):
    calls = []
    elsewhere = tmp_path / "elsewhere" / "deeper"

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return str(elsewhere)

    monkeypatch.setattr(C, "user_cache_dir", fake)
    path = cube(["LUT_3D_SIZE 2", *_good()])
    cubeload(path)
    assert calls == [((), {"appname": "korbane", "appauthor": False, "version": "1", "ensure_exists": True})]
    assert os.listdir(elsewhere) == [digest_of(path) + ".npy"]


def test_keywords_bind(cube):
    path = cube(["LUT_3D_SIZE 2", *_good()])
    assert cubeload(use_cache=False, file_path=path).shape == (2, 2, 2, 3)
    with pytest.raises(TypeError):
        cubeload(path, True, None)


# ------------------------------------------------------------------ what is read, and how


def test_only_regular_files_are_read(run_isolated, tmp_path):
    # /dev/zero would be read until memory runs out and a FIFO would block forever;
    # the child runs with a memory ceiling and a time limit so a regression fails here.
    fifo = tmp_path / "lut.cube"
    os.mkfifo(fifo)
    script = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
from korbane.color.cubeload import cubeload
for path in ("/dev/zero", {str(fifo)!r}):
    try:
        cubeload(path)
    except OSError as e:
        print("refused", str(e).endswith("is not a regular file."))
"""
    done = run_isolated(script, timeout=60, env=dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache")))
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("refused True") == 2


def test_a_file_replaced_during_a_call_never_poisons_the_cache(cube, cache_dir, monkeypatch):
    """An editor saving or a live reload may replace the file at any moment. The LUT
    stored under a content's digest must be that content's: every later reader of
    that content, in any process, would grade with it."""
    old, new = random_values(2, seed=10), random_values(2, seed=11)
    path = cube(["LUT_3D_SIZE 2", *data_lines(old)], "grade.cube")
    old_digest = digest_of(path)

    def join(folder, name):
        # Between the read that the digest comes from and the parse.
        if name.endswith(".npy"):
            cube(["LUT_3D_SIZE 2", *data_lines(new)], "grade.cube")
        return os.path.join(folder, name)

    with monkeypatch.context() as patch:
        patch_os(patch, path={"join": join})
        lut = cubeload(path)
    np.testing.assert_array_equal(lut.get(), expected_lut(old, 2))
    assert cache_files(cache_dir) == [old_digest + ".npy"]
    np.testing.assert_array_equal(np.load(cache_dir / (old_digest + ".npy")), expected_lut(old, 2))
    # Another file of the old content is read from the cache, the new content parsed.
    np.testing.assert_array_equal(cubeload(cube(["LUT_3D_SIZE 2", *data_lines(old)])).get(), expected_lut(old, 2))
    np.testing.assert_array_equal(cubeload(path).get(), expected_lut(new, 2))


@pytest.mark.parametrize("lines", [
    ["LUT_3D_SIZE 2", *_good()],
    ["TITLE \"t\"", "LUT_3D_SIZE 2", *_good()],
    [*_good()[:1], "LUT_3D_SIZE 2", *_good()[1:]],
], ids=["size_first", "title_first", "data_first"])
def test_a_utf8_byte_order_mark_is_not_part_of_the_first_line(cube, lines):
    path = cube(("\ufeff" + "\n".join(lines) + "\n").encode("utf-8"))
    np.testing.assert_array_equal(cubeload(path, use_cache=False).get(), expected_lut(random_values(2, seed=6), 2))


@pytest.mark.parametrize("blocked", ["cache_home", "cache_folder"])
def test_an_unwritable_cache_warns_and_returns_the_lut(cube, cache_dir, monkeypatch, capsys, blocked):
    # A plain file where a folder should be cannot be written by anyone, root included.
    values = random_values(2, seed=3)
    path = cube(["LUT_3D_SIZE 2", *data_lines(values)])
    if blocked == "cache_home":
        cache_dir.parent.parent.mkdir(parents=True)
        cache_dir.parent.parent.joinpath("korbane").write_bytes(b"")
    else:
        cache_dir.parent.mkdir(parents=True)
        cache_dir.write_bytes(b"")
    lut = cubeload(path)
    np.testing.assert_array_equal(lut.get(), expected_lut(values, 2))
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("Warning cubeload: the LUT cache ") and err.endswith("without caching.\n")


def make_entry(where, kind):
    """Puts something that is not a regular file at the cache path `where`."""
    where.parent.mkdir(parents=True, exist_ok=True)
    if kind == "directory":
        where.mkdir()
        (where / "inside").write_bytes(b"")
    elif kind == "fifo":
        os.mkfifo(where)
    else:
        where.symlink_to("/dev/null")


ENTRY_KINDS = {"directory": os.path.isdir, "fifo": lambda p: stat.S_ISFIFO(os.stat(p).st_mode),
               "link_to_a_device": os.path.islink}


@pytest.mark.parametrize("use_cache", [True, False])
@pytest.mark.parametrize("kind", ENTRY_KINDS)
def test_a_cache_entry_that_is_not_a_regular_file_is_left_alone(run_isolated, tmp_path, kind, use_cache):
    # A FIFO would block the read or the write forever (so this runs in a child with a
    # time limit), a folder can be neither loaded nor replaced, a device would be read
    # empty or written away. None of it may cost the caller the LUT.
    values = random_values(2, seed=12)
    path = tmp_path / "grade.cube"
    path.write_text("\n".join(["LUT_3D_SIZE 2", *data_lines(values)]) + "\n")
    entry = tmp_path / "cache" / "korbane" / "1" / (digest_of(path) + ".npy")
    make_entry(entry, kind)
    result = tmp_path / "lut.npy"
    script = f"""
import numpy as np
from korbane.color.cubeload import cubeload
np.save({str(result)!r}, cubeload({str(path)!r}, {use_cache}).get())
"""
    done = run_isolated(script, timeout=60, env=dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache")))
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(np.load(result), expected_lut(values, 2))
    assert done.stdout == ""
    assert done.stderr == (f"Warning cubeload: the LUT cache entry {entry} is not a regular file; "
                           "the LUT is returned without caching.\n")
    assert ENTRY_KINDS[kind](entry)


@pytest.mark.parametrize("before", ["absent", "regular"])
def test_a_fifo_put_in_the_cache_after_the_look_blocks_nothing(run_isolated, tmp_path, before):
    # The cache path is looked at before it is read or written; a FIFO that takes its
    # place just after must neither block the read nor the write.
    values = random_values(2, seed=14)
    path = tmp_path / "grade.cube"
    path.write_text("\n".join(["LUT_3D_SIZE 2", *data_lines(values)]) + "\n")
    entry = tmp_path / "cache" / "korbane" / "1" / (digest_of(path) + ".npy")
    entry.parent.mkdir(parents=True)
    if before == "regular":
        entry.write_bytes(_npy_bytes(np.zeros((2, 2, 2, 3), np.float32)))
    result = tmp_path / "lut.npy"
    script = f"""
import os
import numpy as np
import korbane.color.cubeload as C

entry = {str(entry)!r}
def swapped(look):
    def spy(name, *args, **kwargs):
        try:
            return look(name, *args, **kwargs)
        finally:
            if name == entry:
                if os.path.lexists(entry):
                    os.remove(entry)
                os.mkfifo(entry)
    return spy

class Path:
    exists = staticmethod(swapped(os.path.exists))
    def __getattr__(self, name):
        return getattr(os.path, name)

class Os:
    stat = staticmethod(swapped(os.stat))
    path = Path()
    def __getattr__(self, name):
        return getattr(os, name)

C.os = Os()
np.save({str(result)!r}, C.cubeload({str(path)!r}).get())
"""
    done = run_isolated(script, timeout=60, env=dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache")))
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(np.load(result), expected_lut(values, 2))


def test_a_device_put_in_the_cache_after_the_look_is_not_opened(cube, cache_dir, monkeypatch, capsys):
    # Opening a device can itself do something (rewind a tape, truncate what it
    # stands for): the cache write must refuse it before opening it, not after.
    values = random_values(2, seed=16)
    path = cube(["LUT_3D_SIZE 2", *data_lines(values)])
    entry = cache_dir / (digest_of(path) + ".npy")
    opened = []
    real_open = os.open

    def spy_open(name, *args, **kwargs):
        opened.append(os.fspath(name))
        return real_open(name, *args, **kwargs)

    def stat(name, *args, **kwargs):
        try:
            return os.stat(name, *args, **kwargs)
        finally:
            if name == str(entry):
                entry.symlink_to(os.devnull)

    with monkeypatch.context() as patch:
        patch_os(patch, stat=stat)
        patch.setattr(os, "open", spy_open)
        lut = cubeload(path)
    np.testing.assert_array_equal(lut.get(), expected_lut(values, 2))
    assert os.devnull not in opened
    err = capsys.readouterr().err
    assert err.startswith(f"Warning cubeload: the LUT cache {entry} cannot be written (")
    assert "is not a regular file" in err


def test_a_damaged_cache_file_that_cannot_be_removed_warns_and_returns_the_lut(cube, cache_dir, monkeypatch, capsys):
    # A cache folder the user may not write. Root may remove files whatever the
    # permissions say, so the refusal comes from the module's os.remove.
    values = random_values(2, seed=15)
    path = cube(["LUT_3D_SIZE 2", *data_lines(values)])
    cache_file = cache_dir / (digest_of(path) + ".npy")
    cache_dir.mkdir(parents=True)
    cache_file.write_bytes(b"damaged")

    def remove(name, *args, **kwargs):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), name)

    patch_os(monkeypatch, remove=remove)
    lut = cubeload(path)
    np.testing.assert_array_equal(lut.get(), expected_lut(values, 2))
    out, err = capsys.readouterr()
    first, second, rest = out.split("\n")
    assert first.startswith("Error cubeload: ") and second == f"Rreading {path} again." and rest == ""
    assert err == (f"Warning cubeload: the damaged LUT cache file {cache_file} cannot be removed "
                   f"([Errno {errno.EACCES}] {os.strerror(errno.EACCES)}: '{cache_file}'); "
                   "the LUT is returned without caching.\n")
    assert cache_file.read_bytes() == b"damaged"
