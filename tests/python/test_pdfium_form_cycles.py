"""Form XObjects that draw themselves again, directly or through another form:
the engine would expand such a page without end while loading it. The open
must cut the loop so that the page loads, reads and renders as MuPDF's does,
and leave files whose forms are sound as they were. Every open of a looping
file runs in a child process with a timeout, so a regression shows as a
failure and not as a stuck suite."""

import json
import subprocess
import sys

import pymupdf
import pytest

import pdf_backend

FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def text(label: bytes, y: int) -> bytes:
    return b"BT /F1 12 Tf 72 %d Td (%s) Tj ET" % (y, label)


def build(objects: dict[int, bytes], page: int) -> bytes:
    """A one-page file from numbered object bodies; object 1 is the catalog,
    2 the page tree, 3 Helvetica, `page` the page. A body given as a
    (dictionary entries, data) pair is a stream."""
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               2: b"<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page,
               3: FONT, **objects}
    out = bytearray(b"%PDF-1.7\n")
    offsets = {}
    for number in sorted(objects):
        body = objects[number]
        if isinstance(body, tuple):
            entries, data = body
            body = b"<< %s /Length %d >>\nstream\n%s\nendstream" % (entries, len(data), data)
        offsets[number] = len(out)
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    size = max(objects) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for number in range(1, size):
        out += b"%010d 00000 n \n" % offsets[number] if number in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    return bytes(out)


def twice(name: bytes, dy: int = -300) -> bytes:
    """Draws `name` twice, the second time lower down (text drawn twice in
    one place is one word to some extractors and two to others)."""
    return b" /%s Do q 1 0 0 1 0 %d cm /%s Do Q" % (name, dy, name)


def form(data: bytes, resources: bytes | None) -> tuple:
    entries = b"/Type /XObject /Subtype /Form /BBox [0 0 612 792]"
    if resources is not None:
        entries += b" /Resources " + resources
    return entries, data


def page(content_object: int, resources: bytes) -> bytes:
    return (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources %s "
            b"/Contents %d 0 R >>" % (resources, content_object))


F1 = b"/Font << /F1 3 0 R >>"

# The looping files; the page draws the form that is object 5.
LOOPS = {
    # X1 draws X0 twice, X0 draws X1 twice, each naming the other itself.
    "mutual twice": build({
        4: page(7, b"<< %s /XObject << /X1 5 0 R >> >>" % F1),
        5: form(text(b"one", 700) + twice(b"X0"), b"<< %s /XObject << /X0 6 0 R >> >>" % F1),
        6: form(text(b"zero", 680) + twice(b"X1"), b"<< %s /XObject << /X1 5 0 R >> >>" % F1),
        7: (b"", text(b"page", 740) + b" /X1 Do"),
    }, 4),
    # A form whose own resources name itself, drawn twice by itself.
    "self": build({
        4: page(7, b"<< %s /XObject << /X1 5 0 R >> >>" % F1),
        5: form(text(b"self", 700) + twice(b"Me"), b"<< %s /XObject << /Me 5 0 R >> >>" % F1),
        7: (b"", text(b"page", 740) + b" /X1 Do"),
    }, 4),
    # Neither form has resources: both draw through the page's, which name both.
    "inherited": build({
        4: page(7, b"<< %s /XObject << /X1 5 0 R /X0 6 0 R >> >>" % F1),
        5: form(text(b"one", 700) + twice(b"X0"), None),
        6: form(text(b"zero", 680) + twice(b"X1"), None),
        7: (b"", text(b"page", 740) + b" /X1 Do"),
    }, 4),
    # Three forms in a ring, the resources one indirect dictionary they share.
    "shared ring": build({
        4: page(9, b"8 0 R"),
        5: form(text(b"a", 700) + twice(b"B"), b"8 0 R"),
        6: form(text(b"b", 680) + twice(b"C", -150), b"8 0 R"),
        7: form(text(b"c", 660) + twice(b"A"), b"8 0 R"),
        8: b"<< %s /XObject << /A 5 0 R /B 6 0 R /C 7 0 R >> >>" % F1,
        9: (b"", text(b"page", 740) + b" /A Do"),
    }, 4),
    # A tiling pattern painting a form twice, which fills with that pattern:
    # the engine loads this page but never finishes drawing it.
    "pattern": build({
        4: page(7, b"<< %s /Pattern << /P 5 0 R >> >>" % F1),
        5: (b"/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 50 50] /XStep 50 /YStep 50 "
            b"/Resources << /XObject << /X 6 0 R >> >>", b"0 0 10 10 re f" + twice(b"X", 5)),
        6: form(b"/Pattern cs /P scn 0 0 50 50 re f /Pattern cs /P scn 10 10 20 20 re f",
                b"<< /Pattern << /P 5 0 R >> >>"),
        7: (b"", text(b"page", 740) + b" /Pattern cs /P scn 0 0 300 300 re f"),
    }, 4),
}

# Sound files with forms, which the pre-pass leaves as they are.
SOUND = {
    "one form drawn twice": build({
        4: page(7, b"<< %s /XObject << /X 5 0 R >> >>" % F1),
        5: form(text(b"form", 700), b"<< %s >>" % F1),
        7: (b"", b"/X Do q 1 0 0 1 0 -100 cm /X Do Q"),
    }, 4),
    "nested forms": build({
        4: page(7, b"<< %s /XObject << /Outer 5 0 R >> >>" % F1),
        5: form(text(b"outer", 700) + twice(b"Inner"),
                b"<< %s /XObject << /Inner 6 0 R >> >>" % F1),
        6: form(text(b"inner", 680), b"<< %s >>" % F1),
        7: (b"", b"/Outer Do"),
    }, 4),
    # Forms without resources drawn through the page's, which name them:
    # the dictionaries loop, the content does not.
    "inherited, no loop": build({
        4: page(7, b"<< %s /XObject << /A 5 0 R /B 6 0 R >> >>" % F1),
        5: form(text(b"a", 700) + b" /B Do", None),
        6: form(text(b"b", 680), None),
        7: (b"", b"/A Do" + twice(b"B")[len(b" /B Do"):]),
    }, 4),
}

# Opens the file at argv[1] and reports each page's text and whether it renders.
CHILD = r"""
import json, sys
import pdf_backend
doc = pdf_backend.get_backend("pdfium").open(open(sys.argv[1], "rb").read())
page = doc[0]
pix = page.get_pixmap()
print(json.dumps({"text": page.get_text(), "ink": min(pix.samples) < 128}))
"""


def mupdf_text(data: bytes) -> str:
    with pymupdf.open(stream=data, filetype="pdf") as d:
        return d[0].get_text()


def words(text: str) -> list[str]:
    return sorted(text.split())


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


@pytest.mark.parametrize("name", LOOPS)
def test_loops_open_read_and_render_as_mupdf(tmp_path, name):
    path = tmp_path / "loop.pdf"
    path.write_bytes(LOOPS[name])
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    done = subprocess.run([sys.executable, str(script), str(path)], capture_output=True,
                          text=True, timeout=20)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    # MuPDF skips a form already being drawn; the cut skips the same `Do`.
    assert words(got["text"]) == words(mupdf_text(LOOPS[name]))
    assert got["ink"]


@pytest.mark.parametrize("name", LOOPS)
def test_loops_are_cut_in_an_update_without_touching_shared_resources(bridge, tmp_path, name):
    data = LOOPS[name]
    out = bridge._prepare_page_states(data)
    assert out is not None and out.startswith(data)
    check = tmp_path / "out.pdf"
    check.write_bytes(out)
    done = subprocess.run(["qpdf", "--check", str(check)], capture_output=True, text=True)
    assert done.returncode == 0 and "WARNING" not in done.stdout + done.stderr, done.stdout
    with pymupdf.open(stream=data, filetype="pdf") as before, \
            pymupdf.open(stream=out, filetype="pdf") as after:
        assert after[0].get_text() == before[0].get_text()
        # Objects that are no form the walk cut keep their definition.
        cut = [x for x in range(1, before.xref_length())
               if before.xref_object(x) != after.xref_object(x)]
        assert cut and all(before.xref_get_key(x, "Subtype") == ("name", "/Form")
                           or before.xref_get_key(x, "PatternType") == ("int", "1") for x in cut)
        if name == "shared ring":
            assert after.xref_object(8) == before.xref_object(8)


@pytest.mark.parametrize("name", SOUND)
def test_sound_forms_pass_unchanged(bridge, name):
    assert bridge._prepare_page_states(SOUND[name]) is None
    doc = bridge.open(SOUND[name])
    assert words(doc[0].get_text()) == words(mupdf_text(SOUND[name]))


def test_cut_applies_with_a_balanced_page_too(bridge):
    # The page's content leaves a level open: the balanced page and the cut
    # form both reach the update.
    data = build({
        4: page(7, b"<< %s /XObject << /X1 5 0 R >> >>" % F1),
        5: form(text(b"one", 700) + twice(b"X0"), b"<< %s /XObject << /X0 6 0 R >> >>" % F1),
        6: form(text(b"zero", 680) + twice(b"X1"), b"<< %s /XObject << /X1 5 0 R >> >>" % F1),
        7: (b"", b"q 1 0 0 1 10 10 cm /X1 Do"),
    }, 4)
    out = bridge._prepare_page_states(data)
    assert out is not None and out.startswith(data)
    with pymupdf.open(stream=out, filetype="pdf") as after:
        assert after.xref_get_key(6, "Resources/XObject/X1") == ("null", "null")
        assert after.xref_get_key(5, "Resources/XObject/X0")[1] == "6 0 R"
        assert after[0].read_contents().split()[:2] == [b"q", b"q"]
        assert words(after[0].get_text()) == words(mupdf_text(data))
