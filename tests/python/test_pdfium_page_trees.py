"""Page trees of odd shapes through the whole road, side by side with
PyMuPDF: every stage that walks pages through qpdf must reach the pages the
engine numbers, also where qpdf's own page walk refuses the tree (a node
listed twice) or would change it (a page listed twice)."""

import pymupdf
import pytest

import pdf_backend
from pdfgen import _stream, build_pdf

RESIDUAL_LINE = "个字符落在擦除矩形内"
FIRST_LINE = pymupdf.Rect(60, 85, 450, 105)  # y-down box of the line at baseline 692


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


def page_tree(root_kids, root_extra, others, tc):
    """Catalog 1, font 2, root node 3; `others` maps object numbers to
    bodies, a page written as ("page", parent, label[, extra entries])."""
    objects = {1: b"<< /Type /Catalog /Pages 3 0 R >>",
               2: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
               3: b"<< /Type /Pages /Kids [%s] %s >>" % (root_kids, root_extra)}
    for number, body in others.items():
        if isinstance(body, tuple):
            _, parent, label, *extra = body
            entries = extra[0] if extra else b"/Type /Page"
            objects[number] = (b"<< %s /Parent %d 0 R /MediaBox [0 0 612 792] "
                               b"/Resources << /Font << /F 2 0 R >> >> /Contents %d 0 R >>"
                               % (entries, parent, number + 1))
            objects[number + 1] = _stream(
                b"BT /F 14 Tf %g Tc 72 692 Td (%s secret line) Tj 0 -40 Td (%s line kept) Tj ET"
                % (tc, label, label))
        else:
            objects[number] = body
    return build_pdf([objects.get(i, b"null") for i in range(1, max(objects) + 1)])


EMPTY = b"<< /Type /Pages /Parent 3 0 R /Kids [] /Count 0 >>"
# name: (root's kids, root's other entries, other objects)
TREES = {
    "plain": (b"4 0 R 6 0 R", b"/Count 2",
              {4: ("page", 3, b"Alpha"), 6: ("page", 3, b"Beta")}),
    "empty node listed five times": (
        b"4 0 R 8 0 R 8 0 R 8 0 R 8 0 R 8 0 R", b"/Count 1", {4: ("page", 3, b"Alpha"), 8: EMPTY}),
    "empty node listed twice at the end": (
        b"4 0 R 6 0 R 8 0 R 8 0 R", b"/Count 2",
        {4: ("page", 3, b"Alpha"), 6: ("page", 3, b"Beta"), 8: EMPTY}),
    "empty node listed twice in a node": (
        b"9 0 R", b"/Count 2",
        {4: ("page", 9, b"Alpha"), 6: ("page", 9, b"Beta"), 8: b"<< /Type /Pages /Parent 9 0 R "
         b"/Kids [] /Count 0 >>", 9: b"<< /Type /Pages /Parent 3 0 R /Kids [4 0 R 8 0 R 6 0 R "
         b"8 0 R] /Count 2 >>"}),
    "node listed twice": (
        b"8 0 R 6 0 R 8 0 R", b"/Count 3",
        {4: ("page", 8, b"Alpha"), 6: ("page", 3, b"Beta"),
         8: b"<< /Type /Pages /Parent 3 0 R /Kids [4 0 R] /Count 1 >>"}),
    "page listed twice": (b"4 0 R 6 0 R 4 0 R", b"/Count 3",
                          {4: ("page", 3, b"Alpha"), 6: ("page", 3, b"Beta")}),
    "count too large": (b"4 0 R 6 0 R", b"/Count 5",
                        {4: ("page", 3, b"Alpha"), 6: ("page", 3, b"Beta")}),
    "count too small": (b"4 0 R 6 0 R", b"/Count 1",
                        {4: ("page", 3, b"Alpha"), 6: ("page", 3, b"Beta")}),
    "parent elsewhere": (b"4 0 R 6 0 R", b"/Count 2",
                         {4: ("page", 8, b"Alpha"), 6: ("page", 3, b"Beta"),
                          8: b"<< /Type /Pages /Kids [] /Count 0 >>"}),
    "type missing on a node": (b"8 0 R 6 0 R", b"/Count 2",
                               {4: ("page", 8, b"Alpha"), 6: ("page", 3, b"Beta"),
                                8: b"<< /Parent 3 0 R /Kids [4 0 R] /Count 1 >>"}),
    "type missing on a page": (b"4 0 R 6 0 R", b"/Count 2",
                               {4: ("page", 3, b"Alpha", b"/Rotate 0"), 6: ("page", 3, b"Beta")}),
    "kids cycle": (b"4 0 R 8 0 R", b"/Count 2",
                   {4: ("page", 3, b"Alpha"), 6: ("page", 8, b"Beta"),
                    8: b"<< /Type /Pages /Parent 3 0 R /Kids [6 0 R 3 0 R] /Count 1 >>"}),
}


def readable(load, count):
    out = []
    for i in range(count):
        try:
            load(i).get_text()
        except Exception:
            continue
        out.append(i)
    return out


def erase_first_lines(doc, pages):
    for i in pages:
        page = doc[i]
        page.add_redact_annot(FIRST_LINE, fill=(1, 1, 1))
        page.apply_redactions(images=0, graphics=1)


def texts(data, pages):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return {i: doc[i].get_text() for i in pages}


@pytest.mark.parametrize("tc", [0, 0.5], ids=["regenerated", "deferred"])
@pytest.mark.parametrize("name", list(TREES))
def test_page_trees_erase_as_mupdf_does(bridge, name, tc, capsys):
    source = page_tree(*TREES[name], tc=tc)
    with pymupdf.open(stream=source, filetype="pdf") as theirs:
        counted = theirs.page_count  # before a page load repairs the tree
        want_pages = readable(theirs.load_page, theirs.page_count)
    ours = bridge.open(source)
    got_pages = readable(ours.__getitem__, ours.page_count)
    # Every page MuPDF reads we read, with the same text.
    assert set(want_pages) <= set(got_pages)
    assert texts(source, want_pages) == {i: ours[i].get_text() for i in want_pages}

    erase_first_lines(ours, want_pages)
    capsys.readouterr()
    data = ours.tobytes()
    assert RESIDUAL_LINE not in capsys.readouterr().out
    with pymupdf.open(stream=source, filetype="pdf") as theirs:
        erase_first_lines(theirs, want_pages)
        reference = theirs.tobytes()

    want = texts(reference, want_pages)
    assert all("secret" not in t and "kept" in t for t in want.values()), want
    # Both readers reopen what we saved and read what PyMuPDF's job left.
    assert texts(data, want_pages) == want
    again = bridge.open(data)
    assert again.page_count == ours.page_count
    assert {i: again[i].get_text() for i in want_pages} == want
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        assert doc.page_count == counted


def test_deferral_is_what_the_fixtures_exercise(bridge):
    # Text under a character spacing defers the page to the save; without
    # it the engine regenerates the page at once.
    for tc, deferred in ((0, 0), (0.5, 1)):
        doc = bridge.open(page_tree(*TREES["empty node listed five times"], tc=tc))
        doc[0].add_redact_annot(FIRST_LINE)
        assert doc[0].apply_redactions(images=0, graphics=1).get("stream_deferred", 0) == deferred


@pytest.mark.parametrize("tc", [0, 0.5], ids=["regenerated", "deferred"])
@pytest.mark.parametrize("edit", ["delete_page", "insert_pdf", "new_page"])
@pytest.mark.parametrize("name", ["empty node listed twice at the end", "page listed twice"])
def test_page_structure_edits_on_refused_trees(bridge, name, edit, tc, capsys):
    # After the engine changed the tree, the save still finds each page.
    source = page_tree(*TREES[name], tc=tc)

    def run(doc, other):
        if edit == "delete_page":
            doc.delete_page(0)
        elif edit == "insert_pdf":
            doc.insert_pdf(other)
        else:
            doc.new_page()
        erase_first_lines(doc, range(doc.page_count))
        return doc.tobytes()

    capsys.readouterr()
    data = run(bridge.open(source), bridge.open(source))
    assert RESIDUAL_LINE not in capsys.readouterr().out
    reference = run(pymupdf.open(stream=source, filetype="pdf"),
                    pymupdf.open(stream=source, filetype="pdf"))
    with pymupdf.open(stream=reference, filetype="pdf") as doc:
        pages = range(doc.page_count)
    assert texts(data, pages) == texts(reference, pages)
