"""The Python surface of form_scrub: argument binding, answers of None, the
shared hit predicate and the depth the page-state pre-pass reads."""
import io
import os
import sys
from contextlib import redirect_stdout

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
