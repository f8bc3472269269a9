"""Text extraction where the engine alone does not say what MuPDF reports:
Unicode of glyphs the engine cannot map (glyph names, program encodings,
the standard Macintosh order), descriptor and Type 3 metrics, character
boxes from advances, all side by side with PyMuPDF on small fixtures."""

import io

import pymupdf
import pytest

import pdf_backend
import textcompare
from conftest import corpus_files

pymupdf.TOOLS.mupdf_display_errors(False)

CORPUS = {p.name: p for p in corpus_files()}


@pytest.fixture(scope="module")
def mod():
    from pdf_backend import pdfium_bridge
    return pdfium_bridge


def build_pdf(fonts: dict, content: bytes, extra: list = ()) -> bytes:
    """A one-page PDF. `fonts` maps resource names to font dictionaries
    (bytes, which may refer to the objects of `extra` as 3 0 R, 4 0 R, ...:
    extra objects are numbered from 3 on)."""
    objects = [b"", b""]  # catalog, page tree
    objects += list(extra)
    font_entries = b" ".join(b"/%s %s" % (name.encode(), body) for name, body in fonts.items())
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    contents = len(objects)
    objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                   b"/Resources << /Font << %s >> >> >>" % (contents, font_entries))
    page = len(objects)
    objects[0] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[1] = b"<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page
    out = bytearray(b"%PDF-1.7\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(data: bytes) -> bytes:
    return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def both(data: bytes):
    ours = pdf_backend.open_document(data, backend="pdfium")[0].get_text("rawdict")
    theirs = pymupdf.open(stream=data, filetype="pdf")[0].get_text(
        "rawdict", flags=textcompare.MUPDF_FLAGS)
    return ours, theirs


def chars(d: dict) -> list:
    return [c for b in d["blocks"] for l in b["lines"] for s in l["spans"] for c in s["chars"]
            if not c["c"].isspace()]


def spans(d: dict) -> list:
    return [s for b in d["blocks"] for l in b["lines"] for s in l["spans"]]


def assert_chars_match(ours: dict, theirs: dict, box_y: float = textcompare.BOX_Y_TOL):
    a, b = chars(ours), chars(theirs)
    assert [c["c"] for c in a] == [c["c"] for c in b]
    for o, t in zip(a, b):
        assert tuple(o["origin"]) == pytest.approx(tuple(t["origin"]), abs=textcompare.ORIGIN_TOL), o["c"]
        assert (o["bbox"][0], o["bbox"][2]) == pytest.approx(
            (t["bbox"][0], t["bbox"][2]), abs=textcompare.BOX_X_TOL), o["c"]
        assert (o["bbox"][1], o["bbox"][3]) == pytest.approx((t["bbox"][1], t["bbox"][3]), abs=box_y), o["c"]


def hexcodes(codes) -> bytes:
    return b"<" + b"".join(b"%02X" % c for c in codes) + b">"


# ---- Unicode of glyphs the engine cannot map -----------------------------------------------

TYPE3_PROC = stream(b"500 0 0 0 500 700 d1 0 0 500 700 re f")


def type3_font(names: list, first: int = 1, widths: bytes | None = None,
               matrix: bytes = b"[0.001 0 0 0.001 0 0]", bbox: bytes = b"[0 0 500 700]") -> bytes:
    """A Type 3 font drawing the same box for every code from `first` on,
    the codes named by `names`; its glyph procedure is object 3."""
    diffs = b" ".join(b"/" + n for n in names)
    procs = b" ".join(b"/" + n + b" 3 0 R" for n in sorted(set(names)))
    widths = widths or b"[" + b" ".join(b"500" for _ in names) + b"]"
    return (b"<< /Type /Font /Subtype /Type3 /FontMatrix %s /FontBBox %s /FirstChar %d /LastChar %d "
            b"/Widths %s /Encoding << /Type /Encoding /Differences [%d %s] >> /CharProcs << %s >> >>"
            % (matrix, bbox, first, first + len(names) - 1, widths, first, diffs, procs))


# Names and what MuPDF makes of them: the glyph list, variant suffixes,
# ligatures written with underscores, uniXXXX, uXXXX[XX], aNN and plain
# numbers, and names that give nothing.
NAMES = [b"A", b"Adieresis", b"minute", b"afii10017", b"A.sc", b"uni0041.alt", b"f_i", b"f_f_l",
         b"T_h", b"ff_i", b"uni00e4", b"uni004", b"uni12345", b"u1F600", b"u41", b"u110000",
         b"a65", b"a2", b"a1234", b"28", b"999999", b"+5", b"3.5", b"g65", b"cid65", b"glyph7",
         b"Uni0041", b".notdef", b"0", b"abc", b"uni0041_uni0042", b"circlecopyrt", b"Euro"]


def test_type3_glyph_names_read_as_mupdf_reads_them():
    data = build_pdf({"F1": type3_font(NAMES)},
                     b"BT /F1 12 Tf 72 700 Td " + hexcodes(range(1, len(NAMES) + 1)) + b" Tj ET",
                     [TYPE3_PROC])
    ours, theirs = both(data)
    got = [c["c"] for s in spans(ours) for c in s["chars"]]
    want = [c["c"] for s in spans(theirs) for c in s["chars"]]
    assert got == want


def test_glyph_list_agrees_with_mupdf_throughout(mod):
    # Every name of the Adobe Glyph List and of the TeX additions, each glyph set apart (MuPDF
    # reorders right-to-left runs and reports no lone combining mark), read
    # by MuPDF and by our reading of names; a Type 3 code whose name says
    # nothing reads as ASCII.
    import importlib.util
    import pathlib

    from fontTools import agl
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "gen_glyph_tables.py"
    found = importlib.util.spec_from_file_location("gen_glyph_tables", script)
    tables = importlib.util.module_from_spec(found)
    found.loader.exec_module(tables)
    names = sorted(set(agl.LEGACY_AGL2UV) | set(tables.TEX_NAMES))
    differ = []
    for start in range(0, len(names), 200):
        batch = [n.encode() for n in names[start:start + 200]]
        content = b"".join(b"BT /F1 8 Tf %d %d Td <%02X> Tj ET\n" % (30 + 140 * (k % 4), 760 - 15 * (k // 4), 32 + k)
                           for k in range(len(batch)))
        data = build_pdf({"F1": type3_font(batch, first=32)}, content, [TYPE3_PROC])
        theirs = pymupdf.open(stream=data, filetype="pdf")[0].get_text("rawdict", flags=textcompare.MUPDF_FLAGS)
        read = {(round(c["origin"][0]), round(c["origin"][1])): c["c"] for s in spans(theirs) for c in s["chars"]}
        for k, name in enumerate(batch):
            want = read.get((30 + 140 * (k % 4), 792 - 760 + 15 * (k // 4)))
            if want is None:
                continue
            got = mod._glyph_unicode(name)
            if got == "\ufffd" and 32 <= 32 + k <= 126:
                got = chr(32 + k)
            if want != got:
                differ.append((name, got, want))
    assert differ == []


@pytest.mark.parametrize("name, expected", [
    (b"A", "A"), (b"A.sc", "A"), (b"f_f_i", "\ufb03"), (b"f_i_x", "f"), (b"uni0041", "A"),
    (b"uni41", "\ufffd"), (b"u1F600", "\U0001F600"), (b"a65", "A"), (b"a2", "\ufffd"),
    (b"28", "\x1c"), (b"0", "\ufffd"), (b"12x", "\ufffd"), (b"", "\ufffd"), (b"_", "\ufffd"),
])
def test_glyph_name_reading(mod, name, expected):
    assert mod._glyph_unicode(name) == expected


def test_unmapped_glyphs_of_a_standard_font_read_as_mupdf():
    # Codes Helvetica has no name for: U+FFFD, as MuPDF reports them (a
    # line break code among them stays out of the line).
    content = b"BT /F1 12 Tf 72 700 Td (a\\002b\\007c\\tz\\015y\\012x\\200w) Tj ET"
    data = build_pdf({"F1": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}, content)
    ours, theirs = both(data)
    assert "".join(c["c"] for c in chars(ours)) == "".join(c["c"] for c in chars(theirs))
    assert "".join(c["c"] for c in chars(ours)) == "a\ufffdb\ufffdc\ufffdz\ufffdy\ufffdx\ufffdw"


TO_UNICODE = stream(b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
                    b"/CMapName /Probe def 1 begincodespacerange <00> <FF> endcodespacerange "
                    b"4 beginbfchar <41> <0002> <42> <0007> <43> <FFFE> <44> <0009> endbfchar "
                    b"endcmap CMapName currentdict /CMap defineresource pop end end")



DIFFERENCES = b"/Encoding << /Differences [111 /o 114 /r] >>"


@pytest.mark.parametrize("post_names, symbol_map, encoding", [
    (True, True, b""), (False, True, b""), (True, True, DIFFERENCES), (False, True, DIFFERENCES),
    # Neither a map nor glyph names: the codes the differences leave read
    # by the base encoding's names.
    (False, False, b"/Encoding << /BaseEncoding /WinAnsiEncoding /Differences [111 /o] >>"),
])
def test_symbolic_truetype_without_map_reads_its_glyph_names(post_names, symbol_map, encoding):
    # No ToUnicode and no encoding the engine can read: MuPDF names each code
    # by the glyph the font's symbol cmap gives it, through the post table,
    # or by WinAnsiEncoding where the font names no glyphs.
    import fontfixtures
    program = fontfixtures.symbol_truetype(post_names, symbol_map)
    desc = (b"<< /Type /FontDescriptor /FontName /ABCDEF+Lorem /Flags 4 "
            b"/FontBBox [0 -200 1000 800] /ItalicAngle 0 /Ascent 800 /Descent -200 "
            b"/CapHeight 700 /StemV 80 /FontFile2 3 0 R >>")
    font = (b"<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Lorem /FirstChar 32 "
            b"/LastChar 126 /Widths [" + b"500 " * 95 + b"] " + encoding +
            b" /FontDescriptor " + desc + b" >>")
    extra = [b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program)) + program
             + b"\nendstream"]
    ours, theirs = both(build_pdf({"F1": font}, b"BT /F1 20 Tf 72 700 Td (Lorem ipsum 3) Tj ET",
                                  extra))
    assert "".join(c["c"] for c in chars(theirs)) == "Loremipsum3"
    assert_chars_match(ours, theirs)


def test_control_codes_and_placeholders_the_engine_reports_read_as_hyphen():
    # A ToUnicode map that gives control codes and U+FFFE: the engine
    # reports them, and they read as '-'; a tab stays a tab.
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 3 0 R >>"
    data = build_pdf({"F1": font}, b"BT /F1 12 Tf 72 700 Td (xABCDx) Tj ET", [TO_UNICODE])
    page = pdf_backend.open_document(data, backend="pdfium")[0]
    assert "".join(e["c"] for e in page._char_entries()) == "x---\tx"


def cid_font(base: bytes, subtype: bytes = b"CIDFontType2") -> bytes:
    desc = (b"<< /Type /FontDescriptor /FontName /%s /Flags 6 /FontBBox [0 -200 1000 800] "
            b"/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>" % base)
    return (b"<< /Type /Font /Subtype /Type0 /BaseFont /%s /Encoding /Identity-H /DescendantFonts "
            b"[<< /Type /Font /Subtype /%s /BaseFont /%s /CIDSystemInfo << /Registry (Adobe) "
            b"/Ordering (Identity) /Supplement 0 >> /FontDescriptor %s /DW 500 "
            b"/W [3 [250] 36 [722 667] 68 72 480] >>] >>" % (base, subtype, base, desc))


@pytest.mark.parametrize("subtype", [b"CIDFontType2", b"CIDFontType0"])
def test_cid_font_not_embedded_reads_glyph_indices_in_macintosh_order(subtype):
    codes = [3, 0x24, 0x25, 0x44, 0x48, 10, 100, 257, 258, 1000]
    content = b"BT /F1 12 Tf 72 700 Td <" + b"".join(b"%04X" % c for c in codes) + b"> Tj ET"
    data = build_pdf({"F1": cid_font(b"TimesNewRoman", subtype)}, content)
    ours, theirs = both(data)
    assert [c["c"] for s in spans(ours) for c in s["chars"]] == \
        [c["c"] for s in spans(theirs) for c in s["chars"]]
    # The widths come from /W: boxes and later origins agree too.
    assert_chars_match(ours, theirs)


def test_corpus_glyphs_read_from_program_encodings():
    # The prime of txsys (its own encoding names it), a circle of CMSY7.
    for name, char in (("2201.00069.pdf", "\u2032"), ("tracemonkey.pdf", "\u20dd")):
        with pymupdf.open(CORPUS[name]) as theirs, \
                pdf_backend.open_document(str(CORPUS[name]), backend="pdfium") as ours:
            for pno in range(len(theirs)):
                want = theirs[pno].get_text("text", flags=textcompare.MUPDF_FLAGS).count(char)
                assert ours[pno].get_text().count(char) == want, (name, pno)


# ---- program encodings against fontTools -----------------------------------------------------

def _cff_with_encoding(encoding: dict) -> bytes:
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.t2CharStringPen import T2CharStringPen

    names = [".notdef"] + sorted(set(encoding.values()))
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({})
    pen = T2CharStringPen(500, None)
    pen.moveTo((0, 0)); pen.lineTo((500, 700)); pen.lineTo((500, 0)); pen.closePath()
    fb.setupCFF("Probe", {"FullName": "Probe"}, {n: pen.getCharString() for n in names}, {})
    cff = fb.font["CFF "].cff
    top = cff.topDictIndex[0]
    top.Encoding = [encoding.get(code, ".notdef") for code in range(256)]
    out = io.BytesIO()
    cff.compile(out, fb.font)
    return out.getvalue()


def _fonttools_encoding(program: bytes) -> list:
    from fontTools.cffLib import CFFFontSet
    cff = CFFFontSet()
    cff.decompile(io.BytesIO(program), None)
    enc = cff[cff.fontNames[0]].Encoding
    return ["" if n == ".notdef" else n for n in enc]


@pytest.mark.parametrize("encoding", [
    {65: "A", 66: "B", 200: "uni2032"},
    {code: f"g{code}" for code in range(20, 120)},
    {32: "space", 33: "exclam", 48: "zero", 49: "one", 50: "two", 90: "a65", 250: "minute"},
])
def test_cff_encoding_agrees_with_fonttools(mod, encoding):
    program = _cff_with_encoding(encoding)
    assert mod._builtin_encoding(program) == _fonttools_encoding(program)


def test_type1_encoding_agrees_with_fonttools(mod, tmp_path):
    # The program as the document embeds it (clear text, then the binary
    # eexec part), and as the segments of a PFB file for fontTools.
    import struct

    from fontTools.t1Lib import T1Font
    with pymupdf.open(CORPUS["2201.00069.pdf"]) as doc:
        xref = next(f[0] for f in doc.get_page_fonts(0) if f[3].endswith("txsys"))
        program = doc.extract_font(xref)[3]
        descriptor = int(doc.xref_get_key(xref, "FontDescriptor")[1].split()[0])
        file = int(doc.xref_get_key(descriptor, "FontFile")[1].split()[0])
        l1, l2 = (int(doc.xref_get_key(file, k)[1]) for k in ("Length1", "Length2"))
    parts = [(1, program[:l1]), (2, program[l1:l1 + l2]), (1, program[l1 + l2:])]
    pfb = b"".join(b"\x80" + bytes([kind]) + struct.pack("<I", len(p)) + p for kind, p in parts)
    path = tmp_path / "txsys.pfb"
    path.write_bytes(pfb + b"\x80\x03")
    font = T1Font(str(path))
    font.parse()
    want = ["" if n == ".notdef" else n for n in font.font["Encoding"]]
    assert mod._builtin_encoding(program) == want
    assert mod._builtin_encoding(pfb) == want


@pytest.mark.parametrize("program", [
    b"", b"%!PS-AdobeFont-1.0 /Encoding", b"%!PS /Encoding 256 array dup 65 /A put",
    b"%!PS /Encoding 256 array dup 999 /A put dup 8#101 /B put readonly def",
    b"\x01\x00\x04\x01", b"\x01\x00\x04\x01" + b"\xff" * 40, b"OTTO" + b"\x00" * 8,
    b"\x80\x01\xff\xff\xff\x7f/Encoding StandardEncoding def",
    # Radix numbers past INT_MAX; CFF INDEX offsets that wrap at 32 bits.
    b"%!PS /Encoding 256 array dup 36#ZZZZZZZZZ /A put dup 16#FFFFFFFFF /B put readonly def",
    b"\x01\x00\x04\x01\x00\x01\x04\xff\xff\xff\xfa\xff\xff\xff\xff" + b"\x00\x01\x01\x01\x02" * 4,
])
def test_program_encodings_never_fail(mod, program):
    got = mod._builtin_encoding(program)
    assert got is None or len(got) == 256


# ---- metrics from the font dictionary --------------------------------------------------------

def descriptor_font(base: bytes, ascent: bytes, descent: bytes, subtype: bytes = b"TrueType") -> bytes:
    return (b"<< /Type /Font /Subtype /%s /BaseFont /%s /FirstChar 32 /LastChar 126 "
            b"/Widths [%s] /Encoding /WinAnsiEncoding /FontDescriptor << /Type /FontDescriptor "
            b"/FontName /%s /Flags 32 /FontBBox [-568 -307 2000 1007] /ItalicAngle 0 %s %s "
            b"/CapHeight 662 /StemV 80 >> >>" % (subtype, base, b" ".join(b"500" for _ in range(95)),
                                                 base, ascent, descent))


# A page whose fonts the engine reads as MuPDF does is not looked up in the
# document's dictionaries; a Type 3 font on the page (F2) makes the page's
# fonts looked up. A descriptor that lacks Ascent and Descent is seen only
# then.
TYPE3_NEIGHBOUR = b" BT /F2 12 Tf 72 600 Td (a) Tj ET"


@pytest.mark.parametrize("font, neighbour", [
    (descriptor_font(b"TimesNewRomanPSMT", b"/Ascent 891", b"/Descent -216"), False),
    (descriptor_font(b"TimesNewRomanPSMT", b"/Ascent 891", b"/Descent -216"), True),
    (descriptor_font(b"TimesNewRomanPSMT", b"/Ascent 0", b"/Descent 0"), True),
    # A band whose top is not above the baseline: MuPDF keeps its default.
    (descriptor_font(b"TimesNewRomanPSMT", b"/Ascent 0", b"/Descent -205"), False),
    (descriptor_font(b"TimesNewRomanPSMT", b"/Ascent 0", b"/Descent -205"), True),
    (descriptor_font(b"TimesNewRomanPSMT", b"/Ascent -100", b"/Descent -205"), True),
    (descriptor_font(b"ArialMT", b"/Ascent 905", b"/Descent 212"), False),
    (descriptor_font(b"ArialMT", b"/Ascent 905", b"/Descent 212"), True),
    (descriptor_font(b"Garamond", b"", b""), True),
    (descriptor_font(b"Helvetica", b"/Ascent 718", b"/Descent -207", b"Type1"), False),
    (b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>", False),
    (b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>", True),
])
def test_span_metrics_follow_the_descriptor_as_mupdf(font, neighbour):
    fonts = {"F1": font, "F2": type3_font([b"a"], first=97)}
    content = b"BT /F1 12 Tf 72 700 Td (Hxg) Tj ET" + (TYPE3_NEIGHBOUR if neighbour else b"")
    ours, theirs = both(build_pdf(fonts, content, [TYPE3_PROC]))
    o, t = spans(ours)[0], spans(theirs)[0]
    assert (o["ascender"], o["descender"]) == pytest.approx((t["ascender"], t["descender"]), abs=1e-3)
    assert_chars_match(ours, theirs)


# ---- Type 3 geometry -------------------------------------------------------------------------

@pytest.mark.parametrize("matrix, bbox, widths", [
    # Widths that are no whole thousandths: MuPDF cuts them, the engine rounds.
    (b"[0.00697 0 0 0.00697 0 0]", b"[2 -30 71 100]", [48.61, 74.89, 67.4, 52.41, 67.4]),
    (b"[0.01204 0 0 0.01204 0 0]", b"[-4 -21 83 78]", [36.1, 55.45, 49.99, 41.6, 61.3]),
    # A box upside down: the reported ascender falls back, the boxes hang below.
    (b"[1 0 0 1 0 0]", b"[0 0 1 -1]", [1, 1, 1, 1, 1]),
])
def test_type3_origins_and_boxes(matrix, bbox, widths):
    w = b"[" + b" ".join(b"%g" % v for v in widths) + b"]"
    font = type3_font([b"a", b"b", b"c", b"d", b"e"], first=97, widths=w, matrix=matrix, bbox=bbox)
    content = b"BT /F1 14 Tf 72 700 Td (abcdeabcdeabcde) Tj ET"
    ours, theirs = both(build_pdf({"F1": font}, content, [TYPE3_PROC]))
    (o, *_), (t, *_) = spans(ours), spans(theirs)
    assert (o["ascender"], o["descender"]) == pytest.approx((t["ascender"], t["descender"]), abs=1e-3)
    assert_chars_match(ours, theirs)


# ---- character boxes from advances -------------------------------------------------------------

@pytest.mark.parametrize("content", [
    # Glyphs whose ink reaches past their advance or before their origin.
    b"BT /F1 24 Tf 72 700 Td (ffjf fly) Tj ET",
    b"BT /F2 24 Tf 72 650 Td (Tfjy/VAW) Tj ET",
    # Text at 45 degrees, upside down, sheared, and scaled unevenly.
    b"BT /F1 24 Tf 0.7071 0.7071 -0.7071 0.7071 100 100 Tm (Diagonal) Tj ET",
    b"BT /F1 24 Tf -1 0 0 -1 400 400 Tm (Upside) Tj ET",
    b"BT /F1 24 Tf 1 0 0.3 1 72 500 Tm (Sheared) Tj ET",
    b"BT /F1 1 Tf 7.65 0 0 9 72 450 Tm (Condensed) Tj ET",
    b"BT /F1 24 Tf 72 400 Td 150 Tz (Wide) Tj 50 Tz ( Narrow) Tj ET",
    b"BT /F1 24 Tf 72 350 Td 2 Tc 5 Tw (spaced out) Tj ET",
])
def test_boxes_run_over_the_advance(content):
    fonts = {"F1": b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Italic >>",
             "F2": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-BoldOblique >>"}
    ours, theirs = both(build_pdf(fonts, content))
    assert_chars_match(ours, theirs)


# ---- hostile font dictionaries -------------------------------------------------------------

@pytest.mark.parametrize("font", [
    type3_font([b"a", b"b"], first=97, widths=b"[1e38 -5]", matrix=b"[0 0 0 0 0 0]", bbox=b"[1 2]"),
    type3_font([b"a", b"b"], first=-5, widths=b"[(x) /y]", matrix=b"[1e38 0 0 1e38 0 0]"),
    b"<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts "
    b"[<< /Subtype /CIDFontType2 /W [1 (x) 5 [1 /a] -3 -1 7 99999999 2 4] /DW /x "
    b"/FontDescriptor << /Ascent (a) /Descent [1] >> >>] >>",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences "
    b"[300 /a -4 /b (c) 65 /uni00410042004300440045 66 /"
    + b"x" * 300 + b"] >> /Widths 5 /FirstChar -1000000 >>",
    b"<< /Type /Font /Subtype /TrueType /FontDescriptor << /FontFile2 3 0 R >> >>",
])
def test_hostile_font_dictionaries_never_crash(font):
    data = build_pdf({"F1": font}, b"BT /F1 12 Tf 72 700 Td (abAB) Tj <0001 0002> Tj ET",
                     [stream(b"\x00\x01\x00\x00" + b"\xff" * 64)])
    page = pdf_backend.open_document(data, backend="pdfium")[0]
    for option in ("text", "words", "dict", "rawdict", "blocks"):
        page.get_text(option)
    page.get_texttrace()


# Type 3 fonts whose ToUnicode map reads every glyph, with a FontBBox of no
# area: MuPDF takes the union of the glyphs' d1 boxes for the ascender and
# descender, cuts each width through the FontMatrix to thousandths of the
# em (28 x 0.0042 = 0.1176 -> 0.117) and names the font by its /Name. The
# second font comes second among the page's fonts, so picking the first
# Type 3 font found gives it the wrong widths and box.
T3_TO_UNICODE = stream(b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
                       b"1 begincodespacerange <00> <FF> endcodespacerange "
                       b"1 beginbfrange <61> <63> <0061> endbfrange "
                       b"endcmap CMapName currentdict /CMap defineresource pop end end")


def mapped_type3(name: bytes, proc: int, widths: bytes) -> bytes:
    return (b"<< /Type /Font /Subtype /Type3 /Name /%s /FontMatrix [.0042 0 0 .0042 0 0] "
            b"/FontBBox [0 0 0 0] /FirstChar 97 /LastChar 99 /Widths %s "
            b"/Encoding << /Type /Encoding /Differences [97 /a /b /c] >> "
            b"/CharProcs << /a %d 0 R /b %d 0 R /c %d 0 R >> /ToUnicode 5 0 R >>"
            % (name, widths, proc, proc, proc))


def two_mapped_type3(first: bytes, second: bytes, content: bytes) -> bytes:
    """A page showing `content` in F1 and F2, two Type 3 fonts of unlike
    glyphs named `first` and `second`."""
    fonts = {"F1": mapped_type3(first, 3, b"[28 21 25]"),
             "F2": mapped_type3(second, 4, b"[33 19 26]")}
    procs = [stream(b"28 0 2 -10 25 36 d1 2 -10 23 46 re f"),
             stream(b"33 0 3 -8 26 28 d1 3 -8 23 36 re f"), T3_TO_UNICODE]
    return build_pdf(fonts, content, procs)


def test_mapped_type3_fonts_widths_boxes_and_names():
    content = (b"BT /F1 58 Tf 72 700 Td (abcabcab) Tj ET "
               b"BT /F2 40 Tf 72 600 Td (abcabcab) Tj ET")
    ours, theirs = both(two_mapped_type3(b"T3One", b"T3Two", content))
    def described(d):
        return [(s["font"], "".join(c["c"] for c in s["chars"]), s["ascender"], s["descender"])
                for s in spans(d)]
    got, want = described(ours), described(theirs)
    assert [g[:2] for g in got] == [w[:2] for w in want] == [("T3One", "abcabcab"),
                                                             ("T3Two", "abcabcab")]
    for g, w in zip(got, want):
        assert g[2:] == pytest.approx(w[2:], abs=1e-3)
    assert_chars_match(ours, theirs)


def test_type3_glyphs_repeat_only_the_glyph_before():
    # Glyphs of a twenty-fourth of the em: the same letter one glyph further
    # on lies within a tenth of the em and is kept; drawn twice in a row it
    # is a repeat.
    fonts = {"F1": mapped_type3(b"T3One", 3, b"[10 10 12]")}
    content = b"BT /F1 58 Tf 72 700 Td (abaabccbc) Tj ET"
    procs = [stream(b"10 0 1 -10 9 36 d1 1 -10 8 46 re f"), stream(b""), T3_TO_UNICODE]
    ours, theirs = both(build_pdf(fonts, content, procs))
    assert "".join(c["c"] for c in chars(theirs)) == "ababcbc"
    assert_chars_match(ours, theirs)


# Where a Type 3 font's FontBBox is missing or has no area, MuPDF takes the
# font's box from what its encoded glyphs paint (a glyph painting nothing
# gives its d1 box), and names a font without /Name by its object.
PLAIN_GLYPH = b"500 0 0 0 400 500 d1 0 0 400 500 re f"


@pytest.mark.parametrize("bbox", [b"/FontBBox [0 0 0 0]", b""])
@pytest.mark.parametrize("glyph", [
    # Filled outlines under d0: the font of 0.732 and -0.208.
    b"500 0 d0 0 -208 400 940 re f",
    # The d1 box reaches past the painting, or stops short of it.
    b"500 0 0 -300 400 900 d1 0 0 400 500 re f",
    b"500 0 0 0 400 600 d1 0 -300 400 1200 re f",
    # Nothing painted: the d1 box.
    b"500 0 0 -300 400 900 d1",
    # Curve control points, an image mask under a matrix, a clip.
    b"500 0 0 0 400 500 d1 0 0 m 100 900 200 -400 400 0 c f",
    b"500 0 0 0 400 500 d1 q 400 0 0 800 0 -100 cm BI /W 1 /H 1 /BPC 1 /IM true ID \x80 EI Q",
    b"500 0 0 0 400 500 d1 0 -100 400 300 re W n 0 -200 400 900 re f",
    # Strokes: half the width, a mitred join the width times the limit.
    b"500 0 0 0 400 500 d1 40 w 0 0 m 400 0 l S",
    b"500 0 0 0 400 500 d1 1 0 0 3 0 0 cm 40 w 0 0 m 200 -100 l 400 0 l S",
    b"500 0 0 0 400 500 d1 1 j 40 w 0 0 m 200 -100 l 400 0 l S",
    b"500 0 0 0 400 500 d1 0 -300 400 1200 re S",
])
def test_type3_box_from_the_glyphs_where_the_font_gives_none(bbox, glyph):
    font = (b"<< /Type /Font /Subtype /Type3 %s /FontMatrix [0.001 0 0 0.001 0 0] "
            b"/FirstChar 97 /LastChar 99 /Widths [500 500 500] "
            b"/Encoding << /Differences [97 /a /b] >> /CharProcs << /a 3 0 R /b 4 0 R /z 5 0 R >> >>"
            % bbox)
    # /z is no glyph of the encoding: what it paints does not count.
    procs = [stream(glyph), stream(PLAIN_GLYPH), stream(b"500 0 0 -900 400 2900 d1 0 -900 400 2900 re f")]
    content = b"BT /F1 20 Tf 72 700 Td (abba) Tj ET"
    ours, theirs = both(build_pdf({"F1": b"6 0 R"}, content, procs + [font]))
    for o, t in zip(spans(ours), spans(theirs)):
        assert o["font"] == t["font"] == "Type3 (6 0 R)"
        assert (o["ascender"], o["descender"]) == pytest.approx((t["ascender"], t["descender"]),
                                                                abs=1e-4)
    assert_chars_match(ours, theirs)


def test_type3_fonts_without_names_keep_apart():
    # Two fonts on one line, their glyphs alike but for their boxes and widths.
    def font(width):
        return (b"<< /Type /Font /Subtype /Type3 /FontMatrix [0.001 0 0 0.001 0 0] "
                b"/FirstChar 97 /LastChar 97 /Widths [%d] /Encoding << /Differences [97 /a] >> "
                b"/CharProcs << /a %d 0 R >> >>" % (width, 3 if width == 500 else 4))
    procs = [stream(PLAIN_GLYPH), stream(b"600 0 0 -300 400 900 d1 0 -300 400 1200 re f")]
    content = b"BT /F1 20 Tf 72 700 Td (aa) Tj /F2 20 Tf (aa) Tj ET"
    ours, theirs = both(build_pdf({"F1": b"5 0 R", "F2": b"6 0 R"}, content,
                                  procs + [font(500), font(600)]))
    described = lambda d: [(s["font"], s["text"] if "text" in s else "".join(c["c"] for c in s["chars"]),
                            round(s["ascender"], 3), round(s["descender"], 3)) for s in spans(d)]
    assert described(ours) == described(theirs) == [
        ("Type3 (5 0 R)", "aa", 0.5, 0.0), ("Type3 (6 0 R)", "aa", 0.9, -0.3)]
    assert_chars_match(ours, theirs)


def test_trace_tells_named_type3_fonts_apart():
    # Two Type 3 fonts of one size, one named as the other with a suffix,
    # take turns on one line, as a word set in a second subset does: the
    # trace starts a run where the font changes, and only there.
    content = (b"BT /F1 40 Tf 72 700 Td (abc) Tj /F2 40 Tf (ab) Tj /F1 40 Tf (cab) Tj ET "
               b"BT /F1 40 Tf 72 600 Td (ab) Tj 20 0 Td (ca) Tj ET")
    data = two_mapped_type3(b"Book", b"Book.1", content)
    def runs(trace):
        return [(t["font"], "".join(chr(c[0]) for c in t["chars"])) for t in trace]
    ours = runs(pdf_backend.open_document(data, backend="pdfium")[0].get_texttrace())
    theirs = runs(pymupdf.open(stream=data, filetype="pdf")[0].get_texttrace())
    assert ours == theirs == [("Book", "abc"), ("Book.1", "ab"), ("Book", "cab"), ("Book", "abca")]


# ---- Composite fonts: fractional /W widths, embedded encoding CMaps --------------------------

def embedded_cid_font(program_ref: int, to_unicode_ref: int, widths: bytes,
                      encoding: bytes = b"/Identity-H") -> bytes:
    """A Type 0 font over the fixture TrueType program (glyphs 2 'A', 3 'B',
    1 'space'), its CIDs the glyph ids."""
    desc = (b"<< /Type /FontDescriptor /FontName /Fixture /Flags 32 /FontBBox [0 -200 1000 800] "
            b"/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 "
            b"/FontFile2 %d 0 R >>" % program_ref)
    return (b"<< /Type /Font /Subtype /Type0 /BaseFont /Fixture /Encoding %s "
            b"/ToUnicode %d 0 R /DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 "
            b"/BaseFont /Fixture /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
            b"/Supplement 0 >> /FontDescriptor %s /CIDToGIDMap /Identity /DW 1000 /W %s >>] >>"
            % (encoding, to_unicode_ref, desc, widths))


def cmap_stream(body: bytes) -> bytes:
    return stream(b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
                  b"/CMapName /Fixture def " + body + b" endcmap "
                  b"CMapName currentdict /CMap defineresource pop end end")


def test_fractional_cid_widths_round_as_mupdf_and_carry_to_the_next_object():
    # 722.6 and 667.7 round up where the engine cuts them; the simple font's
    # object that follows without positioning moves with them.
    import fontfixtures
    program = fontfixtures.truetype(units=1000)
    extra = [b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program)) + program
             + b"\nendstream",
             cmap_stream(b"1 begincodespacerange <0000> <FFFF> endcodespacerange "
                         b"3 beginbfchar <0001> <0020> <0002> <0041> <0003> <0042> endbfchar")]
    fonts = {"F1": embedded_cid_font(3, 4, b"[1 [250.4 722.6 667.7]]"),
             "F2": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    content = (b"BT /F1 24 Tf 72 700 Td <00020003000200030002000300020003> Tj "
               b"/F2 24 Tf (AB) Tj ET")
    ours, theirs = both(build_pdf(fonts, content, extra))
    assert "".join(c["c"] for c in chars(ours)) == "ABABABABAB"
    assert_chars_match(ours, theirs)



# CIDs of the fixture: 4 a space, 2 A, 3 B, and without ink or advance 1 a
# zero-width joiner, 6 a combining mark, 7 a zero-width non-joiner.
@pytest.mark.parametrize("shown", [
    b"[<000200030004> <0001> <000400030002>] TJ",  # a joiner between spaces
    b"<0002000400010001000400030002> Tj",           # two of them
    b"<00020003000400010003> Tj",                   # one starting a word
    b"<0002000100030004000200030001> Tj",           # inside a word, ending one
    # Other marks alone make no word either; their place joins the next one.
    b"<0002000400060004000300020004000100070004000200020004> Tj",
])
def test_zero_width_joiners_make_no_word_of_their_own(shown):
    import fontfixtures
    program = fontfixtures.truetype(units=1000, blank_space=True)
    extra = [b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program)) + program
             + b"\nendstream",
             cmap_stream(b"1 begincodespacerange <0000> <FFFF> endcodespacerange "
                         b"6 beginbfchar <0001> <200D> <0002> <0041> <0003> <0042> <0004> <0020> "
                         b"<0006> <0301> <0007> <200C> endbfchar"),
             stream(bytes([0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 1, 0, 1]))]
    font = embedded_cid_font(3, 4, b"[1 [0 600 600 250] 6 [0 0]]")
    font = font.replace(b"/CIDToGIDMap /Identity", b"/CIDToGIDMap 5 0 R")
    data = build_pdf({"F1": font}, b"BT /F1 20 Tf 72 700 Td " + shown + b" ET", extra)
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    # The marks stay in the line's text.
    text = lambda d: "".join(c["c"] for s in spans(d) for c in s["chars"])
    assert text(ours.get_text("rawdict")) == text(
        theirs.get_text("rawdict", flags=textcompare.MUPDF_FLAGS))
    got = ours.get_text("words")
    want = theirs.get_text("words", flags=textcompare.MUPDF_FLAGS)
    assert [w[4] for w in got] == [w[4] for w in want]
    for g, w in zip(got, want):
        assert g[:4] == pytest.approx(w[:4], abs=textcompare.WORD_TOL)


def test_codes_without_width_leave_the_rounding_of_the_code_they_name_again():
    # WinAnsi's unused codes name the bullet again; a subset gives them no
    # width. Code 149's 560.5469 still rounds up where the engine cuts it,
    # and the object after moves with it. (The fixture has no bullet glyph:
    # its .notdef's ink makes the bullets' boxes, so origins are compared.)
    import fontfixtures
    program = fontfixtures.truetype(units=1000)
    extra = [b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program)) + program
             + b"\nendstream"]
    desc = (b"<< /Type /FontDescriptor /FontName /Fixture /Flags 32 /FontBBox [0 -200 1000 800] "
            b"/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 "
            b"/FontFile2 3 0 R >>")
    fonts = {"F1": b"<< /Type /Font /Subtype /TrueType /BaseFont /Fixture /Encoding "
                   b"/WinAnsiEncoding /FirstChar 32 /LastChar 149 /Widths [400.39 "
                   + b"0 " * 116 + b"560.5469] /FontDescriptor " + desc + b" >>",
             "F2": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    content = b"BT /F1 24 Tf 72 700 Td (\x95\x95 ) Tj /F2 24 Tf (Next) Tj ET"
    ours, theirs = both(build_pdf(fonts, content, extra))
    every = lambda d: [c for s in spans(d) for c in s["chars"]]
    assert [c["c"] for c in every(ours)] == [c["c"] for c in every(theirs)]
    for o, t in zip(every(ours), every(theirs)):
        assert tuple(o["origin"]) == pytest.approx(tuple(t["origin"]), abs=textcompare.ORIGIN_TOL)


def test_left_off_object_of_rounded_widths_keeps_the_pen_going():
    # A composite font's lone no-break space without an outline is an
    # object the engine leaves off its text page. Helvetica's widths here
    # round up where the engine cuts them: the glyphs after the space go on
    # from where MuPDF's pen stands, and the space reads as the map says.
    import fontfixtures
    program = fontfixtures.truetype(units=1000, blank_space=True)
    extra = [b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program)) + program
             + b"\nendstream",
             cmap_stream(b"1 begincodespacerange <0000> <FFFF> endcodespacerange "
                         b"3 beginbfchar <0001> <00A0> <0002> <0041> <0003> <0042> endbfchar")]
    fonts = {"F1": embedded_cid_font(3, 4, b"[1 [250.4 722.6 667.7]]"),
             "F2": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 63 "
                   b"/LastChar 66 /Widths [556.4 0 667.6 667.7] >>"}
    content = b"BT /F2 24 Tf 72 700 Td (ABAB) Tj /F1 24 Tf <0001> Tj /F2 24 Tf (?AB) Tj ET"
    ours, theirs = both(build_pdf(fonts, content, extra))
    every = lambda d: [c for s in spans(d) for c in s["chars"]]
    assert [c["c"] for c in every(ours)] == [c["c"] for c in every(theirs)] == list("ABAB\xa0?AB")
    assert_chars_match(ours, theirs)
    space, want = every(ours)[4], every(theirs)[4]
    assert (space["bbox"][0], space["bbox"][2]) == pytest.approx(
        (want["bbox"][0], want["bbox"][2]), abs=textcompare.BOX_X_TOL)


def test_embedded_cmap_codes_of_one_to_three_bytes_in_one_string():
    # A UTF-8 style CMap: its codes read through ToUnicode by their own
    # length, and their widths come from the CIDs its ranges give. (MuPDF
    # keys ToUnicode by CID: codes of one CID would share one value.)
    import fontfixtures
    program = fontfixtures.truetype(units=1000)
    encoding = cmap_stream(
        b"3 begincodespacerange <00> <7F> <C280> <DFBF> <E0A080> <EFBFBF> endcodespacerange "
        b"2 begincidrange <41> <42> 2 <D090> <D0BF> 16 endcidrange "
        b"1 begincidchar <E28496> 70 endcidchar")
    to_unicode = cmap_stream(
        b"3 begincodespacerange <00> <7F> <C280> <DFBF> <E0A080> <EFBFBF> endcodespacerange "
        b"2 beginbfrange <41> <42> <0041> <D090> <D0BF> <0410> endbfrange "
        b"1 beginbfchar <E28496> <2116> endbfchar")
    extra = [b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program)) + program
             + b"\nendstream", to_unicode, encoding]
    fonts = {"F1": embedded_cid_font(3, 4, b"[2 [600.4 700] 16 63 550 70 [820]]",
                                     encoding=b"5 0 R")}
    content = b"BT /F1 24 Tf 72 700 Td <41D09CE2849642D0B041> Tj ET"
    ours, theirs = both(build_pdf(fonts, content, extra))
    assert "".join(c["c"] for c in chars(theirs)) == "A\u041c\u2116B\u0430A"
    assert_chars_match(ours, theirs)


@pytest.mark.parametrize("encoding", [
    b"<< /Differences [173 /uni00AD] >>",
    b"<< /Differences [173 /sfthyphen] >>",
    # WinAnsi's 173 reads as a hyphen on both sides.
    b"/WinAnsiEncoding",
])
@pytest.mark.parametrize("content", [
    # A soft hyphen ending a line, then a hard one: the engine writes both
    # as its line-end placeholder.
    b"BT /F1 24 Tf 72 700 Td (super\xad) Tj 0 -26 Td (ficie) Tj 0 -26 Td (super-) Tj "
    b"0 -26 Td (ficie) Tj ET",
    # Hyphens of both kinds inside one object before the one that ends it.
    b"BT /F1 24 Tf 72 700 Td [(a-b su\xadper) -200 (b\xad)] TJ 0 -26 Td (x) Tj ET",
])
def test_line_end_soft_hyphens_read_as_mupdf(encoding, content):
    fonts = {"F1": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding %s >>"
                   % encoding}
    ours, theirs = both(build_pdf(fonts, content))
    assert ("\xad" in "".join(c["c"] for c in chars(theirs))) == (b"Differences" in encoding)
    assert_chars_match(ours, theirs)
