"""Tokens, line filling and box layout through the module's Python surface,
against the reference model."""

import random

import pytest

from pdf_backend import markupbox as m
import test_markupbox_reference as ref

WORDS = [
    "Hello", "world", "well-known", "2020-2021", "1/2", "and/or", "?!", "\u4e2d\u6587", "\uff0c", "\u6d4b\u8bd5",
    "\uff08", "\uff09", "\u201c", "\u201d", "a", "bb", "ccc", "x-", "-5", "%", "$", "<br>", "<br/>", "<b>", "</b>",
    "<i>", "</i>", "<u>", "</u>", "<s>", "</s>", "<span class='x'>", "</span>", "<p>", "</p>",
    "<div style='text-align:center'>", "</div>", " ", "  ", "\n", "\t", "\u200b", "\u00a0", "&amp;", "&lt;",
    "<span style='font-size: 20pt'>", "<span style='line-height: 2'>", "<span style='color: red'>",
    "<p style='text-indent: 20pt'>", "<p style='white-space: nowrap'>", "<h1>", "</h1>", "supercalifragilistic",
    "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8", "\ud55c\uad6d\uc5b4", "<li>", "</li>",
    "<style>p{}</style>", "a<", "<!-- c -->", "\u03a3", "\u0130",
]
CSSES = [
    "", "body { margin: 0 }", "p { margin-bottom: 10pt; margin-top: 6pt }", ".x { font-weight: bold; color: blue }",
    "b { font-weight: normal }", "* { line-height: 1.5 }", "p { padding: 3pt 5pt }",
    "body { margin: 5pt; padding-left: 4pt }", "span { text-decoration: underline line-through }",
    "div p { text-align: right }", "p { text-align: justify; text-indent: -5pt }",
]


class Fonts:
    """Faces by weight, slant and script; some vowels in a face of their
    own so that words change face; widths differ per character."""

    def __init__(self, face_type, vowels):
        self.face_type = face_type
        self.vowels = vowels

    def resolve(self, style, ch):
        bold = style.get("font-weight", "") in ("bold", "700")
        italic = style.get("font-style", "") == "italic"
        cjk = ref.is_cjk(ch)
        key = ("cjk" if cjk else "lat") + ("B" if bold else "") + ("I" if italic else "")
        if self.vowels and ch in "aeiou":
            key += "v"
        return self.face_type(key, None, cjk)

    @staticmethod
    def measure(face, text, size):
        w = 0.0
        for c in text:
            w += ((ord(c) % 7) + 3) * size / 10.0 * (1.1 if "B" in face.key else 1.0)
        return w


def flat(layout):
    return ([(r.text, r.face.key, r.size, r.color, r.x, r.baseline, r.underline, r.strike) for r in layout.runs],
            layout.content_bottom, layout.fill_bottom, layout.content_width)


def outcome(fn):
    try:
        return flat(fn())
    except ValueError as e:
        return ("ValueError", str(e))


@pytest.mark.parametrize("seed", range(4))
def test_layout_equals_the_reference(seed):
    rng = random.Random(seed)
    for _ in range(600):
        text = "".join(rng.choice(WORDS) + rng.choice(["", " "]) for _ in range(rng.randint(0, 30)))
        css = rng.choice(CSSES) + " " + rng.choice(CSSES)
        width = rng.choice([2.0, 30.0, 60.0, 100.0, 200.0, 500.0])
        vowels = rng.random() < 0.5
        ours, theirs = Fonts(m.Face, vowels), Fonts(ref.Face, vowels)
        got = outcome(lambda: m.layout(text, css, width=width, resolve=ours.resolve, measure=ours.measure))
        expected = outcome(lambda: ref.layout(text, css, width=width, resolve=theirs.resolve,
                                              measure=theirs.measure))
        assert got == expected, (text, css, width)


FACE = m.Face("f")


def measure10(face, text, size):
    return 10.0 * len(text)


def resolve(style, ch):
    return FACE


def token(text, width, break_before=True, space=False, forced=False):
    return m._Token(text, FACE, 10.0, None, width, 12.0, break_before, space=space, forced=forced)


def test_token_functions_keep_the_callers_records():
    t = m._token("ab", {"color": "red", "text-decoration": "underline"}, 10.0, FACE, measure10, True)
    assert (t.text, t.face, t.color, t.width, t.line_height, t.underline) == ("ab", FACE, (1.0, 0.0, 0.0), 20.0, 12.0,
                                                                             True)
    block = m._Block({}, [m._Text("Hello  ", {}), m._Break({}), m._Text("wor", {}), m._Text("ld", {})])
    toks = m._tokens(block, resolve, measure10)
    assert [(t.text, t.break_before, t.space, t.forced) for t in toks] == [
        ("Hello", True, False, False), (" ", True, True, False), ("", True, False, True), ("wor", True, False, False),
        ("ld", False, False, False)]
    assert toks[2].face == m.Face("")

    a, sp, b = token("aaa", 30), token(" ", 5, space=True), token("bbb", 30)
    units = m._units([a, sp, b])
    assert [u.tokens for u in units] == [[a, sp], [b]]
    assert units[0].tokens[0] is a and units[0].trailing == 5.0
    lines = m._wrap(units, 60.0, 0.0, True, measure10)
    assert lines == [[a], [b]] and lines[0][0] is a
    assert m._wrap(units, 65.0, 0.0, True, measure10) == [[a, sp, b]]

    pieces = m._split_unit(m._Unit([token("abcde", 50), token(" ", 10, space=True)], 50.0), 30.0, measure10)
    assert [[t.text for t in p.tokens] for p in pieces] == [["a", "b", "c"], ["d", "e", " "]]
    assert [(p.width, p.trailing) for p in pieces] == [(30.0, 0.0), (20.0, 10.0)]


def test_emit_merges_into_the_callers_run_list():
    runs = []
    line = [token("a", 10), token(" ", 5, space=True), token("b", 10)]
    m._emit(line, 1.0, 9.0, runs)
    assert [(r.text, r.x, r.baseline) for r in runs] == [("a b", 1.0, 9.0)]
    m._emit([token("c", 10)], 1.0, 21.0, runs)  # a new line never continues a run
    assert [r.text for r in runs] == ["a b", "c"]
    other = m._Token("d", m.Face("g"), 10.0, None, 10.0, 12.0, True)
    m._emit([token("x", 10), token("", 0, forced=True), token("y", 10), other], 0.0, 33.0, runs)
    assert [(r.text, r.x) for r in runs[2:]] == [("x", 0.0), ("y", 10.0), ("d", 20.0)]


def test_body_style():
    sheet = m.Stylesheet("body { margin: 2pt 3pt } * { padding-top: 1pt }")
    root = m.parse_html("x", sheet=sheet)[1]
    assert m._body_style(sheet, root) == {
        "margin-top": "2pt", "padding-top": "1pt", "margin-right": "3pt", "padding-right": "0",
        "margin-bottom": "2pt", "padding-bottom": "0", "margin-left": "3pt", "padding-left": "0", "margin": "2pt 3pt"}


def test_layout_surface():
    layout = m.layout("Hello <b>world</b>", width=200, resolve=lambda s, c: m.Face("b" if s else "r"),
                      measure=measure10)
    assert [(r.text, r.face.key, r.x) for r in layout.runs] == [("Hello ", "r", 1.0), ("world", "b", 61.0)]
    assert isinstance(layout, m.Layout) and isinstance(layout.runs[0], m.PlacedRun)
    empty = m.layout("", width=100, resolve=resolve, measure=measure10)
    assert (empty.runs, empty.fill_bottom, empty.content_bottom, empty.content_width) == ([], 1.0, 2.0, 0.0)
    sheet = m.Stylesheet("body { margin: 0 }")
    assert m.layout("x", "body { margin: 9pt }", width=100, resolve=resolve, measure=measure10,
                    sheet=sheet).runs[0].x == 0.0
    with pytest.raises(TypeError):
        m.layout("x", None, 100, resolve, measure10)  # width and the callbacks are keyword-only


def test_faces_compare_by_value():
    # Equal faces from different resolve calls make one run; the run keeps
    # the first of them. Faces holding unhashable fonts work too.
    font = ["a", "list"]
    made = []

    def fresh(style, ch):
        made.append(m.Face("k", font))
        return made[-1]

    layout = m.layout("ab cd", width=200, resolve=fresh, measure=measure10)
    assert [r.text for r in layout.runs] == ["ab cd"]
    assert layout.runs[0].face is made[0]


def test_callback_errors_pass_through():
    def broken(style, ch):
        raise KeyError("no font")

    with pytest.raises(KeyError, match="no font"):
        m.layout("x", width=100, resolve=broken, measure=measure10)

    def bad_width(face, text, size):
        return "wide"

    with pytest.raises(TypeError):
        m.layout("x", width=100, resolve=resolve, measure=bad_width)
    with pytest.raises(ValueError, match=r"could not convert string to float: '\.'"):
        m.layout("<p>x</p>", "p { line-height: . }", width=100, resolve=resolve, measure=measure10)


def test_hostile_boxes_lay_out():
    word = m.layout("a" * 200_000, width=300, resolve=resolve, measure=measure10)
    assert sum(len(r.text) for r in word.runs) == 200_000
    deep = m.layout("<span>" * 20_000 + "<b>deep</b>" + "</span>" * 20_000 + " end", width=300,
                    resolve=lambda s, c: m.Face(s.get("font-weight", "")), measure=measure10)
    assert [(r.text, r.face.key) for r in deep.runs] == [("deep", "bold"), (" end", "")]
