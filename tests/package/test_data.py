"""The file readers."""
import os

import numpy as np
import pytest

import qova
from qova.data.readers import DataError, LayoutNote, read_data


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("name, text, expected", [
    ("a.csv", "1,2,3\n4,5,6\n", [[1, 2, 3], [4, 5, 6]]),
    ("a.csv", "x1, x2, x3\n1,2,3\n\n4,5,6e0\n", [[1, 2, 3], [4, 5, 6]]),
    ("a.dat", "  1.0e+00   2\n 3 4.5\n", [[1, 2], [3, 4.5]]),
    ("a.txt", "1\t2\n3\t4\n", [[1, 2], [3, 4]]),
])
def test_text_loaders(tmp_path, name, text, expected):
    assert np.array_equal(qova.load_data(write(tmp_path, name, text)), expected)


LINES = ["x1,x2,x3", "1,2,3", "4,5,6", "", "7,8,9e0", "10,11,12"]


@pytest.mark.parametrize("ends", [["\n"], ["\r\n"], ["\r"],
                                  ["\n", "\r", "\r\n"]],
                         ids=["LF", "CR LF", "CR", "mixed"])
@pytest.mark.parametrize("chunk", [None, 3, 7, 16])
def test_every_line_break_reads_alike(tmp_path, monkeypatch, ends, chunk):
    # small chunks put a CR LF across the end of a chunk and a line's end
    # past it
    from qova.data import readers
    if chunk is not None:
        monkeypatch.setattr(readers, "_CHUNK_BYTES", chunk)
        monkeypatch.setattr(readers, "_LINE_PIECE_BYTES", 2)
    text = "".join(line + ends[i % len(ends)] for i, line in enumerate(LINES))
    path = tmp_path / "a.csv"
    path.write_bytes(text.encode())
    assert qova.load_data(str(path)).tolist() == [
        [1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]


@pytest.mark.parametrize("ends", ["\r", "\r\n"], ids=["CR", "CR LF"])
def test_a_bad_cell_is_named_at_its_line_whatever_the_breaks(tmp_path, ends):
    path = tmp_path / "a.csv"
    path.write_bytes(ends.join(["1,2,3", "4,5,6", "7,x,9", ""]).encode())
    with pytest.raises(DataError, match="line 3, column 2: 'x' is not"):
        qova.load_data(str(path))


@pytest.mark.parametrize("name, text, message", [
    ("a.csv", "1,2,3\n4,5\n", "line 2: 2 values where the first sample has 3"),
    ("a.csv", "1,2,3\n4,five,6\n", "line 2, column 2: 'five' is not a number"),
    ("a.csv", "1,2,3\n4,nan,6\n", "line 2, column 2: nan is not a finite"),
    ("a.csv", "a,b\n", "holds no samples"),
    ("a.csv", "", "holds no samples"),
    ("a.dat", "1 2 3\n4 5 6 7\n", "line 2: 4 values"),
    ("a.xlsx", "1,2\n", "unsupported file type"),
])
def test_text_loaders_name_the_problem(tmp_path, name, text, message):
    with pytest.raises(DataError, match=message):
        qova.load_data(write(tmp_path, name, text))


def test_loaders_report_unreadable_files(tmp_path):
    with pytest.raises(DataError, match="cannot read"):
        qova.load_data(str(tmp_path / "missing.csv"))
    (tmp_path / "folder.csv").mkdir()
    with pytest.raises(DataError, match="cannot read"):
        qova.load_data(str(tmp_path / "folder.csv"))
    binary = tmp_path / "b.csv"
    binary.write_bytes(b"\xff\xfe\x00\x81")
    with pytest.raises(DataError):
        qova.load_data(str(binary))


@pytest.mark.parametrize("array, message", [
    (np.zeros(4), "two-dimensional"),
    (np.array([[1.0, np.inf]]), "row 1, column 2"),
    (np.array([["a", "b"]]), "two-dimensional array of numbers"),
    (np.array([[object()]], dtype=object), "not a plain NumPy array"),
])
def test_npy_loader_refuses(tmp_path, array, message):
    path = str(tmp_path / "a.npy")
    np.save(path, array, allow_pickle=True)
    with pytest.raises(DataError, match=message):
        qova.load_data(path)


def test_npy_loader(tmp_path):
    path = str(tmp_path / "a.npy")
    np.save(path, np.arange(6).reshape(3, 2))
    x = qova.load_data(path)
    assert x.dtype == float and np.array_equal(x, [[0, 1], [2, 3], [4, 5]])


@pytest.mark.parametrize("shape, transpose, turned", [
    # only the Tennessee Eastman training shapes are recognised unasked
    ((52, 7), None, False),
    ((52, 479), None, False),
    ((52, 480), None, True),
    ((52, 500), None, True),
    ((52, 500), False, False),
    ((7, 52), None, False),
    ((52, 52), None, False),
    ((52, 7), True, True),
])
def test_dat_is_turned_only_when_recognised_or_asked(tmp_path, shape,
                                                     transpose, turned):
    data = np.arange(np.prod(shape), dtype=float).reshape(shape)
    path = str(tmp_path / "t.dat")
    np.savetxt(path, data)
    loaded = read_data(path, transpose=transpose)
    assert np.array_equal(loaded.samples, data.T if turned else data)
    recognised = turned and transpose is None
    assert len(loaded.notes) == recognised
    if recognised:
        assert loaded.notes[0].startswith(path + ": read as the Tennessee "
                                          "Eastman training layout")


def test_tennessee_eastman_files(tep_dir):
    with pytest.warns(LayoutNote, match="52 variables by 500 samples"):
        train = qova.load_data(os.path.join(tep_dir, "d00.dat"))
    test = qova.load_data(os.path.join(tep_dir, "d00_te.dat"))
    assert train.shape == (500, 52) and test.shape == (960, 52)
    # turned, not reshaped: every variable keeps its operating level
    spread = test.std(axis=0)
    assert np.all(np.abs(train.mean(axis=0) - test.mean(axis=0)) < 3 * spread)
    assert np.all(train.max(axis=0) > train.min(axis=0))


@pytest.mark.parametrize("content, n, message", [
    (None, 6, "--names tep names the 52 Tennessee Eastman variables, but "
              "the data has 6"),
    ("a\nb\n", 3, "names 2 variables, but the data has 3"),
    ("a\n" + "x" * 81 + "\n", 2, "a name of more than 80 characters"),
    (b"\xff\xfe", 1, "is not UTF-8 text"),
])
def test_names_that_do_not_fit_are_named(tmp_path, content, n, message):
    from qova.data.names import read_names
    spec = "tep"
    if content is not None:
        path = tmp_path / "names.txt"
        path.write_bytes(content if isinstance(content, bytes)
                         else content.encode())
        spec = str(path)
    with pytest.raises(DataError, match=message):
        read_names(spec, n)


def test_names_one_a_line(tmp_path):
    from qova.data.names import TEP_NAMES, read_names
    path = tmp_path / "names.txt"
    path.write_bytes("\ufeff flow in \r\n\r\npressure\rlevel\n".encode())
    assert read_names(str(path), 3) == ["flow in", "pressure", "level"]
    tep = read_names("tep", 52)
    assert (tep[0], tep[40], tep[41], tep[51]) == (
        "XMEAS(1) A feed", "XMEAS(41) product H", "XMV(1) D feed flow",
        "XMV(11) condenser cooling water flow")
    assert tep == list(TEP_NAMES)
