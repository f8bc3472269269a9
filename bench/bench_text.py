"""get_text("rawdict"), get_text("dict") and get_text("words") over every
page of the corpus, ours against PyMuPDF, timed in the same run. Each job
opens the file, reads every page and closes it, as the pipeline does."""

import pathlib
import sys

import pymupdf

import pdf_backend
from harness import compare, corpus_files

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from textcompare import MUPDF_FLAGS  # noqa: E402


def job_ours(files, option):
    def run():
        for f in files:
            with pdf_backend.open_document(f, backend="pdfium") as d:
                for i in range(len(d)):
                    d[i].get_text(option)
    return run


def job_theirs(files, option):
    def run():
        for f in files:
            with pymupdf.open(f) as d:
                for page in d:
                    page.get_text(option, flags=MUPDF_FLAGS)
    return run


def main() -> None:
    try:
        pdf_backend.get_backend("pdfium")
    except ImportError as e:
        print(f"text extraction: the PDFium backend is not available ({e})")
        return
    pymupdf.TOOLS.mupdf_display_errors(False)
    files = [str(p) for p in corpus_files()]
    ratios = {}
    for option in ("rawdict", "dict", "words"):
        ratios[option] = compare(f'get_text("{option}") (corpus)', job_ours(files, option),
                                 job_theirs(files, option), repeat=3)
    print("ratios: " + ", ".join(f"{k} {v:.2f}" for k, v in ratios.items()))


if __name__ == "__main__":
    main()
