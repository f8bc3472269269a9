"""The whole road on real pages, side by side with PyMuPDF doing the same
job: erase line boxes, write CJK text into them, save, reopen. Read back by
PyMuPDF and by poppler (pdftotext -bbox-layout, pdftoppm); ours must be no
worse than PyMuPDF's on each check."""

import functools
import html
import os
import pathlib
import re
import subprocess
import tempfile

import numpy as np
import pymupdf
import pytest

from conftest import CORPUS, EXTRA, ROAD
from pdfgen import make_pdf
from writecompare import bridge  # noqa: F401 (fixture)

DROID = next((p for p in (pathlib.Path("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"),
                          pathlib.Path("/usr/share/fonts/truetype/droid/DroidSansFallback.ttf"))
              if p.exists()), None)
needs_font = pytest.mark.skipif(DROID is None, reason="Droid Sans Fallback is needed")

FILES = ["tracemonkey.pdf", "v110-changes.pdf", "chinese-tables.pdf", "XiaoBiaoSong.pdf",
         "issue6127.pdf", "cms-etc-filled.pdf", "test_2904.pdf", "test_3848.pdf",
         "TAMReview.pdf", "test_4435.pdf", "test_3186.pdf", "test_2634.pdf", "test_3994.pdf"]
# Under the sanitizers the road runs on the small files only; the normal run
# covers every file.
SANITIZED_FILES = {"chinese-tables.pdf", "XiaoBiaoSong.pdf", "test_3994.pdf"}
SANITIZED = bool(os.environ.get("PAGORA_SANITIZED"))
IDEOGRAPHS = "甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉戌亥"


def line_boxes(page):
    out = []
    for block in page.get_text("dict")["blocks"]:
        for line in block.get("lines", []):
            if "".join(s["text"] for s in line["spans"]).strip():
                out.append(pymupdf.Rect(*line["bbox"]))
    return [b for b in out if b.width > 2 and b.height > 2]


def translation(box, absent, index):
    count = max(1, min(8, int(box.width / box.height)))
    text = "".join(absent[(index + k) % len(absent)] for k in range(count))
    size = min(box.height / 2.2, box.width / (count + 0.5))
    return text, size


def do_job(doc, boxes, absent, markup, index=0):
    page = doc[index]
    for box in boxes:
        page.add_redact_annot(box, fill=(1, 1, 1))
    if markup == "ours":
        page.apply_redactions(images=0, graphics=1, blank_ok=True)
    else:
        page.apply_redactions(images=0, graphics=1)
    texts = []
    for i, box in enumerate(boxes):
        text, size = translation(box, absent, i)
        texts.append(text)
        if i % 2 == 0:
            css = (f"@font-face {{font-family: dr; src: url({DROID if markup == 'ours' else DROID.name});}}"
                   f" * {{font-family: dr; font-size: {size:.2f}pt; line-height: 1}}")
            if markup == "ours":
                page.insert_markupbox(box, text, css=css)
            else:
                arch = pymupdf.Archive()
                arch.add(str(DROID.parent))
                page.insert_htmlbox(box, text, css=css, archive=arch)
        else:
            page.insert_textbox(box, text, fontsize=size, fontname="droid", fontfile=str(DROID))
    return texts


def checks(source, data, boxes, texts, index=0, qpdf=True):
    grown = [pymupdf.Rect(b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1) for b in boxes]
    inserted = set("".join(texts))
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        page = doc[index]
        chars = []
        for block in page.get_text("rawdict")["blocks"]:
            for line in block.get("lines", []):
                for span in line["spans"]:
                    for c in span["chars"]:
                        r = pymupdf.Rect(c["bbox"])
                        chars.append((c["c"], (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2))
        got_words = page.get_text("words")
    left = sum(1 for c, x, y in chars if c not in inserted and not c.isspace()
               and any(b.x0 < x < b.x1 and b.y0 < y < b.y1 for b in boxes))
    wrong_boxes = 0
    for box, text in zip(boxes, texts):
        inside = "".join(c for c, x, y in chars if c in inserted and box.contains((x, y)))
        wrong_boxes += inside != text
    with pymupdf.open(stream=source, filetype="pdf") as doc:
        src_words = doc[index].get_text("words")
    lost = 0
    for w in src_words:
        r = pymupdf.Rect(w[:4])
        if any(r.intersects(g) for g in grown):
            continue
        if not any(g[4] == w[4] and all(abs(g[k] - w[k]) <= 0.05 for k in range(4))
                   for g in got_words):
            lost += 1
    found = {"source_left": left, "wrong_boxes": wrong_boxes, "words_lost": lost,
             "pixels_off": pixels_off(source, data, boxes, index=index)}
    if qpdf:
        found["qpdf_warnings"] = qpdf_lines(data)
    return found


def pixels_off(source, data, boxes, zoom=1, index=0):
    """Pixels outside the boxes (grown 2 px) off by more than 16 levels."""
    def render(d):
        with pymupdf.open(stream=d, filetype="pdf") as doc:
            pix = doc[index].get_pixmap(matrix=pymupdf.Matrix(zoom, zoom), alpha=False)
            return np.frombuffer(pix.samples, np.uint8).reshape(pix.height, pix.width, pix.n)
    a, b = render(source).astype(int), render(data).astype(int)
    if a.shape != b.shape:
        return a.shape[0] * a.shape[1]
    off = np.abs(a - b).max(axis=2) > 16
    for r in boxes:
        off[max(0, int(r.y0 * zoom) - 2):int(r.y1 * zoom) + 3,
            max(0, int(r.x0 * zoom) - 2):int(r.x1 * zoom) + 3] = False
    return int(off.sum())


def poppler_words(data, index=0):
    """A page's words by pdftotext -bbox-layout: (x0, y0, x1, y1, text)."""
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["pdftotext", "-bbox-layout", "-f", str(index + 1), "-l", str(index + 1), f.name, "-"],
                             capture_output=True, check=True).stdout.decode("utf-8", "replace")
    return [(*map(float, m.group(1, 2, 3, 4)), html.unescape(m.group(5)))
            for m in re.finditer(r'<word xMin="([^"]+)" yMin="([^"]+)" xMax="([^"]+)" '
                                 r'yMax="([^"]+)">([^<]*)</word>', out)]


def poppler_render(data, dpi=36, index=0):
    """A page by pdftoppm, grey, at a low resolution."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.pdf")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["pdftoppm", "-r", str(dpi), "-gray", "-f", str(index + 1), "-l", str(index + 1),
                        "-singlefile", src, os.path.join(tmp, "p")], capture_output=True, check=True)
        raw = open(os.path.join(tmp, "p.pgm"), "rb").read()
    parts = raw.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][-width * height:], np.uint8).reshape(height, width)


@functools.lru_cache(maxsize=4)
def poppler_source(source, index=0):
    return poppler_words(source, index), poppler_render(source, index=index)


def poppler_checks(source, data, boxes, texts, index=0):
    """The same checks read by poppler. pdftotext gives words only: their
    characters are taken as evenly spread over the word's box."""
    grown = [pymupdf.Rect(b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1) for b in boxes]
    inserted = set("".join(texts))
    src_words, src_pixels = poppler_source(source, index)
    words = poppler_words(data, index)
    chars = []
    for x0, y0, x1, y1, text in words:
        step = (x1 - x0) / max(1, len(text))
        chars += [(c, x0 + step * (k + 0.5), (y0 + y1) / 2) for k, c in enumerate(text)]
    left = sum(1 for c, x, y in chars if c not in inserted and not c.isspace()
               and any(b.x0 < x < b.x1 and b.y0 < y < b.y1 for b in boxes))
    wrong_boxes = sum("".join(c for c, x, y in chars if c in inserted and box.contains((x, y))) != text
                      for box, text in zip(boxes, texts))
    lost = 0
    for w in src_words:
        if any(pymupdf.Rect(w[:4]).intersects(g) for g in grown):
            continue
        if not any(g[4] == w[4] and all(abs(g[k] - w[k]) <= 0.05 for k in range(4)) for g in words):
            lost += 1
    pixels = poppler_render(data, index=index)
    zoom = 36 / 72
    if pixels.shape != src_pixels.shape:
        off = pixels.size
    else:
        mask = np.abs(pixels.astype(int) - src_pixels.astype(int)) > 16
        for r in boxes:
            mask[max(0, int(r.y0 * zoom) - 2):int(r.y1 * zoom) + 3,
                 max(0, int(r.x0 * zoom) - 2):int(r.x1 * zoom) + 3] = False
        off = int(mask.sum())
    return {"poppler_source_left": left, "poppler_wrong_boxes": wrong_boxes,
            "poppler_words_lost": lost, "poppler_pixels_off": off}


def qpdf_lines(data):
    """qpdf --check's warning and error lines."""
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["qpdf", "--check", f.name], capture_output=True)
    return sum(1 for ln in (out.stdout + out.stderr).decode("latin-1").splitlines()
               if "WARNING" in ln or "ERROR" in ln.upper())


@needs_font
@pytest.mark.parametrize("every", [1, 2], ids=["all-lines", "every-second"])
@pytest.mark.parametrize("name", FILES)
def test_road(bridge, name, every, tmp_path):
    if SANITIZED and name not in SANITIZED_FILES:
        pytest.skip("the normal run covers the larger files")
    with pymupdf.open(CORPUS / name) as src:
        src.select([0])
        source = src.tobytes()
        boxes = line_boxes(src[0])[::every]
        present = set(src[0].get_text())
        # Renders may differ on 0.05% of the page's pixels between engines.
        slack = int(0.0005 * src[0].rect.width * src[0].rect.height)
    if not boxes:
        pytest.skip("no text on the first page")
    absent = [c for c in IDEOGRAPHS if c not in present]

    ours = bridge.open(source)
    texts = do_job(ours, boxes, absent, "ours")
    data = ours.tobytes()
    path = tmp_path / "ours.pdf"
    ours.save(str(path))
    assert bridge.open(str(path)).page_count == 1
    theirs = pymupdf.open(stream=source, filetype="pdf")
    do_job(theirs, boxes, absent, "theirs")
    reference = theirs.tobytes()

    got = checks(source, data, boxes, texts) | poppler_checks(source, data, boxes, texts)
    want = checks(source, reference, boxes, texts) | poppler_checks(source, reference, boxes, texts)
    print(name, every, "ours", got, "pymupdf", want)
    compare(got, want, slack)


def compare(got, want, slack):
    for key in got:
        if key == "pixels_off":
            assert got[key] <= want[key] + slack, (key, got, want)
        elif key == "poppler_pixels_off":
            # A quarter of the pixels at half the resolution.
            assert got[key] <= want[key] + slack // 4, (key, got, want)
        else:
            assert got[key] <= want[key], (key, got, want)


@needs_font
@pytest.mark.parametrize("name, every", [
    pytest.param("test_2957_1.pdf", 1, id="test_2957_1-all-lines"),
    pytest.param("test_2957_1.pdf", 2, id="test_2957_1-every-second"),
    pytest.param("test_4751.pdf", 1, id="test_4751-all-lines"),
    pytest.param("test_4751.pdf", 2, id="test_4751-every-second"),
    pytest.param("test_4942.pdf", 1, id="test_4942-all-lines"),
    pytest.param("test_4942.pdf", 2, id="test_4942-every-second"),
])
def test_road_on_every_page(bridge, name, every):
    # Forms under a flipped matrix, pages sharing one resource dictionary,
    # a page tree listing one empty node five times: every page edited in
    # one document, then each page judged.
    source = (ROAD / name).read_bytes()
    ours = bridge.open(source)
    jobs = []
    with pymupdf.open(stream=source, filetype="pdf") as src:
        for index, page in enumerate(src):
            boxes = line_boxes(page)[::every]
            if boxes:
                absent = [c for c in IDEOGRAPHS if c not in set(page.get_text())]
                slack = int(0.0005 * page.rect.width * page.rect.height)
                jobs.append((index, boxes, absent, slack))
    for index, boxes, absent, slack in jobs:
        do_job(ours, boxes, absent, "ours", index)
    data = ours.tobytes()
    for index, boxes, absent, slack in jobs:
        # PyMuPDF's reference does one page a document: its HTML boxes keep
        # a copy of the font each, more than a whole book of them fits in.
        with pymupdf.open(stream=source, filetype="pdf") as theirs:
            texts = do_job(theirs, boxes, absent, "theirs", index)
            reference = theirs.tobytes()
        # qpdf checks the whole file, seconds a time: once, below.
        got = (checks(source, data, boxes, texts, index, qpdf=False)
               | poppler_checks(source, data, boxes, texts, index))
        want = (checks(source, reference, boxes, texts, index, qpdf=False)
                | poppler_checks(source, reference, boxes, texts, index))
        print(name, every, index, "ours", got, "pymupdf", want)
        compare(got, want, slack)
    assert qpdf_lines(data) <= qpdf_lines(source)
    # Every name a page's content uses still resolves for another reader.
    pymupdf.TOOLS.mupdf_warnings()
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        for page in doc:
            page.get_text()
            page.get_pixmap(matrix=pymupdf.Matrix(0.2, 0.2))
    warnings = pymupdf.TOOLS.mupdf_warnings()
    assert "cannot find" not in warnings, warnings


def test_deferred_glyphs_grazed_by_a_box_match_mupdf(bridge):
    # One "H" per line on a page that defers (DeviceCMYK), each under a box
    # that covers a thin or a wider slice of it from the left or the right.
    # MuPDF takes a glyph only when the box reaches into its middle, a tenth
    # of its width in from either side; a box that merely grazes it leaves it.
    adv = pymupdf.Font("helv").glyph_advance(ord("H")) * 20
    slices = [("left", 0.05), ("left", 0.2), ("right", 0.05), ("right", 0.2)]
    lines = b" ".join(b"BT /F1 20 Tf 100 %d Td (H) Tj ET" % (700 - 50 * i) for i in range(len(slices)))
    source = make_pdf([{"contents": b"0 0 0 1 k " + lines}])
    boxes = []
    for i, (side, part) in enumerate(slices):
        top = 792 - 700 + 50 * i - 25
        x0, x1 = (90, 100 + part * adv) if side == "left" else (100 + adv - part * adv, 130)
        boxes.append(pymupdf.Rect(x0, top, x1, top + 35))

    def kept(data):
        with pymupdf.open(stream=data, filetype="pdf") as doc:
            ys = [w[1] for w in doc[0].get_text("words")]
        return [any(b.y0 < y < b.y1 for y in ys) for b in boxes]

    ours = bridge.open(source)
    theirs = pymupdf.open(stream=source, filetype="pdf")
    for doc in (ours, theirs):
        for b in boxes:
            doc[0].add_redact_annot(b)
    assert ours[0].apply_redactions(images=0, graphics=0)["stream_deferred"] >= 1
    theirs[0].apply_redactions(images=0, graphics=0)
    assert kept(theirs.tobytes()) == [True, False, True, False]
    assert kept(ours.tobytes()) == kept(theirs.tobytes())


def test_deferred_page_the_rewrite_cannot_parse_keeps_its_content(bridge, capsys):
    # A page that defers (it paints in DeviceCMYK) with a broken hex string
    # the engine and MuPDF skip, but the stream rewrite cannot parse: the
    # page keeps everything it drew, the box's fill is painted and the save
    # says that text is left under the box.
    source = make_pdf([{"contents": b"0 0 0 1 k BT /F1 20 Tf 72 700 Td (Secret line) Tj ET <zz> "
                                    b"BT /F1 20 Tf 72 600 Td (Public line) Tj ET"}])
    doc = bridge.open(source)
    doc[0].add_redact_annot((60, 72, 130, 100), fill=(1, 0, 0))
    assert doc[0].apply_redactions()["stream_deferred"] == 1
    capsys.readouterr()
    data = doc.tobytes()
    out = capsys.readouterr().out
    assert "个字符落在擦除矩形内（页 [1]）" in out, out
    with pymupdf.open(stream=data, filetype="pdf") as got, \
            pymupdf.open(stream=source, filetype="pdf") as src:
        assert got[0].get_text("words") == src[0].get_text("words")
        pix = got[0].get_pixmap(alpha=False)
        assert pix.pixel(65, 75) == (255, 0, 0)


# Real files the road got wrong (../shared/corpus-road/SOURCES.md), with a
# fake-bold page: the first three pages, every line box.
ROAD_FILES = [
    pytest.param(ROAD / "bug1175962-damaged-4.pdf", id="bug1175962-damaged-4"),
    pytest.param(ROAD / "bug1175962-damaged-5.pdf", id="bug1175962-damaged-5"),
    pytest.param(ROAD / "issue14847-damaged-5.pdf", id="issue14847-damaged-5"),
    pytest.param(ROAD / "pr12564.pdf", id="pr12564"),
    pytest.param(ROAD / "zero_descent.pdf", id="zero_descent"),
    pytest.param(ROAD / "issue15557.pdf", id="issue15557"),
    pytest.param(ROAD / "bug1250079.pdf", id="bug1250079"),
    pytest.param(ROAD / "bug1980958.pdf", id="bug1980958"),
    pytest.param(ROAD / "test_2957_1.pdf", id="test_2957_1"),
    pytest.param(ROAD / "test_4751.pdf", id="test_4751"),
    pytest.param(ROAD / "test_4942.pdf", id="test_4942"),
    pytest.param(EXTRA / "bug900822.pdf", id="bug900822"),
]
RESIDUAL_LINE = "个字符落在擦除矩形内"


def source_left(data, boxes, inserted, read):
    """Characters other than the translation's, not white space, whose box
    centre lies inside a box of their page; `read` gives a page's rawdict."""
    left = 0
    for index, page_boxes in boxes.items():
        for block in read(data, index)["blocks"]:
            for line in block.get("lines", []):
                for span in line["spans"]:
                    for c in span["chars"]:
                        x0, y0, x1, y1 = c["bbox"]
                        x, y = (x0 + x1) / 2, (y0 + y1) / 2
                        left += (c["c"] not in inserted and not c["c"].isspace()
                                 and any(b.x0 < x < b.x1 and b.y0 < y < b.y1 for b in page_boxes))
    return left


def mupdf_rawdict(data, index):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return doc[index].get_text("rawdict")


@needs_font
@pytest.mark.parametrize("path", ROAD_FILES)
def test_road_files_leave_no_more_source_text_than_pymupdf(bridge, path, capsys):
    source = path.read_bytes()
    ours = bridge.open(source)
    theirs = pymupdf.open(stream=source, filetype="pdf")
    pages = range(min(3, theirs.page_count))
    boxes = {i: line_boxes(theirs[i]) for i in pages}
    present = set("".join(theirs[i].get_text() for i in pages))
    absent = [c for c in IDEOGRAPHS if c not in present]
    inserted = set()
    for i in pages:
        if boxes[i]:
            inserted |= set("".join(do_job(ours, boxes[i], absent, "ours", i)))
            do_job(theirs, boxes[i], absent, "theirs", i)
    capsys.readouterr()
    data = ours.tobytes()
    said = RESIDUAL_LINE in capsys.readouterr().out
    reference = theirs.tobytes()

    left = source_left(data, boxes, inserted, mupdf_rawdict)
    want = source_left(reference, boxes, inserted, mupdf_rawdict)
    assert left <= want, (left, want)
    # Our own reading of what we saved agrees.
    mine = bridge.open(data)
    assert source_left(data, boxes, inserted, lambda _, i: mine[i].get_text("rawdict")) <= want
    # The residual check speaks where text is left, and only there.
    assert said == (left > 0)
    # Every page still loads for another reader, its widgets' states names.
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        for page in doc:
            for widget in page.widgets():
                kind, value = doc.xref_get_key(widget.xref, "AS")
                assert kind in ("name", "null"), (kind, value)


def test_erasing_by_our_own_line_boxes(bridge):
    # A font whose descriptor gives Ascent 0: our lines must sit where
    # MuPDF's do, or erasing by our own boxes misses the glyphs above them.
    path = ROAD / "zero_descent.pdf"
    ours = bridge.open(path.read_bytes())
    with pymupdf.open(path) as theirs:
        want = line_boxes(theirs[0])
    boxes = line_boxes(ours[0])
    assert len(boxes) == len(want)
    for got, expected in zip(boxes, want):
        assert tuple(got) == pytest.approx(tuple(expected), abs=0.05)
    for box in boxes:
        ours[0].add_redact_annot(box)
    ours[0].apply_redactions(images=0, graphics=1, blank_ok=True)
    assert source_left(ours.tobytes(), {0: boxes}, set(), mupdf_rawdict) == 0
