"""The road per file (erase every line box of the first page, write CJK text
into each, tobytes) and tobytes alone, ours against PyMuPDF in one run."""

from __future__ import annotations

import pathlib
import sys

import pymupdf

import pdf_backend
from harness import CORPUS, compare

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from test_pdfium_road import DROID, FILES, IDEOGRAPHS, do_job, line_boxes  # noqa: E402


def main() -> None:
    if DROID is None:
        print("bench_redact: Droid Sans Fallback is needed")
        return
    bridge = pdf_backend.get_backend("pdfium")
    ratios = []
    for name in FILES:
        with pymupdf.open(CORPUS / name) as src:
            src.select([0])
            source = src.tobytes()
            boxes = line_boxes(src[0])
            present = set(src[0].get_text())
        if not boxes:
            continue
        absent = [c for c in IDEOGRAPHS if c not in present]

        def ours():
            doc = bridge.open(source)
            do_job(doc, boxes, absent, "ours")
            return doc.tobytes()

        def theirs():
            doc = pymupdf.open(stream=source, filetype="pdf")
            do_job(doc, boxes, absent, "theirs")
            return doc.tobytes()

        ratios.append(compare(f"road {name}", ours, theirs, repeat=3))
        whole_ours = bridge.open(str(CORPUS / name))
        whole_theirs = pymupdf.open(CORPUS / name)
        compare(f"tobytes {name}", whole_ours.tobytes, whole_theirs.tobytes, repeat=3)
    if ratios:
        print(f"road worst ratio {max(ratios):.2f}")


if __name__ == "__main__":
    main()
