"""The PDFium backend's documents, page cache, page model and page-structure
edits, side by side with PyMuPDF where MuPDF defines the answer."""

import gc
import io
import pathlib
import shutil
import subprocess
import weakref

import pymupdf
import pytest

import pdf_backend
from conftest import corpus_files
from pdfgen import build_pdf, make_pdf, text_page

GEOMETRY = ["rect", "mediabox", "cropbox", "rotation_matrix", "derotation_matrix",
            "transformation_matrix"]


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


@pytest.fixture(scope="module")
def mod():
    from pdf_backend import pdfium_bridge
    return pdfium_bridge


def assert_geometry_matches(ours, theirs, where=""):
    assert ours.rotation == theirs.rotation, where
    for attr in GEOMETRY:
        a, b = tuple(getattr(ours, attr)), tuple(getattr(theirs, attr))
        assert max(abs(x - y) for x, y in zip(a, b)) <= 0.01, (where, attr, a, b)


def page_texts(data):
    with pymupdf.open(stream=data, filetype="pdf") as d:
        return [p.get_text().strip() for p in d]


def labelled_pdf(n, prefix="P"):
    return make_pdf([{"contents": text_page(f"{prefix}{i}")} for i in range(n)])


# ---- opening and geometry -------------------------------------------------------------


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_geometry_matches_pymupdf(bridge, path):
    theirs = pymupdf.open(str(path))
    for source in (str(path), path.read_bytes()):
        with bridge.open(source) as doc:
            assert len(doc) == doc.page_count == len(theirs)
            for i, page in enumerate(doc):
                assert_geometry_matches(page, theirs[i], f"page {i}")


def test_inherited_boxes_and_rotation(bridge):
    data = make_pdf([{"contents": text_page("A"), "attrs": b""},
                     {"contents": text_page("B"), "attrs": b"/CropBox [10 20 250 380]"}],
                    tree_attrs=b"/MediaBox [0 0 300 400] /Rotate 90")
    theirs = pymupdf.open(stream=data, filetype="pdf")
    with bridge.open(data) as doc:
        for i in range(2):
            assert_geometry_matches(doc[i], theirs[i], f"page {i}")


def test_open_sources(bridge, tmp_path):
    src = corpus_files()[0]
    chinese = tmp_path / "中文目录" / "测试.pdf"
    chinese.parent.mkdir()
    shutil.copy(src, chinese)
    data = src.read_bytes()
    stream = io.BytesIO(b"junk" + data)
    stream.read(4)
    cases = [str(src), src, str(chinese), chinese, data, bytearray(data), memoryview(data), stream]
    for source in cases:
        with bridge.open(source, foo=1, password="") as doc:
            assert len(doc) == 1
    assert stream.tell() == len(data) + 4  # read once, not rewound
    with bridge.open(chinese) as doc:
        assert doc.name == str(chinese)
    with bridge.open(data) as doc:
        assert doc.name == ""


@pytest.mark.parametrize("source", [b"", b"not a pdf", b"%PDF-1.7\n"])
def test_open_failures_are_clean(bridge, source):
    with pytest.raises(RuntimeError, match="PDFium backend: "):
        bridge.open(source)


def test_password_refused_before_reading(bridge):
    class Unreadable:
        def read(self):
            raise AssertionError("must not be read")

    with pytest.raises(NotImplementedError) as e:
        bridge.open(Unreadable(), password="secret")
    assert str(e.value) == ("PDFium backend: PdfBackend.open(password=...)() is not implemented "
                            "yet. Encrypted documents are not supported yet.")


def test_damaged_input_never_crashes(bridge):
    data = corpus_files()[0].read_bytes()
    for cut in (len(data) // 3, len(data) // 2, len(data) - 7):
        try:
            doc = bridge.open(data[:cut])
        except RuntimeError:
            continue
        for index in range(len(doc)):
            # A page whose object was cut off is counted but cannot be loaded.
            try:
                page = doc[index]
            except RuntimeError as e:
                assert "cannot be loaded" in str(e)
                continue
            page.rect, page.rotation, page._text_page()
        doc.close()


# ---- page-state pre-pass ---------------------------------------------------------------

TEXT = text_page("Hello", 600)
PREPASS_CASES = [
    # (name, contents, rewritten)
    ("one balanced stream", b"q " + TEXT + b" Q", False),
    ("one-element array", [b"q " + TEXT + b" Q"], False),
    ("two balanced pieces", [b"q 0.5 g", TEXT + b" Q"], True),
    ("q left open across pieces", [b"q 1 0 0 1 -100 -50 cm", TEXT], True),
    ("one Q too many", TEXT + b" Q", True),
    ("closes a level before opening one", b"Q " + TEXT + b" q 1 0 0 1 300 0 cm", True),
    ("compressed pieces", None, True),
]


def with_xref_stream(data, tmp_path):
    """The same document with its cross-reference table as a stream."""
    src, dst = tmp_path / "table.pdf", tmp_path / "stream.pdf"
    src.write_bytes(data)
    subprocess.run(["qpdf", "--object-streams=generate", str(src), str(dst)], check=True)
    return dst.read_bytes()


def _assert_qpdf_clean(tmp_path, data: bytes) -> None:
    """qpdf reads the file without a warning or a repair."""
    check = tmp_path / "out.pdf"
    check.write_bytes(data)
    done = subprocess.run(["qpdf", "--check", str(check)], capture_output=True, text=True)
    assert done.returncode == 0 and "WARNING" not in done.stdout + done.stderr, done.stdout


@pytest.mark.parametrize("xref", ["table", "stream"])
@pytest.mark.parametrize("name, contents, rewritten", PREPASS_CASES, ids=[c[0] for c in PREPASS_CASES])
def test_prepass(bridge, tmp_path, name, contents, rewritten, xref):
    if contents is None:
        page = {"contents": [b"q 0 0 1 rg", TEXT], "compress": True}
    else:
        page = {"contents": contents}
    data = make_pdf([page, {"contents": b"q " + TEXT + b" Q"}])
    if xref == "stream":
        data = with_xref_stream(data, tmp_path)
    doc = bridge.open(data)
    if not rewritten:
        assert doc._source is data
        return
    out = doc._source
    assert isinstance(out, bytes) and out != data
    # The merged pages are appended as an update that qpdf reads without repair.
    assert out.startswith(data)
    _assert_qpdf_clean(tmp_path, out)
    before = pymupdf.open(stream=data, filetype="pdf")
    after = pymupdf.open(stream=out, filetype="pdf")
    assert len(after[0].get_contents()) == 1
    ops = after[0].read_contents().split()
    depth = lowest = 0
    for op in ops:
        depth += (op == b"q") - (op == b"Q")
        lowest = min(lowest, depth)
    assert depth == 0 and lowest == 0, ops
    for i in range(2):
        a = before[i].get_pixmap(dpi=72).samples
        b = after[i].get_pixmap(dpi=72).samples
        assert a == b, f"page {i} renders differently"
    # Objects appended later are drawn in default user space.
    assert after[0].get_text("words")[0][:2] == before[0].get_text("words")[0][:2]


@pytest.mark.parametrize("xref", ["table", "stream"])
def test_prepass_keeps_content_other_pages_and_forms_share(bridge, tmp_path, xref):
    """Merging one page's pieces must never change what another page or a
    form draws with the same stream. Pages whose pieces others share get new
    streams, numbered past every object of the file."""
    def stream(dictionary, data):
        return b"<< %s /Length %d >>\nstream\n" % (dictionary, len(data)) + data + b"\nendstream"

    font = b"/Resources << /Font << /F1 8 0 R >> >>"
    pages = [b"[9 0 R 10 0 R]", b"[9 0 R 11 0 R]", b"[12 0 R 13 0 R]", b"16 0 R", b"[14 0 R 15 0 R]"]
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R] /Count 5 >>",
        *[b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %s "
          b"/Resources << /Font << /F1 8 0 R >> /XObject << /Fm 12 0 R >> >> >>" % c
          for c in pages],
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        stream(b"", b"q 1 0 0 1 0 -100 cm"),  # 9: opens a level, shared by pages 1 and 2
        stream(b"", text_page("One", 600)),
        stream(b"", text_page("Two", 500)),
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + font,
               text_page("Form", 400)),  # 12: a piece of page 3 and a form on page 4
        stream(b"", b"q " + text_page("Three", 300)),
        stream(b"", b"q 0 0 1 rg"),  # 14, 15: page 5's own pieces
        stream(b"", text_page("Five", 200)),
        stream(b"", b"/Fm Do"),
    ]
    data = build_pdf(objects)
    if xref == "stream":
        data = with_xref_stream(data, tmp_path)

    rewritten = bridge.open(data)._source
    assert rewritten != data and rewritten.startswith(data)
    _assert_qpdf_clean(tmp_path, rewritten)
    before = pymupdf.open(stream=data, filetype="pdf")
    after = pymupdf.open(stream=rewritten, filetype="pdf")
    for i in range(len(pages)):
        assert after[i].get_text() == before[i].get_text(), f"page {i + 1}"
        assert after[i].get_pixmap(dpi=36).samples == before[i].get_pixmap(dpi=36).samples, \
            f"page {i + 1} renders differently"
        if i != 3:
            assert len(after[i].get_contents()) == 1


def test_prepass_pages_repeating_content(bridge, tmp_path):
    """Pages that repeat another page's pieces, all of them or some, each get
    their own content back, balanced."""
    def stream(data):
        return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"

    pieces = {  # object number: content
        8: b"q 1 0 0 1 0 -100 cm",
        9: text_page("Nine", 600),
        10: text_page("Ten", 500) + b" Q",
        11: b"Q " + text_page("Eleven", 400),
    }
    pages = [b"[8 0 R 9 0 R]", b"[8 0 R 9 0 R]", b"[8 0 R 10 0 R]", b"11 0 R", b"11 0 R",
             b"[9 0 R]", b"[8 0 R 9 0 R]"]
    kids = b" ".join(b"%d 0 R" % (12 + i) for i in range(len(pages)))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(pages)),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"null", b"null", b"null", b"null",
        *[stream(pieces[n]) for n in sorted(pieces)],
        *[b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %s "
          b"/Resources << /Font << /F1 3 0 R >> >> >>" % c for c in pages],
    ]
    data = build_pdf(objects)
    rewritten = bridge.open(data)._source
    _assert_qpdf_clean(tmp_path, rewritten)
    before = pymupdf.open(stream=data, filetype="pdf")
    after = pymupdf.open(stream=rewritten, filetype="pdf")
    for i, listed in enumerate(pages):
        assert after[i].get_text() == before[i].get_text(), f"page {i + 1}"
        assert after[i].get_pixmap(dpi=36).samples == before[i].get_pixmap(dpi=36).samples, \
            f"page {i + 1} renders differently"
        ops = after[i].read_contents().split()
        depths = [0]
        for op in ops:
            depths.append(depths[-1] + (op == b"q") - (op == b"Q"))
        assert depths[-1] == 0 and min(depths) == 0, f"page {i + 1}"
        if listed != b"[9 0 R]":
            assert len(after[i].get_contents()) == 1, f"page {i + 1}"


def test_prepass_update_keeps_references_it_does_not_follow(bridge, tmp_path):
    """A rewritten page keeps its entries as the source wrote them, those
    naming a missing or null object too (they read as null either way), and
    one naming an object by a wrong generation, which the engines read."""
    def stream(data):
        return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"

    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [5 0 R 6 0 R] "
        b"/Resources << /Font << /F1 4 0 R /F2 99 0 R >> /ExtGState << /G 7 0 R >> "
        b"/ColorSpace << /CS0 8 5 R >> >> /Thumb 98 0 R /Group 7 0 R /Rotate null >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        stream(b"q 1 0 0 1 0 -100 cm"),
        stream(b"/CS0 cs 1 sc " + text_page("Kept", 600)),
        b"null",
        b"[/Indexed /DeviceRGB 1 <FF0000 00C000>]",
    ]
    data = build_pdf(objects)
    rewritten = bridge.open(data)._source
    assert rewritten.startswith(data) and rewritten != data
    _assert_qpdf_clean(tmp_path, rewritten)
    update = rewritten[len(data):]
    for entry in (b"/F2 99 0 R", b"/Thumb 98 0 R", b"/Group 7 0 R", b"/G 7 0 R", b"/CS0 8 5 R"):
        assert entry in update
    before = pymupdf.open(stream=data, filetype="pdf")[0]
    after = pymupdf.open(stream=rewritten, filetype="pdf")[0]
    word = before.get_text("words")[0][:5]
    assert after.get_text("words")[0][:5] == word
    assert after.get_pixmap(dpi=36).samples == before.get_pixmap(dpi=36).samples
    with bridge.open(rewritten) as doc:
        ours = doc[0].get_text("words")[0][:5]
        assert ours[4] == word[4] and ours[:4] == pytest.approx(word[:4], abs=0.01)


def test_prepass_path_cache(bridge, tmp_path):
    data = make_pdf([{"contents": [b"q", TEXT + b" Q"]}])
    path = tmp_path / "split.pdf"
    path.write_bytes(data)
    doc = bridge.open(path)
    assert doc.name == "" and doc._source != data
    key = next(k for k in bridge._balanced_cache if k[0] == str(path))
    # The source is the cached rewrite, one object however often it is asked for.
    assert doc._source == bridge._balanced_cache[key] and doc._source is doc._source
    path.write_bytes(make_pdf([{"contents": b"q " + TEXT + b" Q"}]))  # now balanced
    doc2 = bridge.open(str(path))
    assert doc2.name == str(path)
    keys = [k for k in bridge._balanced_cache if k[0] == str(path)]
    assert len(keys) == 2 and key in keys
    missing = tmp_path / "gone.pdf"
    assert bridge._prebalanced_path(str(missing)) is None
    assert not any(k[0] == str(missing) for k in bridge._balanced_cache)


def test_prepass_cache_is_bounded(tmp_path):
    from pdf_backend.pdfium_bridge import PDFiumBridge
    bridge = PDFiumBridge()
    for i in range(80):
        path = tmp_path / f"f{i}.pdf"
        path.write_bytes(make_pdf([{"contents": [b"q", text_page(f"N{i}") + b" Q"]}]))
        bridge.open(str(path)).close()
    assert len(bridge._balanced_cache) <= 64


# ---- page cache --------------------------------------------------------------------------


class Owner:
    def __init__(self):
        self._dirty = set()

    def _page_is_pinned(self, index):
        return index in self._dirty


def cache_of(mod, maxsize, owner):
    return mod._PageCache(maxsize, owner)


def test_page_cache_eviction(mod):
    owner = Owner()
    c = cache_of(mod, 32, owner)
    for i in range(32):
        c[i] = f"p{i}"
    c.get(0)  # a hit protects page 0 ...
    _ = 1 in c  # ... membership does not protect page 1
    c[32] = "p32"
    assert len(c) == 32 and 0 in c and 1 not in c
    assert c.get(99) is None and c.get(99, "x") == "x"
    with pytest.raises(KeyError):
        c[99]
    # every page pinned: the cache grows past its bound, then shrinks in one store
    owner._dirty = set(c)
    c[33] = "p33"
    assert len(c) == 33
    owner._dirty = set()
    c[34] = "p34"
    assert len(c) == 32 and list(c)[-1] == 34
    # bound of at least one; the entry just stored survives its own store
    tiny = cache_of(mod, 0, owner)
    tiny["a"] = 1
    tiny["b"] = 2
    assert list(tiny) == ["b"]
    owner._dirty = {"b"}
    tiny["c"] = 3
    assert list(tiny) == ["b", "c"]
    with pytest.raises(AttributeError):
        tiny.extra = 1


def test_walk_keeps_cache_bounded(bridge, mod):
    data = labelled_pdf(300)
    doc = bridge.open(data)
    refs = []
    for page in doc:
        page.rect
        refs.append(weakref.ref(page))
    del page
    gc.collect()
    assert sum(r() is not None for r in refs) <= mod.PAGE_CACHE_SIZE
    assert len(doc._pages) <= mod.PAGE_CACHE_SIZE
    doc.close()


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


@pytest.mark.skipif(bool(__import__("os").environ.get("PAGORA_SANITIZED")),
                    reason="the sanitizer's quarantine holds freed memory")
def test_walk_memory_is_flat(bridge):
    doc = bridge.open(labelled_pdf(300))
    for _ in range(2):
        for page in doc:
            page._text_page()
    gc.collect()
    before = rss_kib()
    for _ in range(3):
        for page in doc:
            page._text_page()
    gc.collect()
    assert rss_kib() - before < 8 * 1024
    doc.close()


def red_drawn(data, page_no):
    with pymupdf.open(stream=data, filetype="pdf") as d:
        return any(dr.get("fill") == (1.0, 0.0, 0.0) for dr in d[page_no].get_drawings())


def test_inserted_objects_survive_eviction_flush_and_save(bridge, tmp_path):
    doc = bridge.open(labelled_pdf(80))
    for i in range(0, 80, 2):
        page = doc[i]
        page._insert_object(doc.native.new_rect(50, 50, 100, 100, (255, 0, 0)), True)
    del page
    assert doc._dirty == set(range(0, 80, 2))
    for page in doc:  # churn the cache
        page.rect
    del page
    gc.collect()
    data = doc.tobytes()
    assert not doc._dirty
    for i in range(80):
        assert red_drawn(data, i) == (i % 2 == 0), i
    out = tmp_path / "结果.pdf"
    doc.save(out)
    assert page_texts(out.read_bytes())[79] == "P79"
    doc.close()


def test_one_wrapper_per_page(bridge):
    doc = bridge.open(labelled_pdf(60))
    first = doc[0]
    for page in doc:
        page.rect
    assert doc[0] is first and doc[-60] is first
    first._insert_object(doc.native.new_rect(10, 10, 20, 20, (255, 0, 0)), True)
    doc.evict_pages()
    assert 0 in doc._pages  # pinned
    doc.flush()
    assert doc.evict_pages() >= 1
    assert doc.load_page(0.9) is first  # the caller still holds it
    assert red_drawn(doc.tobytes(), 0)


def test_page_indexing(bridge):
    doc = bridge.open(labelled_pdf(5))
    assert doc[-1].number == 4 and doc[2.9].number == 2 and doc["3"].number == 3
    for bad in (5, -6):
        with pytest.raises(IndexError, match="page not in document"):
            doc[bad]
    with pytest.raises(TypeError):
        doc[1:2]
    assert repr(doc) == "PDFiumDocument(5 pages)" and repr(doc[2]) == "PDFiumPage(2)"


def test_use_after_close_raises(bridge):
    doc = bridge.open(labelled_pdf(3))
    page = doc[0]
    text = page._text_page()
    doc.close()
    doc.close()
    for call in (lambda: page.rect, lambda: page._text_page(), lambda: text.count_chars(),
                 lambda: len(doc), lambda: doc[0], lambda: doc.tobytes()):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_insert_failure_is_clean(bridge):
    # A refused object is the engine's to free: the handle neither destroys it
    # again nor hands it out, and the page owes nothing (checked under the
    # sanitizers too).
    doc = bridge.open(labelled_pdf(1))
    page = doc[0]
    page._background_count = 10 ** 6
    obj = doc.native.new_rect(0, 0, 10, 10, (255, 0, 0))
    with pytest.raises(RuntimeError) as e:
        page._insert_object(obj, False)
    assert str(e.value) == ("PDFium backend: FPDFPage_InsertObjectAtIndex() failed while placing "
                            "a background object.")
    assert not doc._dirty and not page._dirty and page._background_count == 10 ** 6
    with pytest.raises(RuntimeError, match="released"):
        page._insert_object(obj, True)
    del obj
    gc.collect()
    # An object already on a page is refused before the engine sees it twice.
    page._background_count = 0
    placed = doc.native.new_rect(0, 0, 10, 10, (255, 0, 0))
    page._insert_object(placed, False)
    with pytest.raises(ValueError, match="already belongs to a page"):
        page._insert_object(placed, True)
    assert doc._dirty == {0} and page._background_count == 1
    assert red_drawn(doc.tobytes(), 0)
    doc.close()


# ---- structure edits ----------------------------------------------------------------


def apply_edits(doc, edits, src):
    for name, *args in edits:
        if name == "insert_pdf":
            doc.insert_pdf(src, from_page=args[0], to_page=args[1])
        elif name == "new_page":
            doc.new_page()
        else:
            getattr(doc, name)(*args)


EDITS = [
    [("select", [0, 2, 4])],
    [("delete_page", -1), ("delete_page", 0)],
    [("insert_pdf", 1, 2)],
    [("insert_pdf", 3, 99), ("select", [1, 3, 5, 6]), ("delete_page", 2)],
    [("new_page",), ("insert_pdf", 0, -1), ("delete_page", 5)],
]


@pytest.mark.parametrize("edits", EDITS)
def test_structure_edits_match_pymupdf(bridge, edits):
    data, src_data = labelled_pdf(5), labelled_pdf(5, prefix="S")
    ours = bridge.open(data)
    theirs = pymupdf.open(stream=data, filetype="pdf")
    apply_edits(ours, edits, bridge.open(src_data))
    apply_edits(theirs, edits, pymupdf.open(stream=src_data, filetype="pdf"))
    assert len(ours) == len(theirs)
    assert page_texts(ours.tobytes()) == page_texts(theirs.tobytes())


def box(page):
    return (page, 10.0, page + 20.0, 30.0)


def run(page):
    return ("Helvetica", 12.0, 72.0, 700.0, 40.5, 3, 72.0, 697.0, 112.5, 709.0 + page)


def test_edits_renumber_deferred_records(bridge):
    doc = bridge.open(labelled_pdf(5))
    doc._form_rects = {1: [box(1)], 2: [box(2)], 4: [box(4)]}
    doc._inserted_runs = {1: [run(1)], 2: [run(2)], 4: [run(4)]}
    doc._rebuilt_pages = {2, 4}
    doc.delete_page(2)
    assert doc._form_rects == {1: [box(1)], 3: [box(4)]}
    assert doc._inserted_runs == {1: [run(1)], 3: [run(4)]}
    assert doc._rebuilt_pages == {3}
    doc.select([3, 0])
    assert doc._form_rects == {1: [box(4)]} and doc._inserted_runs == {1: [run(4)]}
    before = dict(doc._form_rects)
    with pytest.raises(IndexError, match="page not in document"):
        doc.delete_page(7)
    assert doc._form_rects == before and len(doc) == 2


def test_deferred_records_round_trip(bridge):
    doc = bridge.open(labelled_pdf(3))
    records = {
        "_form_rects": {0: [box(0), box(1)]},
        "_stream_rects": {2: [(1.0, 2.0, 3.0, 4.0, 1, 2)]},
        "_stream_backgrounds": {1: [(0.0, 0.0, 50.0, 50.0, (1.0, 0.5, 0.0))]},
        "_inserted_runs": {0: [run(0)]},
        "_form_aggressive": {2},
        "_metadata": {"title": "T", "author": "A"},
    }
    for name, value in records.items():
        setattr(doc, name, value)
        assert getattr(doc, name) == value, name
    assert list(doc._metadata) == ["title", "author"]  # insertion order kept
    doc._remap_form_rects({0: 1, 2: 0})
    assert doc._form_rects == {1: [box(0), box(1)]} and doc._form_aggressive == {0}
    assert doc._stream_rects == {0: [(1.0, 2.0, 3.0, 4.0, 1, 2)]} and doc._stream_backgrounds == {}
    assert doc._inserted_runs == {0: [run(0)]}  # runs are not part of this renumbering


@pytest.mark.parametrize("name, value, error", [
    ("_form_rects", {1: ["r1"]}, TypeError),
    ("_form_rects", {1: [(1, 2, 3)]}, ValueError),
    ("_form_rects", {"1": [box(1)]}, TypeError),
    ("_form_rects", {1: box(1)}, TypeError),
    ("_form_rects", [box(1)], TypeError),
    ("_stream_rects", {0: [(1, 2, 3, 4, 1.5, 0)]}, TypeError),
    ("_stream_backgrounds", {0: [(0, 0, 1, 1, (1, 2, 0))]}, ValueError),
    ("_stream_backgrounds", {0: [(0, 0, 1, 1, (1, 0))]}, ValueError),
    ("_inserted_runs", {0: [(b"Helvetica",) + run(0)[1:]]}, TypeError),
    ("_inserted_runs", {0: [run(0)[:9]]}, ValueError),
    ("_rebuilt_pages", {"2"}, TypeError),
    ("_dirty", "12", TypeError),
    ("_metadata", {"title": 3}, TypeError),
])
def test_malformed_records_refused(bridge, name, value, error):
    doc = bridge.open(labelled_pdf(2))
    before = getattr(doc, name)
    with pytest.raises(error, match=name):
        setattr(doc, name, value)
    assert getattr(doc, name) == before


def test_insert_pdf_edges(bridge):
    doc = bridge.open(labelled_pdf(2))
    src = bridge.open(labelled_pdf(3, prefix="S"))
    assert doc.insert_pdf(src, from_page=2, to_page=1) == 0
    assert len(doc) == 2
    with pytest.raises(NotImplementedError) as e:
        doc.insert_pdf(src, start_at=0)
    assert str(e.value) == ("PDFium backend: Document.insert_pdf(start_at=...)() is not "
                            "implemented yet. Insertion at an offset is not implemented yet.")
    # pending objects of the source come along with its pages
    src[1]._insert_object(src.native.new_rect(5, 5, 40, 40, (255, 0, 0)), True)
    assert doc.insert_pdf(src, from_page=1, to_page=1, start_at=-5) == 1
    data = doc.tobytes()
    assert page_texts(data) == ["P0", "P1", "S1"] and red_drawn(data, 2)


@pytest.mark.parametrize("args, expected", [
    ((3, 1), []), ((7, -1), []), ((-2, 1), [-2, -1, 0, 1]), ((0, 99), [0, 1, 2, 3, 4]),
    ((1, -7), [1, 2, 3, 4]), (("2", 3.9), [2, 3]),
])
def test_page_range(mod, args, expected):
    assert mod._page_range(range(5), *args) == expected


def test_new_page(bridge):
    doc = bridge.open(labelled_pdf(3))
    deferred = {1: [(10.0, 10.0, 50.0, 50.0, 2, 1)]}
    doc._stream_rects = deferred
    page = doc.new_page(pno=0)
    assert page.number == 3 and tuple(page.rect) == (0, 0, 595, 842)
    assert doc[3] is page and doc._stream_rects == deferred and doc._structure_dirty
    assert tuple(doc.new_page(612, 792).rect) == (0, 0, 612, 792)


# ---- page settings, colours, metadata -------------------------------------------------


def test_set_rotation_and_cropbox_match_pymupdf(bridge):
    data = make_pdf([{"contents": TEXT, "attrs": b"/MediaBox [0 100 612 892]"}])
    ours = bridge.open(data)
    theirs = pymupdf.open(stream=data, filetype="pdf")
    for page in (ours[0], theirs[0]):
        page.set_cropbox(pymupdf.Rect(10, 20, 300, 400))
    assert_geometry_matches(ours[0], theirs[0], "cropped")
    ours[0].set_cropbox(ours[0].cropbox)  # round trip changes nothing
    assert_geometry_matches(ours[0], theirs[0], "round trip")
    for rotation in (90, 180.0, 270, -90):
        ours[0].set_rotation(rotation)
        theirs[0].set_rotation(int(rotation) % 360)
        assert_geometry_matches(ours[0], theirs[0], f"rotation {rotation}")
    with pytest.raises(ValueError, match="CropBox not in MediaBox"):
        ours[0].set_cropbox((0, 0, 700, 100))


def test_set_cropbox_drops_stale_character_data(bridge):
    doc = bridge.open(labelled_pdf(1))
    page = doc[0]
    page._entries = ("old text page", ["stale"])
    page.set_cropbox((0, 0, 300, 300))
    assert page._entries is None


CMYK_PAGE = b"0 0 0 0.2 k 72 72 200 200 re f " + TEXT


@pytest.mark.parametrize("rewritten, keeps_cmyk", [(False, True), (True, False)])
def test_cmyk_colours_restated_only_for_rewrites(bridge, rewritten, keeps_cmyk):
    doc = bridge.open(make_pdf([{"contents": CMYK_PAGE}]))
    page = doc[0]
    page._cmyk_colours = True
    page._insert_object(doc.native.new_rect(300, 300, 50, 50, (255, 0, 0)), True)
    page._objects_rewritten = rewritten
    data = doc.tobytes()
    with pymupdf.open(stream=data, filetype="pdf") as d:
        content = d[0].read_contents()
    assert (b" k" in content or content.startswith(b"0 0 0 0.2 k")) == keeps_cmyk, content
    # either way the light fill stays light
    with pymupdf.open(stream=data, filetype="pdf") as d:
        pix = d[0].get_pixmap(dpi=36)
        assert pix.pixel(int(100 / 2), pix.height - int(100 / 2)) != (0, 0, 0)


def test_cmyk_answer_not_cached_during_structure_edit(bridge):
    doc = bridge.open(make_pdf([{"contents": CMYK_PAGE}]))
    doc.new_page()
    assert doc._structure_dirty
    page = doc[0]
    assert page._paints_cmyk() is False
    assert page._cmyk_colours is None


SEPARATION = (b"/ColorSpace << /CS0 [/Separation /Spot /DeviceCMYK << /FunctionType 2 "
              b"/Domain [0 1] /C0 [0 0 0 0] /C1 [1 0 0 0] /N 1 >>] >>")


def test_colour_page_scan(bridge, capsys):
    data = make_pdf([
        {"contents": CMYK_PAGE},
        {"contents": b"/CS0 cs 1 scn 72 72 100 100 re f", "resources": SEPARATION},
        {"contents": TEXT},
    ])
    doc = bridge.open(data)
    assert doc._device_cmyk_pages() == {0}
    assert doc._named_colour_pages() == {1}
    assert doc[0]._paints_cmyk() and not doc[2]._paints_cmyk()
    # DeviceCMYK pages wait for the save-time rewrite too: the engine's
    # regeneration drops k/K.
    assert doc[1]._defers_redaction() and doc[0]._defers_redaction()
    assert not doc[2]._defers_redaction()
    # a structure edit re-serialises before the next scan
    doc.delete_page(0)
    assert doc._device_cmyk_pages() == frozenset()
    assert doc._named_colour_pages() == {0} and not doc._structure_dirty
    assert doc.name == "" and isinstance(doc._source, bytes)
    # a source that cannot be scanned: one line, empty answers, cached
    doc._source = b"not a pdf"
    assert doc._scan_colour_pages() == (frozenset(), frozenset())
    assert doc._scan_colour_pages() == (frozenset(), frozenset())
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith("[pdfium] 命名色空间扫描失败，整份文档按可重建处理（这类页面的颜色可能丢失）：")
    assert bridge.new()._scan_colour_pages() == (frozenset(), frozenset())


def test_metadata_and_labels(bridge, tmp_path):
    theirs = pymupdf.open(str(corpus_files()[-1]))
    theirs.set_page_labels([{"startpage": 0, "prefix": "", "style": "r", "firstpagenum": 4}])
    path = tmp_path / "labelled.pdf"
    theirs.save(path)
    doc = bridge.open(path)
    expected = pymupdf.open(path).metadata
    got = doc.metadata
    for key in ("title", "author", "subject", "keywords", "creator", "producer", "creationDate",
                "modDate", "format"):
        assert got[key] == expected[key], key
    assert doc[0].get_label() == "iv" and doc[1].get_label() == "v"
    assert doc.metadata is not doc.metadata
    doc.set_metadata({"title": "T", "author": None})
    assert doc._metadata == {"title": "T"} and doc.metadata["title"] == expected["title"]
    assert doc.get_toc() == [] and doc.get_toc() is not doc.get_toc()


@pytest.mark.parametrize("call, name", [
    (lambda d, p: d.authenticate("x"), "Document.authenticate"),
    (lambda d, p: d.extract_image(1), "Document.extract_image"),
    (lambda d, p: d.set_toc([]), "Document.set_toc"),
    (lambda d, p: p.delete_annot(None), "Page.delete_annot"),
    (lambda d, p: p.show_pdf_page(None, None, 2, keep_proportion=False), "Page.show_pdf_page"),
    (lambda d, p: p.clean_contents(sanitize=False), "Page.clean_contents"),
])
def test_not_ready_members(bridge, call, name):
    doc = bridge.open(labelled_pdf(1))
    with pytest.raises(NotImplementedError, match=r"^PDFium backend: " + name.replace(".", r"\.")):
        call(doc, doc[0])


def test_require_document(bridge, mod):
    doc = bridge.open(labelled_pdf(1))
    bare = mod.PDFiumPage(doc.native[0])
    assert bare.parent is None and bare.number == 0
    with pytest.raises(ValueError, match="writing needs the owning document"):
        bare._require_document()
    assert doc[0]._require_document() is doc
    assert mod.PDFiumPage(doc.native[0], doc, 3.7).number == 3


# ---- module functions ------------------------------------------------------------------


@pytest.mark.parametrize("color, expected", [
    ((0.5,), (128, 128, 128)), ((1, 0, 0), (255, 0, 0)), ((0, 0, 0, 1), (0, 0, 0)),
    ((0, 0, 0, 0), (255, 255, 255)), ((1, 0, 0, 0), (0, 255, 255)),
    ((0.2, 0.4, 0.6), (51, 102, 153)), ((1.2, -0.1, 0.5), (255, 0, 128)),
])
def test_rgb(mod, color, expected):
    assert mod._rgb(color) == expected


@pytest.mark.parametrize("color", [(), (0.1, 0.2)])
def test_rgb_bad_count(mod, color):
    with pytest.raises(ValueError, match=f"got {len(color)}\\.$"):
        mod._rgb(color)


def test_module_binds_its_siblings(mod):
    from pdf_backend import markupbox, types
    assert mod.markupbox is markupbox and mod.Rect is types.Rect
    assert mod.PAGE_CACHE_SIZE == 32 and mod.PDFiumBridge.name == "pdfium"


def test_geometry_functions(mod):
    assert mod._compose((2, 0, 0, 2, 0, 0), (1, 0, 0, 1, 10, 20)) == (2, 0, 0, 2, 10, 20)
    assert mod._compose((1, 0, 0, 1, 10, 20), (2, 0, 0, 2, 0, 0)) == (2, 0, 0, 2, 20, 40)
    assert mod._apply((0, 1, -1, 0, 0, 0), 1, 0) == (0.0, 1.0)
    assert tuple(mod._rect_from_pdf([72, 700, 144, 720], (0, 792))) == (72, 72, 144, 92)
    assert tuple(mod._point_from_pdf(100, 700, (0, 792))) == (100, 92)
    with pytest.raises(ValueError):
        mod._rect_from_pdf((1, 2, 3), (0, 0))
    err = mod._not_ready("Page.delete_annot", "Annotation editing is not implemented for PDFium.")
    assert isinstance(err, NotImplementedError)
    assert str(err) == ("PDFium backend: Page.delete_annot() is not implemented yet. "
                        "Annotation editing is not implemented for PDFium.")
    assert mod._styled_alias("tiro", True, True) == "tibi"
    assert mod._styled_alias("symb", True, False) == "symb"
    assert mod._styled_alias("cour", False, True) == "coit"
    assert mod._ANNOT_TYPES[20] == (21, "Widget") and 27 not in mod._ANNOT_TYPES
    assert len(mod._STANDARD_BASE_CODES) == 304 and 8364 in mod._STANDARD_BASE_CODES


def test_source_readers_on_two_threads_finish(bridge):
    # The colour scan reads the document's source without the GIL while
    # text extraction reads the same source through the font catalog: both
    # share one parse and its lock, and neither may stall the other.
    import threading

    # Type 3 fonts: their text is read through the document's font catalog.
    data = next(p for p in corpus_files() if p.name == "test_3186.pdf").read_bytes()
    doc = bridge.open(data)
    failures = []

    def scan():
        try:
            for _ in range(6):
                doc._source = data  # a new source: a new view, scanned again
                doc._scan_colour_pages()
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    def read():
        try:
            for _ in range(2):
                doc.evict_pages()
                for i in range(len(doc)):
                    doc[i].get_text("rawdict")
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    threads = [threading.Thread(target=f, daemon=True) for f in (scan, read)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a source reader stalled"
    assert not failures
    assert doc._named_colour_pages() == doc._scan_colour_pages()[0]
    doc.close()
