"""Small font programs built with fontTools for the font tests."""

from __future__ import annotations

import io

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTCollection, TTFont

GLYPHS = [".notdef", "space", "A", "B", "hyphen", "uni4E2D"]
CODES = {0x20: "space", 0x41: "A", 0x42: "B", 0x2D: "hyphen", 0x4E2D: "uni4E2D"}


def _box(pen, w):
    pen.moveTo((50, 0))
    pen.lineTo((50, 500))
    pen.lineTo((w - 50, 500))
    pen.lineTo((w - 50, 0))
    pen.closePath()


def truetype(units=2048, unicode_cmap=True, blank_space=False, inkless=False) -> bytes:
    """A TrueType font whose 'A' advances half the em; its space has no
    outline when `blank_space`, and no glyph has one when `inkless`."""
    fb = FontBuilder(units, isTTF=True)
    fb.setupGlyphOrder(GLYPHS)
    if unicode_cmap:
        fb.setupCharacterMap(CODES)
    else:
        fb.setupCharacterMap({})
    advances = {".notdef": units * 3 // 4, "space": units // 4, "A": units // 2,
                "B": units * 3 // 5, "hyphen": units // 3, "uni4E2D": units}
    glyphs = {}
    for name in GLYPHS:
        pen = TTGlyphPen(None)
        if not (inkless or blank_space and name == "space"):
            _box(pen, advances[name])
        glyphs[name] = pen.glyph()
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (advances[n], 50) for n in GLYPHS})
    fb.setupHorizontalHeader(ascent=int(units * 0.8), descent=-int(units * 0.2))
    fb.setupNameTable({"familyName": "Fixture", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    if not unicode_cmap:
        # A symbol-only map: no Unicode subtable for getBestCmap.
        from fontTools.ttLib.tables._c_m_a_p import cmap_format_4, table__c_m_a_p
        sub = cmap_format_4(4)
        sub.platformID, sub.platEncID, sub.language = 1, 0, 0
        sub.cmap = {0x41: "A"}
        fb.font["cmap"].tables = [sub] if symbol_map else []
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def opentype_cff(units=1000) -> bytes:
    """An OpenType font with CFF outlines and widths off the nominal width."""
    fb = FontBuilder(units, isTTF=False)
    fb.setupGlyphOrder(GLYPHS)
    fb.setupCharacterMap(CODES)
    advances = {".notdef": 500, "space": 250, "A": 556, "B": 611, "hyphen": 333, "uni4E2D": 1000}
    charstrings = {}
    for name in GLYPHS:
        # The charstring carries the width less nominalWidthX (400).
        pen = T2CharStringPen(advances[name] - 400, None)
        _box(pen, advances[name])
        charstrings[name] = pen.getCharString()
    fb.setupCFF("FixtureCFF", {"FullName": "FixtureCFF"}, charstrings,
                {"nominalWidthX": 400, "defaultWidthX": 250})
    fb.setupHorizontalMetrics({n: (advances[n], 50) for n in GLYPHS})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "FixtureCFF", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def bare_cff(otf: bytes) -> bytes:
    """The CFF table of an OpenType program, as a bare font set."""
    font = TTFont(io.BytesIO(otf))
    return font.getTableData("CFF ")


def cid_keyed_cff() -> bytes:
    """A CID-keyed bare CFF with two font dicts whose Private dictionaries
    differ (nominal width, default width and a local subroutine)."""
    from fontTools.cffLib import (CharStrings, FDArrayIndex, FDSelect, FontDict,
                                  GlobalSubrsIndex, PrivateDict, SubrsIndex)
    from fontTools.misc.psCharStrings import T2CharString

    font = TTFont(io.BytesIO(opentype_cff()))
    fontset = font["CFF "].cff
    top = fontset[fontset.fontNames[0]]
    order = top.charset
    cid_names = [".notdef"] + [f"cid{n:05d}" for n in range(1, len(order))]
    fdarray = FDArrayIndex()
    privates = []
    for nominal, default in ((100, 300), (700, 900)):
        fd = FontDict()
        fd.setCFF2(False)
        private = PrivateDict()
        private.nominalWidthX = nominal
        private.defaultWidthX = default
        subrs = SubrsIndex()
        # A local subroutine that carries the width operand: "<w> return".
        subrs.append(T2CharString(program=[nominal + 40, "return"]))
        private.Subrs = subrs
        fd.Private = private
        fdarray.append(fd)
        privates.append(private)
    global_subrs = GlobalSubrsIndex()
    select = FDSelect()
    select.format = 0
    select.gidArray = [g % 2 for g in range(len(order))]
    strings = {}
    for gid, name in enumerate(order):
        fd = gid % 2
        private = privates[fd]
        if gid == 3:
            # width from the local subroutine: -107 is the biased index 0
            program = [-107, "callsubr", 0, 0, "rmoveto", "endchar"]
        elif gid == 4:
            program = ["endchar"]  # default width
        else:
            program = [100 + 10 * gid, 0, 0, "rmoveto", "endchar"]
        strings[cid_names[gid]] = T2CharString(program=program, private=private,
                                               globalSubrs=global_subrs)
    top.ROS = ("Adobe", "Identity", 0)
    top.CIDCount = len(order)
    top.FDArray = fdarray
    top.FDSelect = select
    top.charset = cid_names
    charstrings = CharStrings(None, cid_names, global_subrs, None, select, fdarray)
    charstrings.charStrings = {}
    for name in cid_names:
        charstrings.charStrings[name] = strings[name]
    charstrings.charStringsAreIndexed = 0
    top.CharStrings = charstrings
    del top.rawDict["Private"]
    if hasattr(top, "Private"):
        del top.Private
    fontset.GlobalSubrs = global_subrs
    out = io.BytesIO()
    fontset.compile(out, font)
    return out.getvalue()


def collection() -> bytes:
    coll = TTCollection()
    coll.fonts = [TTFont(io.BytesIO(truetype())), TTFont(io.BytesIO(truetype(1000)))]
    out = io.BytesIO()
    coll.save(out)
    return out.getvalue()


def symbol_truetype(post_names: bool = True, symbol_map: bool = True) -> bytes:
    """A TrueType font whose only character map is a Windows symbol one
    (codes at U+F000 on) for the letters of "Lorem ipsum 3", or that has no
    map at all; its glyphs named in the post table, or left unnamed (post
    format 3)."""
    names = {" ": "space", "L": "L", "o": "o", "r": "r", "e": "e", "m": "m", "i": "i", "p": "p",
             "s": "s", "u": "u", "3": "three"}
    order = [".notdef"] + list(names.values())
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({})
    glyphs = {}
    for name in order:
        pen = TTGlyphPen(None)
        if name != "space":
            _box(pen, 500)
        glyphs[name] = pen.glyph()
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (500, 50) for n in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Lorem", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost(keepGlyphNames=post_names)
    if not post_names:
        fb.font["post"].formatType = 3.0
    from fontTools.ttLib.tables._c_m_a_p import cmap_format_4
    sub = cmap_format_4(4)
    sub.platformID, sub.platEncID, sub.language = 3, 0, 0
    sub.cmap = {0xF000 + ord(c): n for c, n in names.items()}
    fb.font["cmap"].tables = [sub]
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


LIGATURE_GLYPHS = [".notdef", "space", "E", "P", "a", "e", "f", "i", "r", "s", "x", "f_i"]
LIGATURE_UNICODE = {"space": " ", "E": "E", "P": "P", "a": "a", "e": "e", "f": "f", "i": "i",
                    "r": "r", "s": "s", "x": "x", "f_i": "fi"}


def ligature_truetype(cmap=None) -> bytes:
    """A TrueType font with an "fi" ligature glyph `f_i`; every glyph is a
    different pattern of bars, so a glyph drawn in another's place shows.
    `cmap` maps codes to glyph names (default: the glyphs' own characters,
    the ligature at U+FB01)."""
    units = 1000
    fb = FontBuilder(units, isTTF=True)
    fb.setupGlyphOrder(LIGATURE_GLYPHS)
    if cmap is None:
        cmap = {ord(LIGATURE_UNICODE[n]): n for n in LIGATURE_GLYPHS[1:] if n != "f_i"}
        cmap[0xFB01] = "f_i"
    fb.setupCharacterMap(cmap)
    glyphs, metrics = {}, {}
    for k, name in enumerate(LIGATURE_GLYPHS):
        advance = 250 if name == "space" else 420 + 30 * (k % 5) + (200 if name == "f_i" else 0)
        pen = TTGlyphPen(None)
        if name != "space":
            bars = 1 + k % 4
            step = (advance - 80) // bars
            for b in range(bars):
                x = 40 + b * step
                pen.moveTo((x, 0))
                pen.lineTo((x, 300 + 30 * k))
                pen.lineTo((x + step // 2, 300 + 30 * k))
                pen.lineTo((x + step // 2, 0))
                pen.closePath()
        glyphs[name] = pen.glyph()
        metrics[name] = (advance, 40)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Ligature", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()
