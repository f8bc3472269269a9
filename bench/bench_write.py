"""Page writing, ours against PyMuPDF in the same run: filled and stroked
rectangles and lines over a real page, image insertion, then tobytes.
When the text writers are present, insert_textbox and insert_markupbox over
the line boxes of the prose pages (English and Chinese) as well."""

import contextlib
import io
import sys

import pymupdf

import pdf_backend
from harness import CORPUS, compare

PROSE = [(CORPUS / "tracemonkey.pdf", 0, "English"), (CORPUS / "chinese-tables.pdf", 0, "Chinese")]


def line_boxes(path, index):
    """The prose page's line boxes and texts, as PyMuPDF reads them."""
    with pymupdf.open(path) as d:
        out = []
        for block in d[index].get_text("dict")["blocks"]:
            for line in block.get("lines", []):
                text = "".join(s["text"] for s in line["spans"]).strip()
                if text and line["dir"] == (1.0, 0.0):
                    out.append((tuple(line["bbox"]), text))
        return out


def shapes_job(open_page, save):
    def run():
        doc, page = open_page()
        for i in range(200):
            x, y = 20 + (i % 20) * 28, 40 + (i // 20) * 70
            page.draw_rect((x, y, x + 24, y + 30), color=(0, 0, 1), fill=(1, 1, 0), width=0.5)
            page.draw_line((x, y + 40), (x + 24, y + 60), color=(1, 0, 0), width=1.5,
                           dashes="[ 3 2 ] 0")
        save(doc)
    return run


def image_job(open_page, save, data):
    def run():
        doc, page = open_page()
        for i in range(20):
            page.insert_image((20 + i * 25, 20, 40 + i * 25, 60), stream=data)
        save(doc)
    return run


def text_job(open_page, save, boxes, method, **kwargs):
    def run():
        # The HTML box reports characters no font covers; not timed output.
        with contextlib.redirect_stdout(io.StringIO()):
            doc, page = open_page()
            for rect, text in boxes:
                getattr(page, method)(rect, text, **kwargs)
            save(doc)
    return run


def main() -> None:
    try:
        pdf_backend.get_backend("pdfium")
    except ImportError as e:
        print(f"page writing: the PDFium backend is not available ({e})")
        return
    from PIL import Image

    bridge = pdf_backend.get_backend("pdfium")
    src = CORPUS / "tracemonkey.pdf"
    data = src.read_bytes()

    def ours_page():
        doc = bridge.open(data)
        return doc, doc[0]

    def theirs_page():
        doc = pymupdf.open(stream=data, filetype="pdf")
        return doc, doc[0]

    save = lambda doc: doc.tobytes()  # noqa: E731
    print("page writing (ours / PyMuPDF; below 1.0 means we are faster)")
    compare("200 rects + 200 dashed lines, tobytes", shapes_job(ours_page, save),
            shapes_job(theirs_page, save))
    img = Image.linear_gradient("L").resize((300, 200)).convert("RGBA")
    buf = io.BytesIO()
    img.save(buf, "PNG")
    compare("20 PNG images 300x200, tobytes", image_job(ours_page, save, buf.getvalue()),
            image_job(theirs_page, save, buf.getvalue()))

    for path, index, label in PROSE:
        boxes = line_boxes(path, index)
        src_bytes = path.read_bytes()

        def ours_prose(b=src_bytes, i=index):
            doc = bridge.open(b)
            return doc, doc[i]

        def theirs_prose(b=src_bytes, i=index):
            doc = pymupdf.open(stream=b, filetype="pdf")
            return doc, doc[i]

        probe = ours_prose()[1]
        font = {"fontname": "china-s"} if label == "Chinese" else {}
        for method, theirs_method in (("insert_textbox", "insert_textbox"),
                                      ("insert_markupbox", "insert_htmlbox")):
            kwargs = font if method == "insert_textbox" else {}
            try:
                getattr(probe, method)(boxes[0][0], boxes[0][1], **kwargs)
            except (AttributeError, NotImplementedError) as e:
                print(f"{method} ({label}): not available here ({type(e).__name__})")
                continue
            compare(f"{method} {len(boxes)} {label} line boxes, tobytes",
                    text_job(ours_prose, save, boxes, method, **kwargs),
                    text_job(theirs_prose, save, boxes, theirs_method,
                             **kwargs))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
