"""Side-by-side comparison of our text extraction with PyMuPDF's on the same
page, field by field with tolerances. Used by the tests and by
bench/bench_text.py.

Characters are paired by aligning the two character sequences; a character
left without a partner counts as a disagreement. Lines, words and blocks are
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

# Text blocks only: PRESERVE_LIGATURES | PRESERVE_WHITESPACE | MEDIABOX_CLIP |
# CID_FOR_UNKNOWN_UNICODE, as PyMuPDF's default text flags minus images.
MUPDF_FLAGS = 1 | 2 | 64 | 128

ORIGIN_TOL = 0.01
BOX_X_TOL = 0.05
BOX_Y_TOL = 0.5
WORD_TOL = 0.5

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
    the text-object boundary it depends on)."""
    merged = []
    for block in d["blocks"]:
        if block.get("type", 0) != 0 or not block["lines"]:
            continue
        if merged:
            prev_line = merged[-1]["lines"][-1]
            line = block["lines"][0]
            p_span, span = prev_line["spans"][0], line["spans"][0]
            dx = span["origin"][0] - p_span["origin"][0]
            dy = span["origin"][1] - p_span["origin"][1]
            size = span["size"] or 1.0
            direction = line["dir"]
            step = abs(dy * direction[0] - dx * direction[1]) / size
            along = dx * direction[0] + dy * direction[1]
            if (tuple(direction) == tuple(prev_line["dir"]) and step <= 1.5
                    and abs(along) > 0.5):
                merged[-1] = dict(merged[-1], lines=merged[-1]["lines"] + block["lines"])
                continue
        merged.append(block)
    return dict(d, blocks=merged)


def _pairs(a: list, b: list):
    """Index pairs of equal items of two sequences, in order."""
    matcher = difflib.SequenceMatcher(None, a, b, autojunk=False)
    for block in matcher.get_matching_blocks():
        for k in range(block.size):
            yield block.a + k, block.b + k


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
    # Spaces help the alignment but are not counted: where the engine
    # generates a space (a gap, a line end) MuPDF may synthesise none or one
    # of another width, and a space carries no text to erase or rewrite.
    fig.chars = max(sum(not c[0].isspace() for c in a), sum(not c[0].isspace() for c in b))
    for i, j in _pairs([c[0] for c in a], [c[0] for c in b]):
        if a[i][0].isspace():
            continue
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
