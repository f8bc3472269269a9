#!/usr/bin/env python3
"""Benchmark of the HTML box layout engine against PyMuPDF.

    .venv/bin/python bench/bench_markupbox.py [--boxes N] [--repeat R]

Lays out the same boxes of mixed Chinese and Latin text (with bold, italic
and size markup and line breaks) with pdf_backend.markupbox.layout and with
PyMuPDF's HTML engine, and prints the time ratio (ours / PyMuPDF) measured
in this run. The engine only lays out, so the main reference is
Story.place() (PyMuPDF's layout without drawing); insert_htmlbox() on a fresh
page (layout, fitting and drawing) is printed for context.

Our side measures the way page writing does: faces resolved per character
and advances memoised per (face, size, text), from advance tables read once
from the same fonts PyMuPDF draws with.

Then the hostile inputs: each is laid out at size n and 4n; a ratio near 4
means linear time. The block inputs (nested and sibling blocks, and the
many-blocks.json case of ../shared/fuzz-cases with its style sheet and width,
its markup repeated) use n / 5 blocks.
"""

import argparse
import json
import pathlib
import random
import time

import pymupdf as fitz

from pdf_backend import markupbox as m

CSS = "* { font-family: sans-serif; font-size: 11pt; } p { margin: 0 }"
WIDTH = 240.0
ZH = ("机器翻译系统需要在保持原文排版的同时将译文准确地放入原来的文本框中标点符号不能出现在行首本系统支持和文档"
      "用户可以选择翻译风格与术语表并获得双语对照的结果文件")
EN = ("the quick brown fox jumps over lazy dog translation layout engine document page font size width height "
      "results system model reader writer").split()


def make_boxes(count, seed=5):
    rng = random.Random(seed)
    boxes = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(8, 20)):
            r = rng.random()
            if r < 0.4:
                parts.append("".join(rng.choice(ZH) for _ in range(rng.randint(2, 12))) + rng.choice("，。、  "))
            elif r < 0.75:
                parts.append(" " + " ".join(rng.choice(EN) for _ in range(rng.randint(1, 5))) + " ")
            elif r < 0.85:
                parts.append("<b>" + rng.choice(EN) + "</b> ")
            elif r < 0.92:
                parts.append("<i>" + "".join(rng.choice(ZH) for _ in range(3)) + "</i>")
            elif r < 0.97:
                parts.append(f"<span style='font-size:{rng.choice([9, 13])}pt'>{rng.choice(EN)}</span> ")
            else:
                parts.append("<br>")
        boxes.append("".join(parts))
    return boxes


class PageWriterFonts:
    """resolve/measure with the memo tables page writing keeps per call."""

    STYLED = {(False, False): "helv", (True, False): "hebo", (False, True): "heit", (True, True): "hebi"}

    def __init__(self):
        self.fonts = {k: fitz.Font(k) for k in ("helv", "hebo", "heit", "hebi", "cjk")}
        self.faces = {k: m.Face(k, k, k == "cjk") for k in self.fonts}
        self.advances = {k: {} for k in self.fonts}
        self.resolved = {}
        self.widths = {}

    def resolve(self, style, ch):
        key = (style.get("font-family"), style.get("font-weight"), style.get("font-style"), ch)
        face = self.resolved.get(key)
        if face is None:
            weight = (style.get("font-weight") or "").strip().lower()
            italic = (style.get("font-style") or "").strip().lower() in ("italic", "oblique")
            alias = self.STYLED[(weight in ("bold", "bolder"), italic)]
            if m.is_cjk(ch) or not self.fonts[alias].has_glyph(ord(ch)):
                alias = "cjk"
            face = self.resolved[key] = self.faces[alias]
        return face

    def measure(self, face, text, size):
        cache = self.widths.setdefault((face.key, round(size, 6)), {})
        width = cache.get(text)
        if width is None:
            table = self.advances[face.font]
            total = 0.0
            for ch in text:
                a = table.get(ch)
                if a is None:
                    a = table[ch] = self.fonts[face.font].glyph_advance(ord(ch))
                total += a
            width = cache[text] = total * size
        return width


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def bench_layout(boxes, repeat):
    fonts = PageWriterFonts()
    sheet = m.Stylesheet(CSS)

    def ours():
        for html in boxes:
            m.layout(html, width=WIDTH, resolve=fonts.resolve, measure=fonts.measure, sheet=sheet)

    def story():
        rect = fitz.Rect(0, 0, WIDTH, 5000)
        for html in boxes:
            fitz.Story(html, user_css=CSS).place(rect)

    def htmlbox():
        doc = fitz.open()
        for html in boxes:
            page = doc.new_page(width=WIDTH + 20, height=5000)
            page.insert_htmlbox(fitz.Rect(0, 0, WIDTH, 5000), html, css=CSS)

    ours()  # fill the memo tables, as a page writer's fit search does
    t_ours = best_of(repeat, ours)
    t_story = best_of(repeat, story)
    t_box = best_of(max(1, repeat // 2), htmlbox)
    n = len(boxes)
    print(f"{n} boxes of mixed CJK and Latin text, {WIDTH:g} pt wide")
    print(f"  markupbox.layout       {t_ours * 1000:9.1f} ms  ({t_ours / n * 1e6:7.1f} us/box)")
    print(f"  PyMuPDF Story.place    {t_story * 1000:9.1f} ms  ({t_story / n * 1e6:7.1f} us/box)")
    print(f"  PyMuPDF insert_htmlbox {t_box * 1000:9.1f} ms  ({t_box / n * 1e6:7.1f} us/box, with drawing)")
    print(f"  ratio ours / Story.place      = {t_ours / t_story:.3f}   (goal: at most 0.5)")
    print(f"  ratio ours / insert_htmlbox   = {t_ours / t_box:.3f}")


HOSTILE_HTML = {
    "one long word": lambda n: "a" * n,
    "unclosed tags": lambda n: "<a" * n,
    "unclosed quoted attribute": lambda n: "<a " * n + "b='c",
    "unclosed comments": lambda n: "<!--" * n,
    "stray end tags": lambda n: "</" * n,
    "deep nesting": lambda n: "<span>" * n + "deep",
    "unmatched end tags": lambda n: "<i>" * n + "</b>" * n,
    "script without end": lambda n: "<script>" + "</scrip" * n,
}
HOSTILE_CSS = {
    "many rules": lambda n: "p.c span { color: red } " * (n // 24),
    "many matching rules": lambda n: "span { color: red } " * (n // 20),
    "one long declaration name": lambda n: "p { " + "-" * n + " }",
    "unclosed comments": lambda n: "/*" * (n // 2),
    "unclosed blocks": lambda n: "a{" * (n // 2),
}

HOSTILE_BLOCKS = {
    "nested blocks": lambda n: "<div>" * n + "x",
    "sibling blocks": lambda n: "<p>x</p>" * n,
}
MANY_BLOCKS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "fuzz-cases" / "many-blocks.json"


def bench_hostile(n):
    face = m.Face("f")

    def run(html, css):
        m.layout(html, css, width=300, resolve=lambda s, c: face, measure=lambda f, t, z: 5.0 * len(t))

    print(f"\nhostile inputs, time at n = {n} and 4n (a ratio near 4 is linear)")
    for name, make in HOSTILE_HTML.items():
        a = best_of(2, lambda: run(make(n), ""))
        b = best_of(2, lambda: run(make(4 * n), ""))
        print(f"  markup {name:28s} {a * 1000:8.1f} ms  {b * 1000:8.1f} ms  x{b / a:4.1f}")
    html = "<p class='c'><span>x y z</span></p>" * 20
    for name, make in HOSTILE_CSS.items():
        a = best_of(2, lambda: run(html, make(n)))
        b = best_of(2, lambda: run(html, make(4 * n)))
        print(f"  css    {name:28s} {a * 1000:8.1f} ms  {b * 1000:8.1f} ms  x{b / a:4.1f}")
    blocks = max(1, n // 5)
    for name, make in HOSTILE_BLOCKS.items():
        a = best_of(2, lambda: run(make(blocks), ""))
        b = best_of(2, lambda: run(make(4 * blocks), ""))
        print(f"  blocks {name:28s} {a * 1000:8.1f} ms  {b * 1000:8.1f} ms  x{b / a:4.1f}")
    if MANY_BLOCKS.exists():
        html, css, width, _ = json.loads(MANY_BLOCKS.read_text())

        def case(times):
            m.layout(html * times, css, width=width, resolve=lambda s, c: face,
                     measure=lambda f, t, z: 5.0 * len(t))

        a = best_of(2, lambda: case(1))
        b = best_of(2, lambda: case(4))
        print(f"  blocks {'many-blocks.json':28s} {a * 1000:8.1f} ms  {b * 1000:8.1f} ms  x{b / a:4.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boxes", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--hostile", type=int, default=50_000, help="size n of the hostile inputs (0: skip)")
    args = parser.parse_args()
    bench_layout(make_boxes(args.boxes), args.repeat)
    if args.hostile:
        bench_hostile(args.hostile)


if __name__ == "__main__":
    main()
