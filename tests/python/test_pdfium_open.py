"""Opening what is not a clean PDF, each in a child process so that a crash
shows as a failure of its own case: missing and unreadable paths, files that
are no PDF, damaged files that qpdf reconstructs, page trees the engine
cannot read; and a process that shares its engine library's name with
pypdfium2."""

import json
import os
import pathlib
import subprocess
import sys

import pymupdf
import pytest

from conftest import CORPUS
from pdfgen import make_pdf, text_page

HERE = pathlib.Path(__file__).resolve().parent

# Opens argv[1] (a path, or "@file" for its bytes) and reports what came of it.
CHILD = r"""
import json, os, sys
import pdf_backend
source = sys.argv[1]
if source.startswith("@"):
    source = open(source[1:], "rb").read()
elif source.startswith("#"):
    source = os.fsdecode(bytes.fromhex(source[1:]))
try:
    doc = pdf_backend.get_backend("pdfium").open(source)
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
    sys.exit(0)
pages = []
for i in range(len(doc)):
    try:
        page = doc[i]
        page.rect
        page.get_text("dict")
        pages.append("ok")
    except Exception as e:
        pages.append(f"{type(e).__name__}: {e}")
print(json.dumps({"pages": pages, "name": doc.name}))
"""


def run_child(source: str, tmp_path) -> dict:
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    done = subprocess.run([sys.executable, str(script), source], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def mupdf_pages(path) -> int:
    """Pages MuPDF can load; 0 when it cannot open the file."""
    try:
        with pymupdf.open(path, filetype="pdf") as d:
            return sum(1 for _ in d)
    except Exception:
        return 0


FIVE = make_pdf([{"contents": text_page(f"P{i}")} for i in range(5)])
BOOK = (CORPUS / "tracemonkey.pdf").read_bytes()

# (name, file bytes or a path kind, what must come of it)
#   ("opens", n)            opens with n pages, every one readable
#   ("raises", Class, why)  raises Class; the message names the file and says `why`
BAD_INPUTS = [
    ("missing path", "missing", ("raises", FileNotFoundError, "No such file")),
    ("directory", "directory", ("raises", IsADirectoryError, "Is a directory")),
    ("empty file", b"", ("raises", RuntimeError, "empty")),
    ("one byte", b"%", ("raises", RuntimeError, "not a PDF")),
    ("random bytes", bytes((i * 7919 + 13) % 251 for i in range(5000)),
     ("raises", RuntimeError, "not a PDF")),
    ("truncated at half", BOOK[:len(BOOK) // 2], ("raises", RuntimeError, "not a PDF")),
    ("truncated tail", BOOK[:-7], ("opens", 14)),
    # qpdf reconstructs what the engine refuses.
    ("garbage before the header", b"x" * 2000 + FIVE, ("opens", 5)),
    ("header cut off", FIVE[9:], ("opens", 5)),
    ("catalog names no page tree", FIVE.replace(b"/Pages 2 0 R", b"/Pages 99 0 R"),
     ("raises", RuntimeError, "no page of it can be read")),
    # A sound document without pages is no damage.
    ("empty page tree", make_pdf([]), ("opens", 0)),
]


@pytest.mark.parametrize("name, content, outcome", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_inputs(tmp_path, name, content, outcome):
    path = tmp_path / "input.pdf"
    if content == "directory":
        path = tmp_path / "folder.pdf"
        path.mkdir()
    elif content != "missing":
        path.write_bytes(content)
    sources = [str(path)]
    if isinstance(content, bytes):
        sources.append("@" + str(path))
    for source in sources:
        result = run_child(source, tmp_path)
        where = f"{name} from {'bytes' if source.startswith('@') else 'a path'}"
        if outcome[0] == "opens":
            assert result.get("pages") == ["ok"] * outcome[1], (where, result)
            assert outcome[1] >= mupdf_pages(str(path))
        else:
            _, error, why = outcome
            assert result.get("error") == error.__name__, (where, result)
            assert why in result["message"] and "PDFium backend" in result["message"], result
            if not source.startswith("@"):
                assert str(path) in result["message"], result


def test_non_utf8_file_name(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.pdf"
    with open(raw, "wb") as f:
        f.write(FIVE)
    result = run_child("#" + raw.hex(), tmp_path)
    assert result == {"pages": ["ok"] * 5, "name": os.fsdecode(raw)}


def test_page_counted_but_not_loadable(tmp_path):
    # The page tree counts three pages and holds two: MuPDF counts three too.
    path = tmp_path / "short.pdf"
    path.write_bytes(make_pdf([{"contents": text_page("A")}, {"contents": text_page("B")}])
                     .replace(b"/Count 2", b"/Count 3"))
    result = run_child(str(path), tmp_path)
    assert result["pages"][:2] == ["ok", "ok"]
    assert len(result["pages"]) == len(pymupdf.open(str(path)))
    assert result["pages"][2].startswith("RuntimeError: PDFium backend: page 3 cannot be loaded")
    assert str(path) in result["pages"][2]


EXIT_CHILD = r"""
import sys
if sys.argv[2] == "before":
    import pypdfium2
import pdf_backend
doc = pdf_backend.get_backend("pdfium").open(sys.argv[1])
doc[0].get_text("dict")
if sys.argv[2] == "after":
    import pypdfium2
pypdfium2.PdfDocument(sys.argv[1])[0].get_textpage().get_text_range()
"""


@pytest.mark.parametrize("order", ["before", "after"])
def test_exit_with_pypdfium2_loaded(order):
    # pypdfium2 tears its engine down at exit; our documents still open then
    # must not be closed into its freed state.
    done = subprocess.run(
        [sys.executable, "-c", EXIT_CHILD, str(CORPUS / "tracemonkey.pdf"), order],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
