"""Opening documents, ours against PyMuPDF, cold and warm.

Cold: every open goes through a new PDFiumBridge, so nothing the backend
remembers between opens (the pre-pass path cache) helps; PyMuPDF keeps
nothing between opens either. Warm: the one process-wide backend, as a
long-running server sees a file it opened before.

Jobs: open + page count; open + every page's boxes; open then every page's
get_text in each shape. Over the corpus, over its largest books, and over a
300-page book made from corpus pages with qpdf. Then memory over a walk of
that book (every page's "dict"), each engine in a process of its own.

Where a goal is missed, the engine alone (the same library through
pypdfium2, no pre-pass, nothing of ours) gives the figure to set beside it:
open + page count, and open then every page's text as the engine reads it.

    bench/bench_open.py [--quick | --memory]
    (--quick: fewer repeats, no memory; --memory: the memory walk only)
"""

import pathlib
import subprocess
import sys
import tempfile

import pymupdf

import pdf_backend
from harness import CORPUS, compare, corpus_files

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from textcompare import MUPDF_FLAGS  # noqa: E402

GEOMETRY = ("rect", "mediabox", "cropbox", "rotation", "transformation_matrix")
BOOKS = ("TAMReview.pdf", "cms-etc-filled.pdf", "tracemonkey.pdf")
BOOK_PARTS = ("TAMReview.pdf", "tracemonkey.pdf", "test_2634.pdf", "test_3186.pdf")
BOOK_PAGES = 300


def make_book(folder: pathlib.Path) -> pathlib.Path:
    """A 300-page book of corpus pages (qpdf concatenates them)."""
    parts = [str(CORPUS / p) for p in BOOK_PARTS] * 8
    whole = folder / "whole.pdf"
    subprocess.run(["qpdf", "--empty", "--pages", *parts, "--", str(whole)], check=True)
    book = folder / "book.pdf"
    subprocess.run(["qpdf", str(whole), "--pages", ".", f"1-{BOOK_PAGES}", "--", str(book)],
                   check=True)
    return book


def openers():
    from pdf_backend.pdfium_bridge import PDFiumBridge
    warm = pdf_backend.get_backend("pdfium")
    return {
        "cold": lambda f: PDFiumBridge().open(f),
        "warm": warm.open,
    }


def count_job(files, open_doc):
    def job():
        for f in files:
            with open_doc(f) as d:
                len(d)
    return job


def boxes_job(files, open_doc):
    def job():
        for f in files:
            with open_doc(f) as d:
                for page in d:
                    for attr in GEOMETRY:
                        getattr(page, attr)
    return job


def text_job(files, open_doc, option, theirs=False):
    def job():
        for f in files:
            with open_doc(f) as d:
                for page in d:
                    if theirs:
                        page.get_text(option, flags=MUPDF_FLAGS)
                    else:
                        page.get_text(option)
    return job


def engine_count_job(files):
    import pypdfium2

    def job():
        for f in files:
            d = pypdfium2.PdfDocument(f)
            len(d)
            d.close()
    return job


def engine_text_job(files):
    """The engine's own text read: each page loaded, its text page built and
    its whole text taken, in one call each; the floor under any text read
    through the engine."""
    import pypdfium2

    def job():
        for f in files:
            d = pypdfium2.PdfDocument(f)
            for i in range(len(d)):
                page = d[i]
                text_page = page.get_textpage()
                text_page.get_text_range()
                text_page.close()
                page.close()
            d.close()
    return job


def timings(label, files, repeat):
    ours = openers()
    ratios = {}

    def row(name, job_of, theirs_job):
        for mode, open_doc in ours.items():
            key = f"{name}, {mode}"
            ratios[key] = compare(f"{key} ({label})", job_of(open_doc), theirs_job, repeat=repeat)

    row("open + page count", lambda o: count_job(files, o), count_job(files, pymupdf.open))
    ratios["open + page count, engine alone"] = compare(
        f"open + page count, engine alone ({label})", engine_count_job(files),
        count_job(files, pymupdf.open), repeat=repeat)
    row("open + boxes", lambda o: boxes_job(files, o), boxes_job(files, pymupdf.open))
    for option in ("text", "words", "dict", "rawdict"):
        row(f'open + get_text("{option}")', lambda o: text_job(files, o, option),
            text_job(files, pymupdf.open, option, theirs=True))
    ratios['open + get_text("text"), engine alone'] = compare(
        f'open + get_text("text"), engine alone ({label})', engine_text_job(files),
        text_job(files, pymupdf.open, "text", theirs=True), repeat=repeat)
    return ratios


MEMORY_CHILD = r"""
import gc, sys
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20
def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
path, which = sys.argv[1], sys.argv[2]
if which in ("ours", "released"):
    import pdf_backend
    open_doc = pdf_backend.get_backend("pdfium").open
    read = lambda page: page.get_text("dict")
else:
    import pymupdf
    open_doc = pymupdf.open
    read = lambda page: page.get_text("dict", flags=0)
gc.collect()
base = rss()
marks = {}
with open_doc(path) as d:
    for i in range(len(d)):
        read(d[i])
        if which == "released":
            d.evict_pages()
        if i + 1 in (50, 300):
            gc.collect()
            marks[i + 1] = rss() - base
print(marks[50], marks[300], peak() - base)
"""


def memory(book):
    out = {}
    for which in ("ours", "theirs", "released"):
        done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(book), which],
                              capture_output=True, text=True, check=True)
        out[which] = [float(x) for x in done.stdout.split()]
    (o50, o300, opeak), (t50, t300, tpeak) = out["ours"], out["theirs"]
    print(f"memory over a {BOOK_PAGES}-page dict walk (MB over the baseline): "
          f"ours +{o50:.1f} at page 50, +{o300:.1f} at page 300 (growth {o300 - o50:+.1f}), "
          f"peak +{opeak:.1f}; PyMuPDF +{t50:.1f}, +{t300:.1f}, peak +{tpeak:.1f}; "
          f"peak ratio {opeak / max(tpeak, 0.1):.2f}")
    # The page cache keeps the last 32 page wrappers: the two most recent
    # keep their engine pages, the page read last its text page and
    # character entries; a caller that releases each page as it goes pays this.
    r50, r300, rpeak = out["released"]
    print(f"  ours with each page released after reading (evict_pages): +{r50:.1f}, "
          f"+{r300:.1f}, peak +{rpeak:.1f}; peak ratio {rpeak / max(tpeak, 0.1):.2f}")


def main() -> None:
    quick = "--quick" in sys.argv
    repeat = 2 if quick else 3
    pymupdf.TOOLS.mupdf_display_errors(False)
    if "--memory" in sys.argv:
        with tempfile.TemporaryDirectory() as tmp:
            memory(make_book(pathlib.Path(tmp)))
        return
    files = [str(p) for p in corpus_files()]
    books = [str(CORPUS / b) for b in BOOKS]
    results = {}
    results["corpus"] = timings("corpus", files, repeat)
    results["books"] = timings("largest books", books, repeat)
    with tempfile.TemporaryDirectory() as tmp:
        book = make_book(pathlib.Path(tmp))
        results["book"] = timings(f"{BOOK_PAGES}-page book", [str(book)], 1 if quick else 2)
        if not quick:
            memory(book)
    for label, ratios in results.items():
        print(f"ratios ({label}): " + ", ".join(f"{k} {v:.2f}" for k, v in ratios.items()))


if __name__ == "__main__":
    main()
