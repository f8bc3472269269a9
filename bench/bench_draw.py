"""Drawings, the image inventory with every image's pixels, and 144-dpi
rendering, ours against PyMuPDF, timed in the same run. Each job opens the
file, reads every page and closes it."""

import pymupdf

import pdf_backend
from harness import CORPUS, compare, corpus_files


def drawings(backend_open, files):
    def run():
        for f in files:
            with backend_open(f) as d:
                for page in d:
                    page.get_drawings()
    return run


def images_ours(files):
    def run():
        for f in files:
            with pdf_backend.open_document(f, backend="pdfium") as d:
                for i in range(len(d)):
                    page = d[i]
                    for info in page.get_image_info():
                        page.get_image_pixmap(info["xref"])
    return run


def images_theirs(files):
    def run():
        for f in files:
            with pymupdf.open(f) as d:
                for page in d:
                    page.get_image_info()
                    for item in page.get_images(full=True):
                        xref, smask = item[0], item[1]
                        try:
                            pix = pymupdf.Pixmap(d, xref)
                            if smask > 0:
                                pymupdf.Pixmap(pix, pymupdf.Pixmap(d, smask))
                        except Exception:
                            pass  # an image MuPDF cannot decode
    return run


def render(backend_open, files):
    def run():
        for f in files:
            with backend_open(f) as d:
                for page in d:
                    page.get_pixmap(dpi=144)
    return run


def main() -> None:
    try:
        pdf_backend.get_backend("pdfium")
    except ImportError as e:
        print(f"drawings and rendering: the PDFium backend is not available ({e})")
        return
    pymupdf.TOOLS.mupdf_display_errors(False)

    def ours_open(f):
        return pdf_backend.open_document(f, backend="pdfium")

    ratios = {}
    files = [str(CORPUS / n) for n in ("dotted-gridlines.pdf", "test_3450.pdf")]
    ratios["get_drawings"] = compare("get_drawings (dotted-gridlines, test_3450)",
                                     drawings(ours_open, files), drawings(pymupdf.open, files),
                                     repeat=3)
    files = [str(CORPUS / n) for n in ("tracemonkey.pdf", "test_2904.pdf")]
    ratios["images"] = compare("image inventory + pixmaps (tracemonkey, test_2904)",
                               images_ours(files), images_theirs(files), repeat=3)
    files = [str(p) for p in corpus_files()]
    ratios["render 144 dpi"] = compare("get_pixmap(dpi=144) (corpus)", render(ours_open, files),
                                       render(pymupdf.open, files), repeat=1)
    print("ratios: " + ", ".join(f"{k} {v:.2f}" for k, v in ratios.items()))


if __name__ == "__main__":
    main()
