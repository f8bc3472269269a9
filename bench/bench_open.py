"""Opening each corpus file, counting its pages and visiting every page's
boxes and matrices, ours against PyMuPDF."""

import pymupdf

import pdf_backend
from harness import compare, corpus_files

GEOMETRY = ("rect", "mediabox", "cropbox", "rotation", "transformation_matrix")


def main() -> None:
    files = [str(p) for p in corpus_files()]
    ours_backend = pdf_backend.get_backend("pdfium")

    def count(open_doc):
        def job():
            for f in files:
                with open_doc(f) as d:
                    len(d)
        return job

    def boxes(open_doc):
        def job():
            for f in files:
                with open_doc(f) as d:
                    for page in d:
                        for attr in GEOMETRY:
                            getattr(page, attr)
        return job

    compare("open + page count (corpus)", count(ours_backend.open), count(pymupdf.open))
    compare("open + every page's boxes (corpus)", boxes(ours_backend.open), boxes(pymupdf.open))


if __name__ == "__main__":
    main()
