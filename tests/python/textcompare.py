"""Side-by-side comparison of our text extraction with PyMuPDF's on the same
page, field by field with tolerances. Used by the tests and by
bench/bench_text.py.

Characters are paired by place (equal text, nearest origin within a few
points); a character left without a partner counts as a disagreement. Lines, words and blocks are
paired the same way by their texts. What differs on purpose is masked:
word numbering, the subset tag of span font names, the serif and superscript
flag bits, MuPDF's "synthetic" character key and spans without "text" in
rawdict, images (PyMuPDF is asked for text blocks only, so block numbers line
up), the trailing newline of block texts, and MuPDF's text-indent block rule
(its blocks split by that rule are joined before block texts are compared).
"""

from __future__ import annotations

import difflib
import re
from dataclasses import dataclass, field

# PyMuPDF's default text flags minus images (text blocks only) and minus
# TEXT_CID_FOR_UNKNOWN_UNICODE: PRESERVE_LIGATURES | PRESERVE_WHITESPACE |
# MEDIABOX_CLIP. Our get_text accepts the CID flag without honouring it (the
# engine never exposes the code of a glyph it cannot map, so such a glyph
# reads as U+FFFD), which is what MuPDF gives without the flag.
MUPDF_FLAGS = 1 | 2 | 64

ORIGIN_TOL = 0.01
BOX_X_TOL = 0.05
BOX_Y_TOL = 0.5
WORD_TOL = 0.5
# How far apart two origins may lie for their characters to be paired at all.
PAIR_REACH = 3.0

# The flag bits we never set: serif (4) and superscript (1).
FLAG_MASK = ~(4 | 1)

_SPACE = re.compile(r"\s+")


def norm(text: str) -> str:
    return _SPACE.sub(" ", text).strip()


def base_font(name: str) -> str:
    head, plus, tail = name.partition("+")
    return tail if plus and len(head) == 6 else name


@dataclass
class Figures:
    chars: int = 0           # characters of both sides, paired or not (MuPDF's count)
    chars_ok: int = 0        # paired and within the tolerances
    origin_ok: int = 0
    box_x_ok: int = 0
    box_y_ok: int = 0
    span_ok: int = 0         # font, size, colour, flags, ascender, descender agree
    lines: int = 0
    lines_ok: int = 0
    words: int = 0
    words_ok: int = 0
    blocks: int = 0
    blocks_ok: int = 0
    notes: list = field(default_factory=list)

    def add(self, other: "Figures") -> None:
        for name in ("chars", "chars_ok", "origin_ok", "box_x_ok", "box_y_ok", "span_ok",
                     "lines", "lines_ok", "words", "words_ok", "blocks", "blocks_ok"):
            setattr(self, name, getattr(self, name) + getattr(other, name))
        self.notes.extend(other.notes)

    @staticmethod
    def pct(part: int, whole: int) -> float:
        return 100.0 * part / whole if whole else 100.0

    def summary(self) -> dict:
        return {
            "chars %": self.pct(self.chars_ok, self.chars),
            "origins %": self.pct(self.origin_ok, self.chars),
            "box x %": self.pct(self.box_x_ok, self.chars),
            "box y %": self.pct(self.box_y_ok, self.chars),
            "span attrs %": self.pct(self.span_ok, self.chars),
            "lines %": self.pct(self.lines_ok, self.lines),
            "words %": self.pct(self.words_ok, self.words),
            "blocks %": self.pct(self.blocks_ok, self.blocks),
        }


def _chars(rawdict: dict) -> list:
    """(char, origin, bbox, span) for every character in reading order."""
    out = []
    for block in rawdict["blocks"]:
        if block.get("type", 0) != 0:
            continue
        for line in block["lines"]:
            for span in line["spans"]:
                for ch in span["chars"]:
                    out.append((ch["c"], tuple(ch["origin"]), tuple(ch["bbox"]), span))
    return out


def _lines(d: dict) -> list[str]:
    out = []
    for block in d["blocks"]:
        if block.get("type", 0) != 0:
            continue
        for line in block["lines"]:
            out.append(norm("".join(_span_text(s) for s in line["spans"])))
    return out


def _span_text(span: dict) -> str:
    if "text" in span:
        return span["text"]
    return "".join(c["c"] for c in span.get("chars", ()))


def _blocks(d: dict) -> list[str]:
    out = []
    for block in d["blocks"]:
        if block.get("type", 0) != 0:
            continue
        out.append(norm(" ".join("".join(_span_text(s) for s in l["spans"]) for l in block["lines"])))
    return out


def _merge_indent_blocks(d: dict) -> dict:
    """MuPDF's blocks with its text-indent splits undone: a block whose first
    line starts off the previous line's start (more than half a point) at no
    more than 1.5 em below it, in the same direction, continues the block
    above. We do not reproduce that rule on purpose (the engine cannot see
    the text-object boundary it depends on). A split that our own table-row
    rule makes as well (back at the block's left edge after a line that began
    at least halfway across it) stays."""
    merged = []
    edges = None  # (left, right) of the last merged block along its direction
    for block in d["blocks"]:
        if block.get("type", 0) != 0 or not block["lines"]:
            continue
        line = block["lines"][0]
        direction = line["dir"]
        start = _start(line, direction)
        if merged:
            prev_line = merged[-1]["lines"][-1]
            p_span, span = prev_line["spans"][0], line["spans"][0]
            dx = span["origin"][0] - p_span["origin"][0]
            dy = span["origin"][1] - p_span["origin"][1]
            size = span["size"] or 1.0
            step = abs(dy * direction[0] - dx * direction[1]) / size
            along = dx * direction[0] + dy * direction[1]
            left, right = edges
            row = (abs(start - left) <= 0.5 and right - left > 0
                   and _start(prev_line, direction) - left >= 0.5 * (right - left))
            if (tuple(direction) == tuple(prev_line["dir"]) and step <= 1.5
                    and abs(along) > 0.5 and not row):
                merged[-1] = dict(merged[-1], lines=merged[-1]["lines"] + block["lines"])
                for l in block["lines"]:
                    edges = (min(edges[0], _start(l, direction)), max(edges[1], _end(l, direction)))
                continue
        merged.append(block)
        edges = (start, _end(line, direction))
        for l in block["lines"][1:]:
            edges = (min(edges[0], _start(l, direction)), max(edges[1], _end(l, direction)))
    return dict(d, blocks=merged)


def _start(line: dict, direction) -> float:
    origin = line["spans"][0]["origin"]
    return origin[0] * direction[0] + origin[1] * direction[1]


def _end(line: dict, direction) -> float:
    x0, y0, x1, y1 = line["bbox"]
    return max(x * direction[0] + y * direction[1] for x in (x0, x1) for y in (y0, y1))


def _pairs(a: list, b: list):
    """Index pairs of equal items of two sequences, in order."""
    matcher = difflib.SequenceMatcher(None, a, b, autojunk=False)
    for block in matcher.get_matching_blocks():
        for k in range(block.size):
            yield block.a + k, block.b + k


def _pairs_by_place(a: list, b: list, reach: float = PAIR_REACH):
    """Index pairs of equal characters of two (char, origin, ...) lists, each
    of ours with the nearest unpaired one of theirs whose origin lies within
    `reach` points. Pairing by place rather than by reading order keeps a
    run of identical characters (a font without Unicode reads as U+FFFD
    throughout) from pairing each character with its neighbour."""
    cells: dict = {}
    for j, (ch, origin, *_rest) in enumerate(b):
        key = (ch, int(origin[0] // reach), int(origin[1] // reach))
        cells.setdefault(key, []).append(j)
    used = set()
    for i, (ch, origin, *_rest) in enumerate(a):
        cx, cy = int(origin[0] // reach), int(origin[1] // reach)
        best, best_d = None, None
        for gx in (cx - 1, cx, cx + 1):
            for gy in (cy - 1, cy, cy + 1):
                for j in cells.get((ch, gx, gy), ()):
                    if j in used:
                        continue
                    o = b[j][1]
                    d = max(abs(o[0] - origin[0]), abs(o[1] - origin[1]))
                    if d <= reach and (best_d is None or d < best_d):
                        best, best_d = j, d
        if best is not None:
            used.add(best)
            yield i, best


def _span_agrees(ours: dict, theirs: dict) -> bool:
    return (base_font(ours["font"]) == base_font(theirs["font"])
            and abs(ours["size"] - theirs["size"]) <= 0.01
            and ours["color"] == theirs["color"]
            and (ours["flags"] & FLAG_MASK) == (theirs["flags"] & FLAG_MASK)
            and abs(ours["ascender"] - theirs["ascender"]) <= 0.001
            and abs(ours["descender"] - theirs["descender"]) <= 0.001)


def compare_page(ours_page, mupdf_page, keep_failures: int = 0) -> Figures:
    """Compares one page read by our backend and by PyMuPDF."""
    fig = Figures()
    ours = ours_page.get_text("rawdict")
    theirs = mupdf_page.get_text("rawdict", flags=MUPDF_FLAGS)

    a, b = _chars(ours), _chars(theirs)
    # Spaces are not counted: where the engine generates a space (a gap, a
    # line end) MuPDF may synthesise none or one of another width, and a
    # space carries no text to erase or rewrite.
    a = [c for c in a if not c[0].isspace()]
    b = [c for c in b if not c[0].isspace()]
    fig.chars = max(len(a), len(b))
    for i, j in _pairs_by_place(a, b):
        _, oo, ob, os_ = a[i]
        _, to, tb, ts = b[j]
        origin = max(abs(oo[0] - to[0]), abs(oo[1] - to[1])) <= ORIGIN_TOL
        box_x = max(abs(ob[0] - tb[0]), abs(ob[2] - tb[2])) <= BOX_X_TOL
        box_y = max(abs(ob[1] - tb[1]), abs(ob[3] - tb[3])) <= BOX_Y_TOL
        fig.origin_ok += origin
        fig.box_x_ok += box_x
        fig.box_y_ok += box_y
        fig.chars_ok += origin and box_x and box_y
        fig.span_ok += _span_agrees(os_, ts)
        if keep_failures and not (origin and box_x and box_y) and len(fig.notes) < keep_failures:
            fig.notes.append(("char", a[i][0], oo, to, ob, tb))

    la, lb = _lines(ours), _lines(theirs)
    fig.lines = max(len(la), len(lb))
    fig.lines_ok = sum(1 for _ in _pairs(la, lb))

    ba, bb = _blocks(ours), _blocks(_merge_indent_blocks(theirs))
    fig.blocks = max(len(ba), len(bb))
    fig.blocks_ok = sum(1 for _ in _pairs(ba, bb))

    wa = ours_page.get_text("words")
    wb = mupdf_page.get_text("words", flags=MUPDF_FLAGS)
    fig.words = max(len(wa), len(wb))
    for i, j in _pairs([w[4] for w in wa], [w[4] for w in wb]):
        if max(abs(wa[i][k] - wb[j][k]) for k in range(4)) <= WORD_TOL:
            fig.words_ok += 1
    return fig


def compare_document(path: str, keep_failures: int = 0) -> tuple[Figures, list[Figures]]:
    """Every page of one file; returns the file's total and the page figures."""
    import pymupdf

    import pdf_backend

    total = Figures()
    pages = []
    with pymupdf.open(path) as theirs, pdf_backend.open_document(path, backend="pdfium") as ours:
        for pno in range(len(theirs)):
            fig = compare_page(ours[pno], theirs[pno], keep_failures)
            pages.append(fig)
            total.add(fig)
    return total, pages
