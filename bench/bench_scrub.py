"""Stream rewrite against PyMuPDF's apply_redactions (text only) on the same
rectangles of the corpus (every other PyMuPDF line box), measured in one run.
Prints per-file times and the total ratio ours / PyMuPDF (goal: at most 1.0).

    .venv/bin/python bench/bench_scrub.py [repeats]
"""
import glob
import os
import sys
import time

import pymupdf

from pdf_backend import form_scrub

pymupdf.TOOLS.mupdf_display_errors(False)
CORPUS = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "../../shared/corpus/*.pdf")))


def rectangles(data):
    doc = pymupdf.open(stream=data)
    pdf_space, page_space = {}, {}
    for page in doc:
        inverse = ~page.transformation_matrix
        lines = [line["bbox"] for block in page.get_text("dict")["blocks"] for line in block.get("lines", [])]
        chosen = [pymupdf.Rect(b) for b in lines[1::2]]
        page_space[page.number] = chosen
        pdf_space[page.number] = [tuple(r * inverse) for r in chosen]
    return pdf_space, page_space


def ours(data, rects):
    return form_scrub.redact_page_streams(data, rects)


def theirs(data, rects):
    doc = pymupdf.open(stream=data)
    for number, boxes in rects.items():
        if not boxes:
            continue
        page = doc[number]
        for r in boxes:
            page.add_redact_annot(r)
        page.apply_redactions(images=pymupdf.PDF_REDACT_IMAGE_NONE,
                              graphics=pymupdf.PDF_REDACT_LINE_ART_NONE,
                              text=pymupdf.PDF_REDACT_TEXT_REMOVE)
    return doc.tobytes()


def best(fn, *args, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    total_ours = total_theirs = 0.0
    print("%-26s %10s %10s %7s" % ("file", "ours ms", "pymupdf ms", "ratio"))
    for path in CORPUS:
        data = open(path, "rb").read()
        pdf_space, page_space = rectangles(data)
        a = best(ours, data, pdf_space, repeats=repeats)
        b = best(theirs, data, page_space, repeats=repeats)
        total_ours += a
        total_theirs += b
        print("%-26s %10.1f %10.1f %7.2f" % (os.path.basename(path), a * 1000, b * 1000, a / b))
    print("%-26s %10.1f %10.1f %7.2f" % ("TOTAL", total_ours * 1000, total_theirs * 1000, total_ours / total_theirs))


if __name__ == "__main__":
    main()
