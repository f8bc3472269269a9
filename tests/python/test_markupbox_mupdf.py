"""Line breaks side by side with PyMuPDF's HTML box, with the same fonts.

Characters resolve the way the page writer resolves them for
"font-family: sans-serif" (the standard Helvetica faces, the CJK fallback
for CJK characters and for what Helvetica lacks), and are measured with
PyMuPDF's own copies of those fonts, which are the fonts its HTML layout
draws with here. PyMuPDF's lines are read back from the page.

Line positions differ by design (the engine fixes its own ascent and line
metrics), so only the text of each line is compared. The cases where the
engine's breaking rules differ from PyMuPDF's are listed in DIFFERENCES,
each with the rule that causes it.
"""

import pytest

fitz = pytest.importorskip("pymupdf")

from pdf_backend import markupbox as m  # noqa: E402

CSS = "* { font-family: sans-serif; font-size: 11pt; } p { margin: 0 }"
FONTS = {alias: fitz.Font(alias) for alias in ("helv", "hebo", "heit", "hebi", "cjk")}
STYLED = {(False, False): "helv", (True, False): "hebo", (False, True): "heit", (True, True): "hebi"}
FACES = {alias: m.Face(alias, alias, alias == "cjk") for alias in FONTS}


def resolve(style, ch):
    weight = style.get("font-weight", "").strip().lower()
    bold = weight in ("bold", "bolder") or (weight.isdigit() and int(weight) >= 600)
    italic = style.get("font-style", "").strip().lower() in ("italic", "oblique")
    alias = STYLED[(bold, italic)]
    if m.is_cjk(ch) or not FONTS[alias].has_glyph(ord(ch)):
        alias = "cjk"
    return FACES[alias]


def measure(face, text, size):
    return FONTS[face.font].text_length(text, size)


def our_lines(html, width):
    layout = m.layout(html, CSS, width=width, resolve=resolve, measure=measure)
    rows = {}
    for run in layout.runs:
        rows.setdefault(run.baseline, []).append(run.text)
    return ["".join(texts).strip() for _, texts in sorted(rows.items())]


def mupdf_lines(html, width):
    doc = fitz.open()
    page = doc.new_page(width=width + 50, height=3000)
    page.insert_htmlbox(fitz.Rect(0, 0, width, 3000), html, css=CSS)
    rows = []
    flags = fitz.TEXTFLAGS_DICT & ~fitz.TEXT_PRESERVE_LIGATURES
    for block in page.get_text("dict", flags=flags)["blocks"]:
        for line in block["lines"]:
            text = "".join(span["text"] for span in line["spans"])
            top = line["bbox"][1]
            if rows and abs(rows[-1][1] - top) < 2:
                rows[-1][0] += text
            else:
                rows.append([text, top])
    return [text.strip() for text, _ in rows]


PARAGRAPHS = {
    "english": "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs, and then "
               "some more words follow here until the paragraph has wrapped over several lines.",
    "english markup": "Translation systems must keep every <b>byte</b> of the user's <i>document</i> intact while "
                      "<b><i>reflowing</i></b> the text into the same box, (even with brackets) and more.",
    "chinese": "机器翻译系统需要在保持原文排版的同时，将译文准确地放入原来的文本框中。标点符号（如逗号、句号）"
               "不能出现在行首，左括号不能出现在行尾。",
    "chinese punctuation": "他说：这是一个测试。然后（在括号里）继续写了很多很多的文字，直到这一行被迫换行为止！"
                           "真的吗？是的；《书名》与【标题】也要处理。",
    "mixed": "混合文本 mixed text: 使用 PyMuPDF 进行排版测试，width 为 200pt 时的换行结果 should match exactly，"
             "包括 English words 和中文标点。",
    "mixed markup": "<b>粗体中文</b>与<i>斜体English</i>以及<b>bold<i>bolditalic</i></b>混合，再加上"
                    "<span style='font-size:14pt'>大号字</span>和<span style='font-size:8pt'>small print text</span>。",
    "breaks": "Line one<br>Line two is a bit longer than the first<br/>三行：中文内容比较长，需要换行显示出来"
              "<br><br>after an empty line",
    "sizes": "Sizes: <span style='font-size:14pt'>bigger words</span> and <span style='font-size:8pt'>small "
             "print that goes on and on</span> normal again, then <span style='font-size:20pt'>huge</span> text.",
    "hyphens": "well-known state-of-the-art results, and/or 2020-2021 figures in 1/2 of the cases; a long-"
               "running self-hosted system.",
    "paragraphs": "<p>First paragraph with some words.</p><p>第二段中文内容，包含标点。</p><p>Third <b>one</b>.</p>",
    "numbers": "价格为100元，折扣率为50%，即约半价；共计3,000份、2.5公斤、第12页。",
    "latin punctuation": "Wait... what?! (Really) [yes] {sure} — she said; then: \"quoted\" and 'single'.",
}
WIDTHS = range(100, 520, 7)


@pytest.mark.parametrize("name", sorted(PARAGRAPHS))
def test_same_line_breaks_as_pymupdf(name):
    html = PARAGRAPHS[name]
    for width in WIDTHS:
        assert our_lines(html, width) == mupdf_lines(html, width), f"{name} at width {width}"


# (rule of the engine, markup, width, the engine's lines, PyMuPDF's lines)
DIFFERENCES = [
    ("a word wider than the line is cut between characters; PyMuPDF lets it overflow",
     "Supercalifragilisticexpialidocious is long", 120,
     ["Supercalifragilisticexpial", "idocious is long"], ["Supercalifragilisticexpialidocious", "is long"]),
    ("kana are not CJK characters, so a kana run is one word without inner break opportunities; a cut "
     "word may put a closing mark at a line start",
     "日本語のテキストです。", 80, ["日本語", "のテキストです", "。"], ["日本語のテキス", "トです。"]),
    ("a line may break after a hyphen unless a digit follows a digit and hyphen; PyMuPDF keeps "
     "letter-hyphen-digit together",
     "Results of the GPT-4 model are good", 51,
     ["Results of", "the GPT-", "4 model", "are good"], ["Results of", "the", "GPT-4", "model are", "good"]),
    ("the zero-width space collapses into an ordinary space, which takes the width of a space",
     "zero\u200bwidth", 50, ["zero", "width"], ["zero width"]),
    ("quotation marks only keep an opening mark off a line end and a closing mark off a line start; "
     "PyMuPDF also forbids breaks on their outer side",
     "用户可以选择“翻译风格”与术语表", 120, ["用户可以选择“翻译风格”", "与术语表"],
     ["用户可以选择“翻译风", "格”与术语表"]),
    ("\"%\" never ends a line (it is in both the no-start and the no-end sets), and a blank does not "
     "reopen the break, so \"50%\" stays with the next word",
     "a rise of 50% over the year", 70, ["a rise of", "50% over the", "year"], ["a rise of 50%", "over the year"]),
    ("a mark that may not start a line stays with the word before it even across a blank; PyMuPDF breaks "
     "at the blank and starts the line with the mark",
     "the model quick ; then more", 80, ["the model", "quick ; then", "more"], ["the model quick", "; then more"]),
    ("a mark that may not end a line stays with the word after it even across a blank; PyMuPDF breaks at "
     "the blank and ends the line with the mark",
     "a few more words ( then more", 60, ["a few more", "words", "( then more"], ["a few more", "words (", "then more"]),
    ("a line may break before any CJK character outside the no-start set, opening brackets included; "
     "PyMuPDF keeps a letter with the opening bracket after it, and a closing bracket with the letter after it",
     "see the heading《书名》now", 81, ["see the heading", "《书名》now"], ["see the", "heading《书", "名》now"]),
]


@pytest.mark.parametrize("rule, html, width, ours, theirs", DIFFERENCES, ids=[d[0][:40] for d in DIFFERENCES])
def test_known_differences(rule, html, width, ours, theirs):
    assert our_lines(html, width) == ours
    assert mupdf_lines(html, width) == theirs
