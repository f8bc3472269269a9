"""Opening each corpus file and counting its pages, ours against PyMuPDF."""

import pymupdf

import pdf_backend
from harness import compare, corpus_files


def main() -> None:
    files = [str(p) for p in corpus_files()]

    def theirs():
        for f in files:
            with pymupdf.open(f) as d:
                len(d)

    def ours():
        for f in files:
            with pdf_backend.open_document(f, backend="pdfium") as d:
                len(d)

    try:
        pdf_backend.get_backend("pdfium")
    except ImportError as e:
        print(f"open + page count: the PDFium backend is not available ({e})")
        return
    compare("open + page count (corpus)", ours, theirs)


if __name__ == "__main__":
    main()
