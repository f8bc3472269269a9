"""CSS values, selectors, style sheets and the cascade, against the reference
model built on the interpreter's re, str and float."""

import random

import pytest

from pdf_backend import markupbox as m
import test_markupbox_reference as ref

CSS_PIECES = [
    "a", "b", "-", "_", ":", ";", " ", "\t", "\n", "{", "}", ",", ".", "#", "[", "]", ">", "+", "~", "*", "/*",
    "*/", "/", "@font-face", "@media", "url(", ")", "'", '"', "font-family", "src", "color", "margin",
    "padding", "1pt", "2em", "%", "\u0130", "\u03a3", "\u00e9", "\u0661", "\u00a0", "\u2028", "p", "div", "x",
    "0", "rgb(", "#abc", "red", "!important", "local(", "\x1c", "\u017f", "\u212a",
]
VALUE_PIECES = [
    "rgb(", "rgba(", ")", ",", " ", "%", "1", "2", "5", "0", ".", "-", "+", "e", "_", "255", "inf", "nan", "#",
    "a", "f", "0x", "\u0661", "\u0663", "\u00a0", "\x1c", "\x0b", "pt", "px", "em", "rem", "in", "RGB(",
    "\u0130", "x", "\x00",
]


def outcome(fn, *args):
    try:
        return fn(*args)
    except ValueError as e:
        return ("ValueError", str(e))


def rules(sheet):
    return [(r.parts, r.specificity, r.declarations) for r in sheet.rules]


@pytest.mark.parametrize("seed", range(3))
def test_css_text_equals_the_reference(seed):
    rng = random.Random(seed)
    for _ in range(4000):
        s = "".join(rng.choice(CSS_PIECES) for _ in range(rng.randint(0, 20)))
        assert m.parse_declarations(s) == ref.parse_declarations(s), repr(s)
        ours, theirs = m.Stylesheet(s), ref.Stylesheet(s)
        assert rules(ours) == rules(theirs), repr(s)
        assert ours.font_faces == theirs.font_faces, repr(s)
        assert m._parse_selector(s) == ref.parse_selector(s), repr(s)
        assert m._specificity(s) == ref.specificity(s), repr(s)
        assert m.parse_families(s) == ref.parse_families(s), repr(s)


@pytest.mark.parametrize("seed", range(3))
def test_values_equal_the_reference(seed):
    rng = random.Random(seed)
    for _ in range(20000):
        s = "".join(rng.choice(VALUE_PIECES) for _ in range(rng.randint(0, 10)))
        assert m.parse_color(s) == ref.parse_color(s), repr(s)
        for size in (None, 12.0):
            assert outcome(m.parse_length, s, size) == outcome(ref.parse_length, s, size), repr(s)
        style = {"line-height": s, "font-size": s}
        assert outcome(m._line_height, style, 10.0) == outcome(ref.line_height, style, 10.0), repr(s)
        assert outcome(m._font_size, style) == outcome(ref.font_size, style), repr(s)


def test_value_edge_cases():
    assert m.parse_color(" Red ") == (1.0, 0.0, 0.0)
    assert m.parse_color("#ABC") == m.parse_color("#aabbcc") == (170 / 255, 187 / 255, 204 / 255)
    assert m.parse_color("rgb(50%, 300, -5)") == (0.5, 1.0, 0.0)
    assert m.parse_color("RGBA(0, 0, 0, 0)") == (0.0, 0.0, 0.0)
    for bad in ("#abcd", "#ggg", "#", "rgb(1, 2)", "rgb(1 2 3)", "rgb(a, b, c)", "hsl(0, 0%, 0%)",
                "transparent", "none", "inherit", None):
        assert m.parse_color(bad) is None, bad
    assert [m.parse_length(v) for v in ("12pt", "12px", "12", "12 pt", "12PT", "-3pt")] == [12.0] * 5 + [-3.0]
    assert (m.parse_length("1.5em", 10), m.parse_length("1.5em")) == (15.0, 1.5)
    assert (m.parse_length("2rem", 10), m.parse_length("50%", 12), m.parse_length("50%")) == (20.0, 6.0, 50.0)
    assert [m.parse_length(v) for v in ("+3pt", "1e3", "12in", "auto", "", None)] == [None] * 6
    with pytest.raises(ValueError, match=r"^could not convert string to float: '1\.2\.3'$"):
        m.parse_length("1.2.3pt")
    assert m.parse_families("'Noto Sans', \"Serif\" ,, x") == ("noto sans", "serif", "x")
    assert m.parse_families(" , ,") == () and m.parse_families(None) == ()
    assert m._expand_box({"margin": "0 auto"}, "margin") == {
        "margin-top": "0", "margin-right": "auto", "margin-bottom": "0", "margin-left": "auto"}
    assert m._expand_box({}, "margin") == {} and m._expand_box({"padding": "1 2 3 4 5"}, "padding") == {}
    assert m.is_cjk("") is False and m.is_cjk(None) is False
    with pytest.raises(ValueError):
        m.is_cjk("\u4e2d\u6587")
    assert [m.is_space(c) for c in " \t\u200b\u00a0\u3000"] == [True, True, True, False, False]


def element(tag, classes=(), parent=None, inline=None):
    return m._Element(tag, frozenset(classes), inline or {}, parent, dict(m._TAG_DECLS.get(tag, {})))


def test_cascade_edge_cases():
    body = element("body")
    p = element("p", parent=body)
    b = element("b", ["x"], parent=p)
    assert m.Stylesheet(".x { color: blue } p b { color: red }").declarations_for(b)["color"] == "blue"
    assert m.Stylesheet("b { color: red } b { color: blue }").declarations_for(b)["color"] == "blue"
    assert m.Stylesheet("b { font-weight: normal }").declarations_for(b)["font-weight"] == "normal"
    assert m.Stylesheet("* { color: red } b { color: blue }").declarations_for(b)["color"] == "blue"
    assert m.Stylesheet("#main b { color: red } .x b, .x { color: blue }").declarations_for(b)["color"] == "red"
    assert m.Stylesheet("@media print { b { color: red } }").declarations_for(b)["color"] == "red"
    assert m.Stylesheet("a:hover, b:hover { color: red }").declarations_for(b)["color"] == "red"
    assert "color" not in m.Stylesheet("B.X { color: red }").declarations_for(b)
    styled = element("b", ["x"], parent=p, inline={"color": "green"})
    assert m.Stylesheet("b.x { color: red }").declarations_for(styled)["color"] == "green"

    sheet = m.Stylesheet("p, .note b { color: red }")
    first, second = sheet.rules
    assert (first.parts, first.specificity) == ([("p", ())], (0, 0, 1))
    assert (second.parts, second.specificity) == ([(None, ("note",)), ("b", ())], (0, 1, 1))
    assert first.declarations is second.declarations
    assert m._matches(("p", ()), p) and not m._matches((None, ("y",)), b)
    assert m._selector_matches([("body", ()), ("b", ())], [body, p, b])
    assert not m._selector_matches([("b", ()), ("p", ())], [body, p, b])

    faces = m.Stylesheet("@font-face { font-family: 'My  Font'; src: url('fonts/x.ttf') format('truetype') }"
                         "@font-face { font-family: O; src: url( a b.ttf ) } @font-face { font-family: L; "
                         "src: local(X) } @FONT-FACE { font-family: U; src: url(u.ttf) }")
    assert faces.font_faces == {"my  font": "fonts/x.ttf", "o": "a b.ttf"} and faces.rules == []


def test_huge_style_sheets_are_read_once():
    css = "".join(f"p.c{i % 97} span {{ color: red; margin: {i % 7}pt }} " for i in range(50_000))
    css += "/*" * 50_000 + "a" * 100_000 + "{" * 50_000
    sheet = m.Stylesheet(css)
    assert len(sheet.rules) == 50_000
    p = element("p", ["c3"], parent=element("body"))
    assert m.Stylesheet("a { }" + "-" * 200_000 + "x: y").rules[0].declarations == {}
    assert sheet.declarations_for(element("span", parent=p))["color"] == "red"
