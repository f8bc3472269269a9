"""The Python surface of form_scrub: argument binding, answers of None, the
shared hit predicate and the depth the page-state pre-pass reads."""
import io
import os
import subprocess
import sys
from contextlib import redirect_stdout

import pymupdf
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from fixtures_scrub import pdfgen  # noqa: E402

from pdf_backend import form_scrub  # noqa: E402

DATA = pdfgen.build([{"content": b"Q q BT /F1 12 Tf 20 250 Td (Hello) Tj ET", "resources": "<< /Font << /F1 {helv} >> >>"},
                     {"content": b"q ( broken", "resources": None}], {"helv": pdfgen.HELV})


def test_binding():
    with pytest.raises(TypeError):
        form_scrub.redact_forms(DATA, {}, [0])
    with pytest.raises(TypeError):
        form_scrub.balance_page_streams(DATA)
    with pytest.raises(TypeError):
        form_scrub.redact_page_streams(DATA, {}, colour=1)
    with pytest.raises(ValueError):
        form_scrub.redact_forms(DATA, {0: []}, aggressive_pages=["x"])


def test_answers_none():
    assert form_scrub.redact_page_streams(b"not a pdf", {0: [(0, 0, 1, 1)]}) is None
    assert form_scrub.redact_page_streams(DATA, {}) is None
    assert form_scrub.redact_page_streams(DATA, {5: [(0, 0, 1, 1)], -1: [(0, 0, 1, 1)]}) is None
    assert form_scrub.terminate_page_streams(DATA, None) is None


def test_failing_page_is_reported_and_skipped():
    out = io.StringIO()
    with redirect_stdout(out):
        result = form_scrub.redact_page_streams(DATA, {0: [(0, 0, 1)], 1: []},
                                                backgrounds={1: [(0, 0, 10, 10, (1.0, 1.0, 1.0))]})
    assert result is not None  # page 2 still gets its covers
    assert out.getvalue().startswith("[pdfium] page 改写失败（页 1）：ValueError(")


def test_touches_and_depth():
    assert form_scrub.touches(10, 0, 20, 5, [(20, 0, 30, 5)])
    assert not form_scrub.touches(10, 0, 20, 5, [(20.001, 0, 30, 5)])
    assert form_scrub.touches(10, 0, 20, 5, [(0, 0, 30, 5), (1, 2, 3)])
    with pytest.raises(ValueError):
        form_scrub.touches(10, 0, 20, 5, [(1, 2, 3), (0, 0, 30, 5)])
    assert form_scrub._HIT_TOLERANCE_EM == 0.125
    assert form_scrub._graphics_depth(DATA, 0) == 0
    with pytest.raises(ValueError):
        form_scrub._graphics_depth(DATA, 1)
    balanced = form_scrub.balance_page_streams(DATA, None)
    assert balanced is not None
    assert form_scrub.balance_page_streams(balanced, [0, 1]) is None


def test_names_holding_hash_are_written_escaped(tmp_path):
    # "#23" is a '#' inside a name: in a widget's appearance states, in a
    # font resource the rewritten content uses and in a marked-content
    # property list. Written back bare, every reader sees a broken escape.
    data = pdfgen.build(
        [{"content": b"/Span <</Tag#23x 1>> BDC BT /F#231 12 Tf 20 250 Td (Hello) Tj"
                     b" 0 -150 Td (World) Tj ET EMC",
          "resources": "<< /Font << /F#231 {helv} >> >>",
          "extra": "/Annots [{w}]"}],
        {"helv": pdfgen.HELV, "ap": ("<< /BBox [0 0 10 10] /Subtype /Form >>", b""),
         "w": "<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /FT /Btn"
              " /AP << /N << /On#23 {ap} /Off {ap} >> >> /AS /On#23 >>"})
    out = form_scrub.redact_page_streams(data, {0: [(10, 240, 100, 270)]})
    assert out is not None
    for name in (b"/On#23 ", b"/F#231 "):
        assert name in out
    assert b"/On# " not in out and b"/F#1 " not in out
    with pymupdf.open(stream=out, filetype="pdf") as doc:
        assert doc[0].get_text().split() == ["World"]
        content = doc[0].read_contents()
    assert b"/F#231 " in content and b"/Tag#23x " in content
    path = tmp_path / "out.pdf"
    path.write_bytes(out)
    check = subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True)
    assert "stray #" not in check.stdout + check.stderr
