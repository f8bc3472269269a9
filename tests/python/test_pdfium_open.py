"""Opening what is not a clean PDF, the bad-input table each in a child
process so that a crash shows as a failure of its own case: missing and
unreadable paths, files that are no PDF, damaged files that qpdf
reconstructs, files rebuilt from their objects when qpdf cannot (no
trailer, no cross-reference stream, cut short), page trees the engine
cannot read; and a process that shares its engine library's name with
pypdfium2."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pymupdf
import pytest

import pdf_backend
from conftest import CORPUS
from pdfgen import make_pdf, text_page
from textcompare import compare_page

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


def mupdf_pages(source) -> int:
    """Pages MuPDF can load; 0 when it cannot open the file (a path or bytes)."""
    try:
        with (pymupdf.open(stream=source, filetype="pdf") if isinstance(source, bytes)
              else pymupdf.open(source, filetype="pdf")) as d:
            return sum(1 for _ in d)
    except Exception:
        return 0


FIVE = make_pdf([{"contents": text_page(f"P{i}")} for i in range(5)])
BOOK = (CORPUS / "tracemonkey.pdf").read_bytes()


def without_table(data: bytes) -> bytes:
    """The file without its cross-reference table, trailer and startxref."""
    return data[:data.rindex(b"\nxref\n") + 1]


def without_trailers(data: bytes) -> bytes:
    """Every trailer dictionary and startxref blanked (tables kept)."""
    out = bytearray(data)
    for m in re.finditer(rb"trailer\s*<<", data):
        end = data.find(b"%%EOF", m.start())
        end = len(data) if end < 0 else end
        out[m.start():end] = b" " * (end - m.start())
    return bytes(out)


def without_xref_streams(data: bytes, last_only: bool = False) -> bytes:
    """Every cross-reference stream (or the last) blanked: only object
    streams say where the objects they hold are."""
    out = bytearray(data)
    found = list(re.finditer(rb"/Type\s*/XRef\b", data))
    for m in found[-1:] if last_only else found:
        start = list(re.finditer(rb"\d+\s+\d+\s+obj\b", data[:m.start()]))[-1].start()
        end = data.index(b"endobj", m.start()) + 6
        out[start:end] = b" " * (end - start)
    return bytes(out)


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
    # Rebuilt from the objects when qpdf finds no trailer.
    ("no table, no trailer", without_table(FIVE), ("opens", 5)),
    ("no trailer, no catalog", without_table(FIVE).replace(b"/Catalog", b"/Katalog"),
     ("raises", RuntimeError, "not a PDF")),
    ("no trailer, catalog names no page tree",
     without_table(FIVE).replace(b"/Pages 2 0 R", b"/Pages 99 0 R"),
     ("raises", RuntimeError, "not a PDF")),
    ("headers with unclosed strings", b"%PDF-1.7\n" + b"1 0 obj (\n" * 200000,
     ("raises", RuntimeError, "not a PDF")),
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


def rebuilt_pages(data: bytes) -> list:
    return [page.get_text().strip() for page in pdf_backend.open_document(data, backend="pdfium")]


def mupdf_page_texts(data: bytes) -> list:
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [page.get_text().strip() for page in doc]


NEW = text_page("NEW")
IN_STREAM = b"BT /F1 24 Tf 72 700 Td (P0) Tj ET\n% 1 0 obj << /Type /Catalog /Pages 99 0 R >> endobj"


@pytest.mark.parametrize("data", [
    # An object defined again further on: the last definition counts.
    without_table(FIVE) + b"4 0 obj\n<< /Length %d >>\nstream\n%s\nendstream\nendobj\n" % (
        len(NEW), NEW),
    # A header written inside stream data is none.
    without_table(make_pdf([{"contents": IN_STREAM}, {"contents": text_page("P1")}])),
    # Of two catalogs, the last defined.
    without_table(FIVE) + b"99 0 obj << /Type /Catalog /Pages 98 0 R >> endobj\n"
    b"98 0 obj << /Type /Pages /Kids [7 0 R] /Count 1 >> endobj\n",
    # A header's text in a string neither ends the object nor starts one.
    without_table(FIVE.replace(b"/Type /Catalog", b"/Type /Catalog /Note (the 2 0 obj below)")),
], ids=["redefined object", "header in stream data", "two catalogs", "header in a string"])
def test_rebuilt_objects_as_mupdf_reads_them(data):
    assert rebuilt_pages(data) == mupdf_page_texts(data)


def assert_words_as_mupdf(ours, theirs, pages, floor=None):
    """The pages' words as PyMuPDF reads them: all of them, or (`floor`,
    by page) as many as on the intact file."""
    for pno in pages:
        try:
            page = ours[pno]
        except RuntimeError as e:
            # A page object lost with the damage: MuPDF reads nothing there either.
            assert "cannot be loaded" in str(e) and not theirs[pno].get_text().strip()
            continue
        fig = compare_page(page, theirs[pno])
        assert fig.words_ok >= (fig.words if floor is None else floor[pno]), (pno, fig.summary())


@pytest.mark.parametrize("name", ["bug1250079.pdf", "bug1980958.pdf"])
def test_garbled_trailer_rebuilt(name):
    path = CORPUS.parent / "corpus-road" / name
    with pymupdf.open(path) as theirs:
        for source in (str(path), path.read_bytes()):
            with pdf_backend.open_document(source, backend="pdfium") as ours:
                assert len(ours) == len(theirs) == 1
                assert_words_as_mupdf(ours, theirs, range(len(theirs)))


# Damaged copies of corpus files: (file, damage). Each opens with the pages
# PyMuPDF opens it with, and reads (first, second and last page) as close to
# PyMuPDF as the intact file does; where PyMuPDF finds no page, the open
# fails as it did.
DAMAGED = [
    ("TAMReview.pdf", "cut at 0.3"),
    ("TAMReview.pdf", "cut at 0.6"),
    ("tracemonkey.pdf", "cut at 0.99"),
    ("tracemonkey.pdf", "no trailers"),
    ("prefilled_f1040.pdf", "cut at 0.7"),
    ("prefilled_f1040.pdf", "no xref streams"),
    ("test_3848.pdf", "no trailers"),
    ("cms-etc-filled.pdf", "no xref streams"),
    # Every dictionary, the catalog among them, inside object streams.
    ("issue16538.pdf", "no xref streams"),
    # Encrypted: its object streams are read decrypted, with what the
    # earlier cross-reference streams say of the encryption; without them
    # nothing can be read.
    ("test-2333.pdf", "last xref stream lost"),
    ("test-2333.pdf", "no xref streams"),
    ("v110-changes.pdf", "last xref stream lost"),
    ("v110-changes.pdf", "cut at 0.5"),
]


def damage(data: bytes, how: str) -> bytes:
    if how.startswith("cut at "):
        return data[:int(len(data) * float(how[7:]))]
    if how == "last xref stream lost":
        return without_xref_streams(data, last_only=True)
    return {"no trailers": without_trailers, "no xref streams": without_xref_streams}[how](data)


@pytest.mark.parametrize("name, how", DAMAGED, ids=[f"{n} {h}" for n, h in DAMAGED])
def test_damaged_copies(name, how):
    intact = (CORPUS / name).read_bytes()
    data = damage(intact, how)
    assert data != intact
    expected = mupdf_pages(data)
    if expected == 0:
        with pytest.raises(RuntimeError, match="not a PDF"):
            pdf_backend.open_document(data, backend="pdfium")
        return
    with pymupdf.open(stream=data) as theirs, \
            pdf_backend.open_document(data, backend="pdfium") as ours, \
            pymupdf.open(stream=intact) as theirs_intact, \
            pdf_backend.open_document(intact, backend="pdfium") as ours_intact:
        assert len(ours) == len(theirs) == expected
        pages = sorted({0, min(1, expected - 1), expected - 1})
        floor = {p: compare_page(ours_intact[p], theirs_intact[p]).words_ok for p in pages}
        assert_words_as_mupdf(ours, theirs, pages, floor)
