"""The markup side: tokenizer events against html.parser, and parse_html."""

import html.parser
import random

import pytest

from pdf_backend import markupbox as m
import test_markupbox_reference as ref

PIECES = [
    "<", ">", "/", "=", "'", '"', " ", "\t", "\n", "\x0b", "\x00", "a", "b", "x", "&", ";", "#", "x41", "amp",
    "lt", "!", "-", "--", "?", "[", "]", "<!--", "-->", "<![CDATA[", "]]>", "<!DOCTYPE", "script", "style",
    "</", "<script>", "</script>", "<style>", "</style >", "\u00a0", "\u2028", "\u017f", "\u0130", "\u00e9",
    "\u4e2d", "<p>", "<b>", "<br/>", "class=", "style=", "1", "&#", "&#x", "<a", "<![if", "<![", "</a", "\x1c",
    "<?", "<A HREF", "&notit;", "&ampx",
]


def events(text):
    return [e[:2] + (list(e[2]),) if e[0] in ("start", "startend") else e for e in m._html_events(text)]


def random_markup(rng, pieces, count):
    return "".join(rng.choice(pieces) for _ in range(rng.randint(0, count)))


@pytest.mark.parametrize("seed", range(4))
def test_events_equal_html_parser_on_random_markup(seed):
    rng = random.Random(seed)
    chars = list("<>/='\" \ta-!?[]&;#xS1\x0b\u00e9")
    for i in range(3000):
        text = random_markup(rng, PIECES, 25) if i % 2 else random_markup(rng, chars, 40)
        assert events(text) == ref.html_events(text), repr(text)


@pytest.mark.parametrize("text, plain_failure", [
    ("a<![foo[ x ]]>b", AssertionError),
    ("a<![ x>b", AssertionError),
    ("<p>&#" + "9" * 5000 + ";</p>", ValueError),
])
def test_inputs_that_make_html_parser_raise_are_read(text, plain_failure):
    parser = html.parser.HTMLParser()
    with pytest.raises(plain_failure):
        parser.feed(text)
        parser.close()
    assert events(text) == ref.html_events(text)


def test_unclosed_script_and_style_keep_their_text():
    class Collect(html.parser.HTMLParser):
        data = ""

        def handle_data(self, d):
            self.data += d

    plain = Collect()
    plain.feed("<style>p { color: red }")
    plain.close()
    assert plain.data == ""  # the interpreter drops it
    assert events("<style>p { color: red }") == [("start", "style", []), ("data", "p { color: red }")]
    _, _, blocks = m.parse_html("x<script>if (a < b) {}")
    assert [[i.text for i in b.items] for b in blocks] == [["x", "if (a < b) {}"]]


def test_hostile_markup_is_read_in_one_pass():
    n = 100_000
    for text in ("<a" * n, "<a " * n + "b='c", "<!--" * n, "</" * n, "<![if" * n, "<script>" + "</scrip" * n,
                 "&" + "a" * n, "x<" * n):
        evs = m._html_events(text)
        assert sum(len(e[1]) for e in evs) > 0


# --- parse_html ------------------------------------------------------------------------------


def shape(blocks):
    return [(b.style, [(type(i).__name__.lstrip("_"), getattr(i, "text", None), i.style) for i in b.items])
            for b in blocks]


@pytest.mark.parametrize("seed", range(3))
def test_parse_html_equals_the_reference(seed):
    rng = random.Random(seed)
    pieces = ["x", " ", "\n", "<p>", "</p>", "<div class='a b'>", "</div>", "<b>", "</b>", "<i>", "</i>",
              "<span style='color: red; margin: 1pt'>", "</span>", "<br>", "<br/>", "<p/>", "<li>", "</h1>",
              "<span style='color: inherit'>", "<u>", "<s>", "<style>b{}</style>", "<img/>", "<span/>",
              "<body>", "<title>t</title>", "&amp;", "<em class=a>"]
    csses = ["", ".a { color: blue } b { font-weight: normal }", "p span { margin-top: 2pt } * { line-height: 2 }",
             "div { text-align: center } .b { color: inherit }"]
    for _ in range(1500):
        text = random_markup(rng, pieces, 20)
        css = rng.choice(csses)
        _, root, blocks = m.parse_html(text, css)
        _, rroot, rblocks = ref.parse_html(text, css)
        assert shape(blocks) == shape(rblocks), (text, css)
        assert root.style == rroot.style


def test_parse_html_records():
    sheet, root, blocks = m.parse_html("a<p class=' x  y x' title>b<br>c</p>", ".x { color: red }")
    assert isinstance(sheet, m.Stylesheet)
    assert root.tag == "body" and root.parent is None and root.chain() == [root]
    assert [type(i).__name__ for i in blocks[1].items] == ["_Text", "_Break", "_Text"]
    # One dict object per computed style, shared by the block and its items.
    p = blocks[1]
    assert p.style == {"color": "red"}
    assert all(item.style is p.style for item in p.items)
    assert blocks[0].style is root.style
    # A passed sheet is used as it is and the css argument is ignored.
    own = m.Stylesheet("p { color: blue }")
    got, _, blocks = m.parse_html("<p>x</p>", "p { color: red }", sheet=own)
    assert got is own and blocks[0].style == {"color": "blue"}
    assert m.parse_html(None)[2] == [] and m.parse_html("")[2] == []


def test_reader_driven_by_events():
    reader = m._Reader(m.Stylesheet(".x { font-size: 20pt }"))
    assert reader.stack == [reader.root] and reader.current is None and reader.blocks == []
    reader.handle_starttag("SPAN", [("Class", "x"), ("title", None)])
    reader.handle_data("a")
    span = reader.stack[-1]
    assert span.tag == "span" and span.classes == frozenset({"x"}) and span.parent is reader.root
    assert reader._style(span) == {"font-size": "20pt"}
    reader.handle_starttag("br", [])
    reader.handle_endtag("span")
    reader.handle_startendtag("p", [])
    assert reader.current is None
    reader.feed("<b>bold")
    reader.close()
    assert [[type(i).__name__ for i in b.items] for b in reader.blocks] == [["_Text", "_Break"], [], ["_Text"]]
    assert reader.blocks[2].items[0].style == {"font-weight": "bold"}
    with pytest.raises(ValueError):
        reader._style(m._Element("b", frozenset(), {}))


def test_records_are_value_records():
    a, b = m.Face("k", object()), m.Face("k", object())
    assert a != b and m.Face("k", 1, True) == m.Face("k", 1, True)
    assert hash(m.Face("k", 1, True)) == hash(m.Face("k", 1, True))
    with pytest.raises(Exception):
        a.key = "other"
    assert m.Layout().runs is not m.Layout().runs
    assert m._Block({}).items is not m._Block({}).items
    assert m._Element("p", frozenset(), {}).tag_declarations is not m._Element("p", frozenset(), {}).tag_declarations
    token = m._Token("a", a, 10.0, None, 5.0, 12.0, True)
    assert (token.underline, token.strike, token.space, token.forced) == (False, False, False, False)
    assert m._Unit([token], 5.0).trailing == 0.0


def test_module_constants():
    assert m.ASCENT == 0.8 and m.DESCENT == 0.2 and m.DEFAULT_BODY_MARGIN == 1.0
    assert "text-decoration" in m.INHERITED and len(m.INHERITED) == 12
    assert m._TAG_DECLS["s"] == {"text-decoration": "line-through"}
    assert m._NAMED_COLORS["green"] == (0.0, 0.5, 0.0) and m._NAMED_COLORS["gray"] == m._NAMED_COLORS["grey"]
    assert "%" in m._NO_START and "%" in m._NO_END
    assert "\u2011" in m._BREAK_AFTER and "\u00ad" in m._BREAK_AFTER
    assert (len(m._NO_START), len(m._NO_END), len(m._BREAK_AFTER)) == (32, 19, 8)
    assert m._COMMENT.findall("/* a\n b */ x /* c */") == ["/* a\n b */", "/* c */"]
    assert m._RULE.findall("a { b } c { d }") == [("a ", " b "), (" c ", " d ")]
    assert m._DECL.findall("color: red") == [("color", "red")]
