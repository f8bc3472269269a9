"""The page font inventory and font extraction of the PDFium backend,
side by side with PyMuPDF on the corpus."""

from __future__ import annotations

import collections

import pymupdf
import pytest

import pdf_backend.pdfium_bridge as pb
from conftest import corpus_files

# The engine matches one TimesNewRoman subset of this file to a sibling
# subset of the same face drawn on another page.
NAME_EXCEPTIONS = {("issue6127.pdf", 2, "IRDTYS+TimesNewRoman")}


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_get_fonts_against_pymupdf(path):
    ours = pb.PDFiumBridge().open(str(path))
    theirs = pymupdf.open(str(path))
    by_name = collections.defaultdict(set)
    for pno in range(len(theirs)):
        for row in theirs[pno].get_fonts(full=True):
            by_name[row[3]].add(row[0])
    ids = {}
    for pno in range(min(len(theirs), 30)):
        their_names = {row[3] for row in theirs[pno].get_fonts()}
        rows = ours[pno].get_fonts(full=True)
        assert rows == ours[pno].get_fonts(True)
        for fid, zero, short, name, basefont, kind, enc in rows:
            assert (zero, basefont, kind, enc) == (0, name, "Type0", "Identity-H")
            assert short == name.split("+")[-1].lower()
            if (path.name, pno, name) not in NAME_EXCEPTIONS:
                assert name in their_names, (pno, name)
            record = ours.extract_font(fid)
            embedded = record[3] != b""
            assert ids.setdefault((name, embedded), fid) == fid
            if not embedded:
                assert record == (name, "n/a", "", b"") or \
                    ours._font_ids.get((name, True)) == fid
                continue
            if len(by_name[name]) == 1:
                their = theirs.extract_font(next(iter(by_name[name])))
                assert (record[1], record[3]) == (their[1], their[3]), name


def test_ids_and_records():
    doc = pb.PDFiumBridge().new()
    assert doc._register_font("A", True, b"\x00\x01\x00\x00rest") == 1
    assert doc._register_font("A", False, b"") == 2
    assert doc._register_font("A", True, b"OTTO") == 1
    assert doc.extract_font(1) == ("A", "ttf", "", b"\x00\x01\x00\x00rest")
    assert doc.extract_font("2") == doc.extract_font(2.9) == ("A", "n/a", "", b"")
    registered = doc._registered_fonts()
    assert registered == {("A", True), ("A", False)}
    registered.clear()
    assert len(doc._registered_fonts()) == 2
    for bad, shown in ((None, "None"), ("abc", "'abc'")):
        with pytest.raises(ValueError) as err:
            doc.extract_font(bad)
        assert str(err.value) == (
            "PDFium backend: extract_font() takes the id get_fonts() returns, not " + shown)
    with pytest.raises(ValueError) as err:
        doc.extract_font(0)
    assert str(err.value) == (
        "PDFium backend: font id 0 is not one this document reported; get_fonts() ids come "
        "from the pages that draw them.")


def test_inventory_is_read_once_per_page_and_program_once_per_document():
    path = next(p for p in corpus_files() if p.name == "tracemonkey.pdf")
    doc = pb.PDFiumBridge().open(str(path))
    first = doc[0].get_fonts()
    assert doc[0].get_fonts() == first
    known = doc._registered_fonts()
    later = doc[1]._font_entries(frozenset(known))
    for name, embedded, program in later:
        if (name, embedded) in known:
            assert program == b""
    blank = pb.PDFiumBridge().new()
    assert blank._registered_fonts() == set()


def test_page_without_document_numbers_its_fonts_negatively():
    path = next(p for p in corpus_files() if p.name == "tracemonkey.pdf")
    doc = pb.PDFiumBridge().open(str(path))
    owned = doc[0].get_fonts()
    loose = pb.PDFiumPage(doc[0]._native, None, 0)
    rows = loose.get_fonts()
    assert [r[0] for r in rows] == [-(i + 1) for i in range(len(rows))]
    # Without a document there is no font dictionary to name them from: the
    # engine's names, without subset tags.
    assert [r[2] for r in rows] == [r[2] for r in owned]
    assert len(doc._registered_fonts()) == len(owned)
