"""Font programs, the writable font record, the document font registry and
the measuring font of the PDFium backend, against fontTools' own readings
and PyMuPDF's measurements."""

from __future__ import annotations

import io
import pathlib
import threading

import pymupdf
import pytest
from fontTools.agl import AGL2UV
from fontTools.cffLib import CFFFontSet
from fontTools.misc.psCharStrings import T2WidthExtractor
from fontTools.ttLib import TTFont

import fontfixtures
import pdf_backend.pdfium_bridge as pb

DEJAVU = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
DROID = pathlib.Path("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf")
ALIASES = list(pb._STANDARD_FONTS)
LATIN_ALIASES = [a for a in ALIASES if a not in ("symb", "zadb")]


# ---- fontTools' own readings ---------------------------------------------------------


def sfnt_reading(data):
    font = TTFont(io.BytesIO(data), lazy=True)
    units = float(font["head"].unitsPerEm) or 1000.0
    widths = {g: font["hmtx"][n][0] / units for g, n in enumerate(font.getGlyphOrder())}
    cmap = {c: font.getGlyphID(n) for c, n in (font.getBestCmap() or {}).items()}
    return cmap, widths


def cff_reading(data):
    fontset = CFFFontSet()
    fontset.decompile(io.BytesIO(data), None)
    top = fontset[fontset.fontNames[0]]
    matrix = getattr(top, "FontMatrix", None)
    scale = matrix[0] if matrix and len(matrix) == 6 else 0.001
    cmap, widths = {}, {}
    for gid, name in enumerate(top.charset):
        cs = top.CharStrings[name]
        private = cs.private
        ex = T2WidthExtractor(getattr(private, "Subrs", []), top.CharStrings.globalSubrs,
                              private.nominalWidthX, private.defaultWidthX)
        ex.execute(cs)
        widths[gid] = scale * ex.width
        code = AGL2UV.get(name, pb._glyph_name_code(name))
        if code is not None:
            cmap[code] = gid
    return cmap, widths


def program_cases():
    otf = fontfixtures.opentype_cff()
    cases = [
        ("DejaVuSans", DEJAVU.read_bytes(), sfnt_reading),
        ("truetype-2048", fontfixtures.truetype(), sfnt_reading),
        ("no-unicode-cmap", fontfixtures.truetype(unicode_cmap=False), sfnt_reading),
        ("opentype-cff", otf, sfnt_reading),
        ("bare-cff", fontfixtures.bare_cff(otf), cff_reading),
        ("cid-keyed-cff", fontfixtures.cid_keyed_cff(), cff_reading),
    ]
    if DROID.exists():
        cases.append(("DroidSansFallbackFull", DROID.read_bytes(), sfnt_reading))
    return cases


@pytest.mark.parametrize("label,data,reading", program_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_font_metrics_equal_fonttools(label, data, reading):
    assert pb._font_metrics(data) == reading(data)


@pytest.mark.parametrize("alias", ALIASES)
def test_standard_program_metrics_equal_fonttools(alias):
    program, codes = pb._standard_program(alias)
    cmap, widths = pb._font_metrics(program)
    assert (cmap, widths) == cff_reading(program)
    assert codes == frozenset(cmap)
    assert pb._standard_program(alias) is pb._standard_program(alias)


def test_program_tables_read_the_way_the_part_says():
    # unitsPerEm 2048: an advance of 1024 is half the em; no Unicode cmap
    # leaves the advances whole.
    cmap, widths = pb._font_metrics(fontfixtures.truetype())
    assert widths[cmap[0x41]] == 0.5
    cmap, widths = pb._font_metrics(fontfixtures.truetype(unicode_cmap=False))
    assert cmap == {} and len(widths) == len(fontfixtures.GLYPHS)
    # The bare CFF's widths agree with the hmtx of the OpenType font around it.
    otf = fontfixtures.opentype_cff()
    assert pb._font_metrics(fontfixtures.bare_cff(otf)) == pb._font_metrics(otf)
    # A CID-keyed CFF measures each glyph by its own font dict's Private
    # dictionary: nominal widths 100 and 700, default 300, a width operand
    # left on the stack by a local subroutine.
    _, widths = pb._cff_metrics(fontfixtures.cid_keyed_cff())
    assert widths == {0: 0.2, 1: 0.81, 2: 0.22, 3: 1.44, 4: 0.3, 5: 0.85}


@pytest.mark.parametrize("name,code", [
    ("uni20AC", 0x20AC), ("uni00e9", 0xE9), ("u0041", 0x41), ("u1F600", 0x1F600),
    ("uniXYZW", None), ("uni00410042", None), ("uacute", None), ("uniD800", 0xD800),
    ("u110000", 0x110000), ("space", None), ("u12", None),
])
def test_glyph_name_code(name, code):
    assert pb._glyph_name_code(name) == code


def test_font_program_refuses_by_the_requested_name():
    # (The pinned engine takes a whole collection and loads its first face.)
    doc = pb.PDFiumBridge().new()
    with pytest.raises(ValueError) as err:
        pb._font_program(doc._native.raw, b"not a font program", "helv")
    assert str(err.value) == (
        "PDFium backend: PDFium cannot embed the font program for 'helv'. It accepts "
        "TrueType and CFF outlines (no TTC collections); convert or subset the font first.")
    assert pb._font_program(doc, fontfixtures.truetype(), "F1").raw != 0


# ---- standard programs and subsets --------------------------------------------------


def cff_order(data):
    fontset = CFFFontSet()
    fontset.decompile(io.BytesIO(data), None)
    return list(fontset[fontset.fontNames[0]].charset)


@pytest.mark.parametrize("alias", ALIASES)
def test_standard_subset_embeds_with_the_rewritten_order(alias, capsys):
    program, codes = pb._standard_program(alias)
    subset = pb._standard_subset(alias, frozenset({65}))
    before, after = cff_order(program), cff_order(subset)
    tail = []
    for old, new in (("space", ["uni0020", "uni00A0"]), ("hyphen", ["uni002D", "uni00AD"])):
        if old in before:
            tail += new
    assert after == [n for n in before if n not in ("space", "hyphen")] + tail
    # The codes do not matter on an engine whose programs are bare CFF.
    assert pb._standard_subset(alias, frozenset()) is subset
    doc = pb.PDFiumBridge().new()
    font = doc._embedded_standard_font(alias, frozenset(codes))
    assert font is not None and font.data == subset and font.source == ("standard", alias)
    assert capsys.readouterr().out == ""


def test_standard_cff_renames_only_what_is_there():
    otf = TTFont(io.BytesIO(fontfixtures.opentype_cff()))
    fontset = otf["CFF "].cff
    top = fontset[fontset.fontNames[0]]
    top.charset = [".notdef", "A", "B", "uni4E2D", "space", "x"]
    strings = top.CharStrings
    mapping = {n: strings[n] for n in (".notdef", "A", "B", "uni4E2D", "space")}
    mapping["x"] = mapping["A"]
    strings.charStrings = mapping
    strings.charStringsAreIndexed = 0
    out = io.BytesIO()
    fontset.compile(out, otf)
    with_space = out.getvalue()
    renamed = pb._standard_cff(with_space)
    assert cff_order(renamed) == [".notdef", "A", "B", "uni4E2D", "x", "uni0020", "uni00A0"]
    cmap, _ = pb._font_metrics(renamed)
    assert cmap[0x20] == 5 and cmap[0xA0] == 6
    neither = fontfixtures.bare_cff(fontfixtures.opentype_cff())
    neither = pb._standard_cff(pb._standard_cff(neither))  # space and hyphen renamed once
    assert pb._standard_cff(neither) is neither


def test_sfnt_subset_branch_drops_nbsp_and_soft_hyphen():
    codes = frozenset({0x41, 0x20, 0x2D, 160, 173, 0xE9})
    subset = pb._subset_program(DEJAVU.read_bytes(), codes)
    font = TTFont(io.BytesIO(subset))
    for table in font["cmap"].tables:
        assert 160 not in table.cmap and 173 not in table.cmap
    assert {0x41, 0x20, 0x2D, 0xE9} <= set(font.getBestCmap())
    assert "GSUB" not in font and "GPOS" not in font
    assert len(subset) < DEJAVU.stat().st_size // 10


def test_cjk_font_path(monkeypatch, tmp_path):
    files = [tmp_path / n for n in ("a.ttf", "b.ttf", "c.ttf", "d.ttf", "e.ttf")]
    monkeypatch.setattr(pb, "_CJK_FONT_CANDIDATES", tuple(str(f) for f in files))
    assert pb._cjk_font_path() is None
    files[3].write_bytes(b"x")
    files[4].write_bytes(b"x")
    assert pb._cjk_font_path() == str(files[3])


# ---- the writable font record -------------------------------------------------------------


@pytest.mark.parametrize("ascender,descender,factor", [
    (0.8, -0.2, 1.2), (0.9, -0.2, 1.1), (1.075, -0.299, 1.374), (1, 0, 1.2),
])
def test_line_factor(ascender, descender, factor):
    assert pb._WritableFont(None, "f", ascender, descender).line_factor == pytest.approx(factor)


def test_record_glyphs_and_advances():
    table = pb._WritableFont(None, "t", 1, -0.2, cmap={65: 5}, widths={0: 0.5, 5: 0.25})
    assert table.ascender == 1.0 and isinstance(table.ascender, float)
    assert (table.glyph("A"), table.glyph("B")) == (5, 0)
    assert table.advance("AB", 10) == 7.5 == table.text_length("AB", 10)
    assert table.advance("") == 0.0
    assert table._cmap == {65: 5} and table.index == 0 and table.cover is None
    plain = pb._WritableFont(None, "helv", 1.075, -0.299)
    assert (plain.glyph("A"), plain.glyph("é"), plain.glyph("€")) == (65, 233, 0)
    assert plain._cmap is None and plain._widths is None and plain.source == (None, None)
    assert repr(plain) == "_WritableFont('helv')"
    with pytest.raises(TypeError):
        plain.glyph("AB")
    with pytest.raises(AttributeError):
        plain.extra = 1
    with pytest.raises(ValueError):
        pb._WritableFont(None, "x", "high", 0)


def test_engine_widths_of_a_standard_font():
    doc = pb.PDFiumBridge().new()
    font = doc._writable_font("helv")
    assert font.advance("") == 0.0
    assert font.advance("A", 10) == pytest.approx(6.67, abs=1e-4)
    # Characters from U+0100 upwards measure as glyph 0.
    assert font.advance("中") == font.advance("\x00")
    doc.close()
    with pytest.raises(ValueError, match="document is closed"):
        font.advance("A")


# ---- the document font registry ----------------------------------------------------------


def test_registry_requests_in_order(tmp_path, capsys):
    doc = pb.PDFiumBridge().new()
    dejavu = DEJAVU.read_bytes()
    other = fontfixtures.truetype()

    helv = doc._writable_font()
    assert (helv.fontname, helv.index, helv.data, helv.cover) == ("helv", 0, None, None)
    assert (helv.ascender, helv.descender) == (1.075, -0.299)
    assert doc._writable_font() is helv

    sub = doc._writable_font("helv", codes=frozenset({72, 105}))
    assert sub.source == ("standard", "helv") and sub.index == 1
    assert {72, 105} <= sub.cover and sub.cover <= pb._STANDARD_BASE_CODES
    assert doc._fonts["helv"] is sub
    assert doc._writable_font("helv", codes=frozenset({233, 8211})) is sub
    program, covered = pb._standard_program("helv")
    beyond = min(covered - pb._STANDARD_BASE_CODES)
    grown = doc._writable_font("helv", codes=frozenset({beyond}))
    assert grown is not sub
    # A grown cover embeds a new program; where the engine's standard program
    # is not cut to a subset the bytes are the same and the font is shared.
    assert (grown.handle.raw != sub.handle.raw) == (grown.data != sub.data)
    assert sub.cover < grown.cover and beyond in grown.cover
    assert doc._writable_font("helv", codes=frozenset({0x4E2D, 0x6587})) is grown

    # Buffers: served by name afterwards; another buffer replaces the record.
    f1 = doc._writable_font("F1", fontbuffer=dejavu)
    assert f1.index == 1 and f1.data == dejavu and f1.cover is None
    assert doc._writable_font("F1") is f1
    assert doc._writable_font("F1", codes=frozenset({65})) is f1
    f1b = doc._writable_font("F1", fontbuffer=other)
    assert f1b is not f1 and f1b.index == 2 == len(doc._fonts)
    assert doc._writable_font("F1", fontbuffer=other) is f1b
    # A buffer wins over a file, which is not read.
    both = doc._writable_font("F2", str(tmp_path / "missing.ttf"), other)
    assert both.data == other

    with pytest.raises(ValueError) as err:
        doc._writable_font("Helv")
    assert str(err.value) == (
        "PDFium backend: unknown font 'Helv'. Use a base-14 alias (['cobi', 'cobo', 'coit', "
        "'cour', 'hebi', 'hebo', 'heit', 'helv', 'symb', 'tibi', 'tibo', 'tiit', 'tiro', "
        "'zadb']), a built-in CJK name (['china-s', 'china-ss', 'china-t', 'china-ts', 'cjk', "
        "'japan', 'japan-s', 'korea', 'korea-s']), or pass fontfile=/fontbuffer=.")
    with pytest.raises(ValueError) as err:
        doc._writable_font("F3", str(tmp_path / "missing.ttf"))
    assert str(err.value).startswith(
        f"PDFium backend: cannot read the font file '{tmp_path / 'missing.ttf'}': ")
    assert isinstance(err.value.__cause__, OSError)
    assert capsys.readouterr().out == ""


def test_registry_indices_follow_the_names_held():
    doc = pb.PDFiumBridge().new()
    assert doc._writable_font("helv").index == 0
    sub = doc._writable_font("helv", codes=frozenset({72, 105}))
    assert sub.index == 1  # the registry held one name when it stored the subset
    assert doc._writable_font("helv", codes=frozenset({0x4E2D})) is sub and sub.index == 1


def test_missing_cjk_files(monkeypatch):
    monkeypatch.setattr(pb, "_CJK_FONT_CANDIDATES", ("/nonexistent/a.ttf", "/nonexistent/b.ttf"))
    with pytest.raises(ValueError) as err:
        pb.PDFiumBridge().new()._writable_font("china-s")
    assert str(err.value) == (
        "PDFium backend: 'china-s' is one of MuPDF's built-in CJK fonts; PDFium has none, so "
        "the font program must be available. Looked for: ['/nonexistent/a.ttf', "
        "'/nonexistent/b.ttf']. Install Droid Sans Fallback or pass fontfile=/fontbuffer=.")


def test_failed_embedding_warns_once(monkeypatch, capsys):
    def refuse(alias):
        raise ValueError("PDFium reports no program for the standard font 'tiro'")

    monkeypatch.setattr(pb, "_standard_program", refuse)
    doc = pb.PDFiumBridge().new()
    first = doc._writable_font("tiro", codes=frozenset({65}))
    second = doc._writable_font("tiro", codes=frozenset({66}))
    for font in (first, second):
        assert font.data is None and font._cmap is None and font.fontname == "tiro"
    assert first is not second
    assert capsys.readouterr().out == (
        "[pdfium] 标准字体 tiro 无法嵌入，回退到 PDFium 标准字体："
        "PDFium reports no program for the standard font 'tiro'\n")
    assert doc._html_font_warned == {"tiro"}


# ---- the measuring font and the backend ---------------------------------------------------


def test_load_font_helv_and_buffer():
    bridge = pb.PDFiumBridge()
    helv = bridge.load_font()
    assert (helv.name, helv.ascender, helv.descender) == ("helv", 1.075, -0.299)
    assert repr(helv) == "PDFiumFont('helv')" and helv._owner is bridge
    assert helv.text_length("") == 0.0 and helv.text_length("a") == helv.text_length("a", 1.0)
    assert helv.buffer == helv.buffer and helv.buffer[:4] == b"\x01\x00\x04\x02"
    dejavu = DEJAVU.read_bytes()
    assert bridge.load_font("dv", fontbuffer=dejavu).buffer == dejavu
    with pytest.raises(NotImplementedError) as err:
        pb.PDFiumFont(pb._WritableFont(None, "F1", 1, 0)).buffer
    assert str(err.value) == (
        "PDFium backend: Font.buffer() is not implemented yet. 'F1' has no font program: it "
        "was registered without a file or a buffer.")


def test_name_alone_keeps_the_builtin_font_of_the_scratch_document():
    bridge = pb.PDFiumBridge()
    helv = bridge.measure_text("abc")
    loaded = bridge.load_font(fontfile=str(DEJAVU))
    assert loaded.name == "helv" and loaded.buffer == DEJAVU.read_bytes()
    assert bridge.measure_text("abc") == helv
    again = bridge.load_font("helv")
    assert again.buffer != loaded.buffer and again._font is bridge.load_font("helv")._font
    assert bridge.load_font(fontfile=str(DEJAVU))._font is loaded._font
    bridge.close_scratch()
    bridge.close_scratch()
    assert bridge.measure_text("abc") == helv


# Where the engine's standard programs differ from MuPDF's (em per character):
# code -> (ours, PyMuPDF's).
KNOWN_DIFFERENCES = {
    "helv": {171: (0.612, 0.556), 173: (0.278, 0.333), 187: (0.612, 0.556)},
    "heit": {64: (1.116, 1.015), 173: (0.278, 0.333)},
    "hebo": {64: (1.072, 0.975), 173: (0.278, 0.333)},
    "hebi": {53: (0.528, 0.556), 64: (1.072, 0.975), 173: (0.278, 0.333), 248: (0.519, 0.611)},
    "tiro": {173: (0.25, 0.333)}, "tiit": {173: (0.25, 0.333)},
    "tibo": {173: (0.25, 0.333)}, "tibi": {173: (0.25, 0.333)},
}


@pytest.mark.parametrize("alias", LATIN_ALIASES)
def test_measure_text_latin1_against_pymupdf(alias):
    bridge = pb.PDFiumBridge()
    for code in list(range(32, 127)) + list(range(160, 256)):
        ours = bridge.measure_text(chr(code), fontname=alias, fontsize=1.0)
        theirs = pymupdf.get_text_length(chr(code), fontname=alias, fontsize=1.0)
        known = KNOWN_DIFFERENCES.get(alias, {}).get(code)
        if known:
            assert (round(ours, 3), round(theirs, 3)) == known
        else:
            assert ours == pytest.approx(theirs, abs=0.001), (alias, code)


@pytest.mark.parametrize("name", ["china-s", "china-t", "japan", "korea"])
def test_measure_text_cjk_names(name):
    text = "中文 abc，。"
    assert pb.PDFiumBridge().measure_text(text, fontname=name, fontsize=10) == \
        pymupdf.get_text_length(text, fontname=name, fontsize=10)


def test_measure_text_cjk_alone():
    bridge = pb.PDFiumBridge()
    assert bridge.measure_text("abc", fontname="japan", fontsize=10) == 30.0
    assert bridge.measure_text("", fontname="cjk") == 0.0
    assert bridge._scratch is None


@pytest.mark.skipif(not DROID.exists(), reason="Droid Sans Fallback is not installed")
def test_china_s_is_droid_sans_fallback():
    font = pb.PDFiumBridge().load_font("china-s")
    assert font.buffer == DROID.read_bytes()
    theirs = pymupdf.Font(fontfile=str(DROID))
    assert font.ascender == pytest.approx(theirs.ascender, abs=0.001)
    assert font.descender == pytest.approx(theirs.descender, abs=0.001)
    # CJK with the Latin the program covers (the space, full-width forms).
    for text in ("中文 字体", "Ａｂｃ 中 １２３", "。，、「」 漢字かなカナ한글"):
        assert font.text_length(text, 11) == pytest.approx(theirs.text_length(text, 11), rel=1e-5)


def test_threads_load_and_measure():
    bridge = pb.PDFiumBridge()
    dejavu = DEJAVU.read_bytes()
    expected = (bridge.measure_text("Hello world", fontname="tiro"),
                bridge.new()._writable_font("D", fontbuffer=dejavu).advance("Hello", 12))
    results, errors = [], []

    def load():
        try:
            for _ in range(20):
                doc = bridge.new()
                results.append(("load", doc._writable_font("D", fontbuffer=dejavu).advance("Hello", 12)))
                doc.close()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def measure():
        try:
            for _ in range(200):
                results.append(("measure", bridge.measure_text("Hello world", fontname="tiro")))
        except Exception as exc:  # pragma: no cover
            errors.append(exc)

    threads = [threading.Thread(target=f) for f in (load, load, measure, measure)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads) and not errors
    assert {v for k, v in results if k == "measure"} == {expected[0]}
    assert {v for k, v in results if k == "load"} == {expected[1]}
