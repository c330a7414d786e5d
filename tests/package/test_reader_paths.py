"""The text reader's bulk parse against its careful line-by-line path: each
file is read twice, once with the bulk parser taking what it can and once
line by line, and both give the same samples bit for bit and the same notes,
or the same error message."""
import os

import numpy as np
import pytest

from qova.data import readers
from qova.data.readers import DataError, read_data

BOM = b"\xef\xbb\xbf"

# np.fromstring's parse runs on every NumPy, the C reader's where NumPy has
# one: both are checked here wherever they run.
PARSERS = ["by_fromstring"] + (["by_loadtxt"] if readers._C_TEXT_READER
                               else [])
BOTH = tuple(PARSERS)
C_READER = ("by_loadtxt",)


def _late_bad_line(cell):
    rows = ["%d,%d.25,%de-3" % (i, -i, 3 * i) for i in range(3000)]
    rows[2718] = "2718,%s,1" % cell
    return "a,b,c\n" + "\n".join(rows) + "\n"


def _rows(n, fmt, delimiter, end="\n"):
    return "".join(delimiter.join(fmt % (i * 7.25 + j) for j in range(3))
                   + end for i in range(n))


# (name, content, parsers that must take every chunk they are offered):
# a file the bulk parse should read whole names its parsers, so that the
# comparison is never between two careful reads.
FILES = [
    # delimiters, header, index column
    ("a.csv", "a,b,c\n" + _rows(50, "%.6g", ","), BOTH),
    ("a.csv", _rows(50, "%.17g", ","), BOTH),
    ("a.csv", "x;y;z\n" + _rows(50, "%.3f", ";"), BOTH),
    ("a.tsv", "x\ty\tz\n" + _rows(50, "%.9e", "\t"), BOTH),
    ("a.txt", _rows(50, "%.9e", "   "), BOTH),
    ("a.txt", _rows(50, "%.9e", " \t "), BOTH),
    ("a.csv", ",a,b\n" + "".join("%d,%d.5,%d\n" % (i, i, -i)
                                 for i in range(50)), BOTH),
    ("a.csv", ",a,b\n" + "".join("%d,%d.5,%d\n" % (i + 1, i, -i)
                                 for i in range(50)), BOTH),
    ("a.csv", "0,1,2\n" + _rows(50, "%.4f", ","), BOTH),
    ("a.csv", "1, 2 ,3\n 4 ,5, 6 \n", BOTH),
    # exponents, signs, leading zeros, the edges of float64, and digit
    # strings a parser that does not round correctly gets wrong
    ("a.csv", "1e5,-2.5E-3,+3e+2\n.5,5.,-.5e-0\n007,00.5e003,-0\n", BOTH),
    ("a.csv", "1.7976931348623157e308,2.2250738585072014e-308,5e-324\n"
              "2.4703282292062328e-324,2.4703282292062327e-324,1e-400\n"
              "0." + "0" * 400 + "1,-1e-330,4.9406564584124654e-324\n", BOTH),
    ("a.csv", "9007199254740993,9007199254740993.0000000001,"
              "0.1000000000000000055511151231257827\n"
              "2.2250738585072011e-308,1.00000000000000011102230246251565,"
              "123456789012345678901234567890e-30\n", BOTH),
    # one column, one row, no final line break
    ("a.txt", "1.5\n-2\n3e1\n", BOTH),
    ("a.csv", "1,2,3\n", BOTH),
    ("a.csv", "1,2\n3,4", BOTH),
    # CRLF, and a BOM before names or numbers
    ("a.csv", "a,b\r\n1,2\r\n3,4\r\n", BOTH),
    ("a.txt", " 1 2\r\n 3 4\r\n", BOTH),
    ("a.csv", BOM + b"x,y\n1,2\n3,4\n", BOTH),
    ("a.csv", BOM + b"1,2\n3,4\n", BOTH),
    ("a.csv", BOM + b"1,2\r\n3,4\r\n", BOTH),
    # blank lines: between, at the end, spaces only, CRLF only
    ("a.csv", "1,2\n\n3,4\n\n\n", C_READER),
    ("a.csv", "1,2\r\n\r\n3,4\r\n", C_READER),
    ("a.txt", "1 2\n  \n\t\n3 4\n", C_READER),
    ("a.csv", "1,2\n   \n3,4\n", ()),
    ("a.csv", "\n\n1,2\n3,4\n", BOTH),
    # trailing delimiters and blanks
    ("a.txt", "1 2 \n3 4\t\n", BOTH),
    ("a.csv", "1,2,\n3,4,\n", ()),
    ("a.csv", "1,2\n3,4,\n", ()),
    ("a.csv", "1;2;\n3;4;\n", ()),
    # NaN and infinity text, and overflow to infinity, are refused
    ("a.csv", "1,2\n3,nan\n", ()),
    ("a.csv", "1,2\n3,NaN\n", ()),
    ("a.txt", "1 2\n-inf 4\n", ()),
    ("a.txt", "1 2\n3 Infinity\n", ()),
    ("a.csv", "1,2\n3,1e999\n", ()),
    ("a.csv", "1,2\n3,-1" + "0" * 400 + "\n", ()),
    # not one number in a cell
    ("a.csv", "1,2\n3,\n", ()),
    ("a.csv", "1,2\n3,,\n", ()),
    ("a.csv", "1,2,3\n4 5,,6\n", ()),
    ("a.csv", "1,2\n3,4 5\n", ()),
    ("a.csv", "1,2\n3,1e\n", ()),
    ("a.csv", "1,2\n3,.\n", ()),
    ("a.csv", "1,2\n3,-\n", ()),
    ("a.csv", "1,2\n3,1e+\n", ()),
    ("a.csv", "1,2\n3,+-1\n", ()),
    ("a.csv", "1,2\n3,1-2\n", ()),
    ("a.csv", "1,2\n3,1.2.3\n", ()),
    ("a.csv", "1,2\n3,e5\n", ()),
    ("a.csv", "1,2\n3,1_0\n", ()),
    ("a.csv", "1,2\n3,0x10\n", ()),
    ("a.csv", '1,2\n3,"4"\n', ()),
    ("a.csv", "1,2\n3,4#5\n", ()),
    ("a.csv", "x;y\n1,5;2,5\n", ()),
    # bytes that are blanks or no text to another decoder, in a chunk of
    # their own when chunks are small: the careful path refuses what is not
    # UTF-8 and strips what UTF-8 decodes to a blank
    ("a.csv", b"1,2\n" * 4 + b"3,\xa04\n", ()),
    ("a.txt", b"1 2\n" * 4 + b"3 \x854\n", ()),
    ("a.csv", b"1,2\n" * 4 + b"3,\xc2\xa04\n", ()),
    ("a.txt", b"1 2\n" * 4 + b"3\x0c4\n\x0b5\x1c6\n", ()),
    ("a.csv", b"1,2\n" * 4 + b"3,\x0c4\n", ()),
    # a carriage return inside a line is no line break
    ("a.csv", "1,2\r3,4\n", ()),
    ("a.txt", "1 2\r3 4\n", ()),
    ("a.csv", "1,2\n3,4\r\r\n", ()),
    # ragged rows, early and late, and a line of delimiters
    ("a.csv", "1,2,3\n4,5\n", ()),
    ("a.txt", "1 2 3\n4 5 6 7\n", ()),
    ("a.csv", "a,b,c\n1,2\n", ()),
    ("a.csv", _rows(400, "%.5f", ",") + "1,2\n" + _rows(5, "%g", ","), ()),
    ("a.txt", _rows(400, "%.5f", " ") + "1 2 3 4\n", ()),
    ("a.csv", "1,2\n,\n", ()),
    # a bad cell late in the file
    ("a.csv", _late_bad_line("oops"), ()),
    ("a.csv", _late_bad_line("nan"), ()),
    ("a.csv", _late_bad_line("1e400"), ()),
    ("a.csv", _late_bad_line(""), ()),
    # an index column whose count breaks late
    ("a.csv", ",a,b\n" + "".join("%d,%d.5,%d\n" % (i if i != 2900 else 7, i,
                                                  -i) for i in range(3000)),
     BOTH),
]

# The Tennessee Eastman files as they are shipped.
TEP_FILES = ["d00.dat", "d00_te.dat", "d06_te.dat"]


def outcome(path, **kwargs):
    """What a read gives: the samples' bits and the notes, or the error."""
    try:
        loaded = read_data(path, **kwargs)
    except DataError as exc:
        return ("error", str(exc))
    x = loaded.samples
    return ("samples", x.dtype.str, x.shape, x.tobytes(), loaded.notes)


def both_reads(monkeypatch, parser, path, **kwargs):
    """(bulk read, careful read, what the bulk parser returned per chunk)."""
    taken = []
    bulk = getattr(readers._TextReader, parser)

    def spy(self, data):
        out = bulk(self, data)
        taken.append(out is not None)
        return out

    with monkeypatch.context() as patch:
        patch.setattr(readers._TextReader, "bulk", spy)
        fast = outcome(path, **kwargs)
    with monkeypatch.context() as patch:
        patch.setattr(readers._TextReader, "fast", lambda self, data: None)
        careful = outcome(path, **kwargs)
    return fast, careful, taken


def write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return str(path)


@pytest.mark.parametrize("parser", PARSERS)
@pytest.mark.parametrize("chunk", [None, 7, 97])
@pytest.mark.parametrize("name, content, takes", FILES)
def test_bulk_parse_and_careful_path_agree(tmp_path, monkeypatch, parser,
                                           chunk, name, content, takes):
    path = write(tmp_path, name, content)
    if chunk:
        monkeypatch.setattr(readers, "_CHUNK_BYTES", chunk)
    fast, careful, taken = both_reads(monkeypatch, parser, path)
    assert fast == careful
    if parser in takes:
        assert taken and all(taken), taken


@pytest.mark.parametrize("parser", PARSERS)
@pytest.mark.parametrize("chunk", [None, 4096])
@pytest.mark.parametrize("kwargs", [{}, dict(transpose=False)])
@pytest.mark.parametrize("name", TEP_FILES)
def test_tennessee_eastman_files_read_alike(tep_dir, monkeypatch, parser,
                                            chunk, kwargs, name):
    if chunk:
        monkeypatch.setattr(readers, "_CHUNK_BYTES", chunk)
    fast, careful, taken = both_reads(monkeypatch, parser,
                                      os.path.join(tep_dir, name), **kwargs)
    assert fast == careful and fast[0] == "samples"
    assert taken and all(taken), taken


@pytest.mark.parametrize("parser", PARSERS)
@pytest.mark.parametrize("cell, message", [
    ("oops", "line 2720, column 2: 'oops' is not a number"),
    ("nan", "line 2720, column 2: nan is not a finite number"),
    ("1e400", "line 2720, column 2: '1e400' is too large for a float64"),
    ("", "line 2720, column 2: empty cell"),
])
@pytest.mark.parametrize("chunk", [None, 97, 4096])
def test_a_late_bad_cell_is_named_by_its_line(tmp_path, monkeypatch, parser,
                                              cell, message, chunk):
    path = write(tmp_path, "a.csv", _late_bad_line(cell))
    if chunk:
        monkeypatch.setattr(readers, "_CHUNK_BYTES", chunk)
    monkeypatch.setattr(readers._TextReader, "bulk",
                        getattr(readers._TextReader, parser))
    with pytest.raises(DataError) as caught:
        read_data(path)
    assert str(caught.value) == "%s, %s" % (path, message)


def _refused(self, first, data):
    raise AssertionError("line %d went to the careful path" % first)


@pytest.mark.parametrize("parser", PARSERS)
def test_random_values_read_as_float_reads_them(tmp_path, monkeypatch,
                                                parser):
    # 1 to 17 significant digits over the exponent range, subnormals too:
    # every value the bulk parse gives is float() of its text
    rng = np.random.RandomState(3)
    bits = rng.randint(0, 2 ** 62, size=(400, 6), dtype=np.int64)
    bits |= rng.randint(0, 2, size=bits.shape).astype(np.int64) << 63
    x = bits.view(np.float64)
    x[~(np.abs(x) < 1e300)] = 0.5
    x[::9, 3] = rng.randint(1, 2 ** 52, size=x[::9, 3].shape) * 5e-324
    digits = rng.randint(1, 18, size=x.shape)
    cells = [["%.*g" % (int(d), v) for d, v in zip(dr, xr)]
             for dr, xr in zip(digits, x)]
    text = "\n".join(",".join(row) for row in cells) + "\n"
    path = write(tmp_path, "a.csv", text)
    monkeypatch.setattr(readers._TextReader, "bulk",
                        getattr(readers._TextReader, parser))
    monkeypatch.setattr(readers._TextReader, "careful", _refused)
    got = read_data(path, header=False).samples
    expected = np.array([[float(c) for c in row] for row in cells])
    assert got.view(np.int64).tolist() == expected.view(np.int64).tolist()
