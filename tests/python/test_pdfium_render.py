"""The PDFium backend's page rendering and the render source of hidden
renders, side by side with PyMuPDF."""

import pymupdf
import pytest

import pdf_backend
from pdfgen import make_pdf, text_page


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


def labelled_pdf(n):
    return make_pdf([{"contents": text_page(f"P{i}")} for i in range(n)])


def red_rect(doc):
    return doc.native.new_rect(50, 50, 100, 100, (255, 0, 0))


# ---- the edit generation and the render source ---------------------------------------------


EDITS = {
    "insert": lambda b, doc: doc[0]._insert_object(red_rect(doc), True),
    "rotation": lambda b, doc: doc[1].set_rotation(90),
    "cropbox": lambda b, doc: doc[1].set_cropbox(pymupdf.Rect(0, 0, 300, 300)),
    "metadata": lambda b, doc: doc.set_metadata({"title": "T"}),
    "record": lambda b, doc: setattr(doc, "_rebuilt_pages", {1}),
    "new_page": lambda b, doc: doc.new_page(),
    "insert_pdf": lambda b, doc: doc.insert_pdf(b.open(labelled_pdf(1))),
    "select": lambda b, doc: doc.select([1, 0]),
    "delete_page": lambda b, doc: doc.delete_page(0),
}


@pytest.mark.parametrize("edit", EDITS, ids=list(EDITS))
def test_every_edit_raises_the_generation(bridge, edit):
    data = labelled_pdf(3)
    doc = bridge.open(data)
    assert doc._edit_generation == 0 and doc._render_source() is doc._source
    EDITS[edit](bridge, doc)
    after = doc._edit_generation
    assert after > 0
    source = doc._render_source()
    assert isinstance(source, bytes) and source != data
    doc.flush()
    doc.tobytes()
    assert doc._edit_generation == after  # compiling and saving are no edits
    doc.close()


def test_render_source_keeps_edits_after_save_and_serialises_once(bridge):
    doc = bridge.open(labelled_pdf(2))
    doc[0]._insert_object(red_rect(doc), True)
    doc.tobytes()  # empties _dirty: the edit must still show
    doc[1].set_rotation(90)
    calls = []
    real = doc.tobytes

    def counting(**kw):
        calls.append(1)
        return real(**kw)

    doc.tobytes = counting
    sources = [doc._render_source() for _ in range(10)]
    assert len(calls) == 1 and all(s is sources[0] for s in sources)
    with pymupdf.open(stream=sources[0], filetype="pdf") as theirs:
        assert theirs[1].rotation == 90
        assert any(d.get("fill") == (1.0, 0.0, 0.0) for d in theirs[0].get_drawings())
    doc.set_metadata({"title": "again"})
    doc._render_source()
    assert len(calls) == 2
    doc.close()
