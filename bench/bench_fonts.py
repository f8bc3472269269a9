"""Loading font programs and measuring text, ours against PyMuPDF: a
TrueType and the CJK fallback program loaded into a fresh document, 10,000
strings measured with each, and measure_text with "helv" against
get_text_length."""

import pathlib
import random

import pymupdf

import pdf_backend
from harness import compare

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
DROID = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"


def strings(alphabet: str, count: int = 10_000) -> list[str]:
    rng = random.Random(7)
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(5, 40))) for _ in range(count)]


def main() -> None:
    backend = pdf_backend.get_backend("pdfium")
    latin = strings("abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ,.;0123456789éàü")
    cjk = strings("中文字体汉语测试排版翻译文件，。、 abc123")

    for label, path, texts in (("TrueType", DEJAVU, latin), ("CJK program", DROID, cjk)):
        if not pathlib.Path(path).exists():
            print(f"{label}: {path} missing, skipped")
            continue
        data = pathlib.Path(path).read_bytes()

        def ours_load():
            doc = backend.new()
            doc._writable_font("F", fontbuffer=data)
            doc.close()

        compare(f"load {label} into a new document", ours_load,
                lambda: pymupdf.Font(fontbuffer=data))
        ours_font = backend.load_font(f"bench-{label}", fontbuffer=data)
        their_font = pymupdf.Font(fontbuffer=data)
        compare(f"measure 10,000 strings ({label})",
                lambda: [ours_font.text_length(t, 11) for t in texts],
                lambda: [their_font.text_length(t, 11) for t in texts])

    compare("measure_text helv, 10,000 strings",
            lambda: [backend.measure_text(t, fontname="helv") for t in latin],
            lambda: [pymupdf.get_text_length(t, fontname="helv", fontsize=11) for t in latin])


if __name__ == "__main__":
    main()
