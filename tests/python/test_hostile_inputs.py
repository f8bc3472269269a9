"""Hostile inputs: small files, each once a crash, an undefined behaviour, a
lost page or a slow path of our own code, run through text extraction, the
stream rewrite, the colour scans and the layout engine. The sanitized suite
runs this file with halting on error, so passing there means no report."""

import json
import pathlib

import pymupdf
import pytest

import pdf_backend
from pdf_backend import colour_probe, form_scrub
from pdf_backend import markupbox as m

pymupdf.TOOLS.mupdf_display_errors(False)

CASES = pathlib.Path(__file__).resolve().parents[3] / "shared" / "fuzz-cases"
PDFS = sorted(CASES.glob("*.pdf"))


def mupdf_text(data):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [page.get_text() for page in doc]


@pytest.mark.parametrize("path", PDFS, ids=lambda p: p.name)
def test_every_case_runs_everywhere(path):
    data = path.read_bytes()
    with pdf_backend.open_document(data, backend="pdfium") as doc:
        texts = [page.get_text() for page in doc]
        doc._named_colour_pages()  # the document-level colour scan
    expected = mupdf_text(data)
    assert len(texts) == len(expected)
    for ours, theirs in zip(texts, expected):
        # Text the reference engine reads is not lost on our side.
        if theirs.strip():
            assert ours.strip(), path.name
    for index in range(len(texts)):
        colour_probe.paints_named_colours(data, index)
        colour_probe.paints_device_cmyk(data, index)
    boxes = {index: [(0, 0, 1000, 1000)] for index in range(len(texts))}
    rewritten = form_scrub.redact_page_streams(data, boxes)
    if rewritten is not None:
        with pymupdf.open(stream=rewritten, filetype="pdf") as doc:
            assert len(doc) == len(texts)
    form_scrub.redact_forms(data, boxes)


def test_many_blocks_lay_out():
    html, css, width, _ = json.loads((CASES / "many-blocks.json").read_text())
    face = m.Face("f")
    result = m.layout(html, css, width=width, resolve=lambda s, c: face,
                      measure=lambda f, t, z: 5.0 * len(t))
    assert not result.runs  # thousands of blocks, no text
