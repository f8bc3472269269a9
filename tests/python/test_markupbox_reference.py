"""Reference model of the HTML box layout engine, for differential tests.

A direct reading of the engine's rules on top of the interpreter's own
html.parser, re, str and float, which the C++ engine must reproduce exactly.
It is deliberately naive (regular expressions as written, recursion where
the rules recurse) and is only run on small inputs. This module holds no
tests of its own; the test_markupbox_* modules import it.

It carries the engine's mended behaviours, so that both sides are compared
on the same footing: in the parser, "<![" without a known keyword reads as
a bogus comment, an unclosed script/style element's text is delivered at
close, and an over-long numeric character reference gives U+FFFD; in line
filling, a space inside a unit counts toward the unit's width, and a cut
word keeps the space that followed it.
"""

import html
import html.parser
import re
from dataclasses import dataclass, field
from typing import Any

ASCENT = 0.8
DEFAULT_BODY_MARGIN = 1.0
INHERITED = frozenset({
    "color", "font-family", "font-size", "font-style", "font-weight", "line-height", "text-align",
    "text-indent", "white-space", "word-wrap", "overflow-wrap", "text-decoration"})
TAG_DECLS = {
    "b": {"font-weight": "bold"}, "strong": {"font-weight": "bold"},
    "i": {"font-style": "italic"}, "em": {"font-style": "italic"},
    "u": {"text-decoration": "underline"}, "s": {"text-decoration": "line-through"},
}
BLOCK_TAGS = frozenset({"div", "p", "h1", "h2", "h3", "h4", "h5", "h6", "li"})
VOID_TAGS = frozenset({"br", "hr", "img", "meta", "link", "input"})
NO_START = frozenset("\uFF0C\u3002\u3001\uFF1B\uFF1A\uFF01\uFF1F\uFF09\u3015\uFF3D\uFF5D\u3009\u300B"
                     "\u300D\u300F\u3011\u201D\u2019\u00B7\u2026\u2025%,.;:!?)]}>")
NO_END = frozenset("\uFF08\u3014\uFF3B\uFF5B\u3008\u300A\u300C\u300E\u3010\u201C\u2018([{<+$%\\")
BREAK_AFTER = frozenset("-\u2010\u2011\u00AD/?!|")
COMMENT = re.compile(r"/\*.*?\*/", re.S)
RULE = re.compile(r"([^{}]+)\{([^{}]*)\}")
DECL = re.compile(r"([-\w]+)\s*:\s*([^;]+)")
NAMED_COLORS = {
    "black": (0.0, 0.0, 0.0), "white": (1.0, 1.0, 1.0), "red": (1.0, 0.0, 0.0),
    "green": (0.0, 0.5, 0.0), "blue": (0.0, 0.0, 1.0), "gray": (0.5, 0.5, 0.5),
    "grey": (0.5, 0.5, 0.5),
}


# --- the interpreter's parser, with the engine's three mends --------------------------

def _unescape(s):
    try:
        return html.unescape(s)
    except ValueError:  # the interpreter's integer-digit limit
        return html._charref.sub(_replace_long, s)


def _replace_long(m):
    body = m.group(1)
    if body[0] == "#":
        return "\ufffd" if len(body.rstrip(";")) > 4000 else html._replace_charref(m)
    return html._replace_charref(m)


class MendedParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)

    def parse_marked_section(self, i, report=1):
        try:
            return super().parse_marked_section(i, report)
        except AssertionError:
            return self.parse_bogus_comment(i)

    def goahead(self, end):
        import html.parser as hp
        saved = hp.unescape
        hp.unescape = _unescape
        try:
            super().goahead(end)
            if end and self.cdata_elem and self.rawdata:
                data, self.rawdata = self.rawdata, ""
                self.handle_data(data)
        finally:
            hp.unescape = saved


class EventRecorder(MendedParser):
    def __init__(self):
        super().__init__()
        self.events = []

    def handle_starttag(self, tag, attrs):
        self.events.append(("start", tag, list(attrs)))

    def handle_startendtag(self, tag, attrs):
        self.events.append(("startend", tag, list(attrs)))

    def handle_endtag(self, tag):
        self.events.append(("end", tag))

    def handle_data(self, data):
        self.events.append(("data", data))


def html_events(text):
    p = EventRecorder()
    p.feed(text)
    p.close()
    return p.events


# --- values ------------------------------------------------------------------------------

def is_cjk(char):
    import unicodedata
    if not char:
        return False
    c = ord(char)
    for lo, hi in ((0x4E00, 0x9FFF), (0x3400, 0x4DBF), (0xF900, 0xFAFF), (0x3000, 0x303F),
                   (0xFF00, 0xFFEF), (0x2E80, 0x2FDF)):
        if lo <= c <= hi:
            return True
    if c > 0xFFFF:
        return unicodedata.east_asian_width(char) in ("F", "W")
    return False


def is_space(char):
    return char in " \t\n\r\f\u200b"


def parse_color(value):
    v = (value or "").strip().lower()
    if not v or v in ("transparent", "inherit", "initial", "unset", "none"):
        return None
    if v in NAMED_COLORS:
        return NAMED_COLORS[v]
    if v.startswith("#"):
        digits = v[1:]
        if len(digits) == 3:
            digits = "".join(ch * 2 for ch in digits)
        if len(digits) != 6:
            return None
        try:
            n = int(digits, 16)
        except ValueError:
            return None
        return (((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255)
    m = re.fullmatch(r"rgba?\(([^)]*)\)", v)
    if not m:
        return None
    pieces = [p.strip() for p in m.group(1).split(",")]
    if len(pieces) < 3:
        return None
    out = []
    for p in pieces[:3]:
        try:
            c = float(p[:-1]) / 100.0 if p.endswith("%") else float(p) / 255.0
        except ValueError:
            return None
        out.append(max(0.0, min(1.0, c)))
    return tuple(out)


def parse_length(value, font_size=None):
    v = (value or "").strip().lower()
    m = re.fullmatch(r"(-?[\d.]+)\s*(pt|px|em|rem|%)?", v)
    if not m:
        return None
    number = float(m.group(1))
    unit = m.group(2)
    if unit in ("em", "rem"):
        return number * font_size if font_size is not None else number
    if unit == "%":
        return number / 100 * font_size if font_size is not None else number
    return number


def parse_families(value):
    if not value:
        return ()
    out = []
    for piece in value.split(","):
        piece = piece.strip().strip("\"'").strip()
        if piece:
            out.append(piece.lower())
    return tuple(out)


def expand_box(parsed, name):
    value = parsed.get(name)
    if value is None:
        return {}
    parts = value.split()
    if not 1 <= len(parts) <= 4:
        return {}
    if len(parts) == 1:
        top = right = bottom = left = parts[0]
    elif len(parts) == 2:
        top = bottom = parts[0]
        right = left = parts[1]
    elif len(parts) == 3:
        top, right, bottom = parts
        left = right
    else:
        top, right, bottom, left = parts
    return {f"{name}-top": top, f"{name}-right": right, f"{name}-bottom": bottom, f"{name}-left": left}


def parse_declarations(text):
    parsed = {}
    for m in DECL.finditer(text or ""):
        parsed[m.group(1).lower().strip()] = m.group(2).strip()
    for name in ("margin", "padding"):
        if name in parsed:
            parsed.update(expand_box(parsed, name))
    return parsed


# --- selectors and style sheets ------------------------------------------------------------

def parse_selector(selector):
    parts = []
    for compound in selector.split():
        if compound in (">", "+", "~"):
            continue
        if compound == "*":
            parts.append((None, ()))
            continue
        m = re.match(r"([a-zA-Z][\w-]*)", compound)
        tag = m.group(1).lower() if m else None
        classes = tuple(re.findall(r"\.([\w-]+)", compound))
        if tag or classes:
            parts.append((tag, classes))
    return parts


def specificity(selector):
    ids = len(re.findall(r"#[\w-]+", selector))
    classes = len(re.findall(r"\.[\w-]+", selector)) + selector.count("[")
    tags = len(re.findall(r"(?:^|[\s>+~])([a-zA-Z][\w-]*)", selector))
    return (ids, classes, tags)


@dataclass
class Rule:
    parts: list
    specificity: tuple
    declarations: dict


class Stylesheet:
    def __init__(self, css):
        self.rules = []
        self.font_faces = {}
        text = COMMENT.sub("", css or "")
        for m in RULE.finditer(text):
            selector_text, body = m.group(1), m.group(2)
            decls = parse_declarations(body)
            normalized = " ".join(selector_text.split())
            if "@font-face" in normalized:
                family = decls.get("font-family", "").strip().strip("\"'")
                src = re.search(r"url\(\s*[\"']?([^\"')]+)", decls.get("src", ""))
                if family and src:
                    self.font_faces[family.lower()] = src.group(1).strip()
                continue
            for piece in normalized.split(","):
                piece = piece.strip()
                parts = parse_selector(piece)
                if parts:
                    self.rules.append(Rule(parts, specificity(piece), decls))

    def declarations_for(self, element):
        chain = element.chain()
        hits = [(r.specificity, i, r.declarations) for i, r in enumerate(self.rules)
                if selector_matches(r.parts, chain)]
        hits.sort(key=lambda h: (h[0], h[1]))
        result = dict(element.tag_declarations)
        for _, _, decls in hits:
            result.update(decls)
        result.update(element.inline)
        return result


def matches(compound, element):
    tag, classes = compound
    if tag is not None and tag != element.tag:
        return False
    return all(c in element.classes for c in classes)


def selector_matches(parts, chain):
    if not parts or not chain or not matches(parts[-1], chain[-1]):
        return False
    index = len(parts) - 2
    for element in reversed(chain[:-1]):
        if index < 0:
            break
        if matches(parts[index], element):
            index -= 1
    return index < 0


# --- parsed markup ---------------------------------------------------------------------------

@dataclass
class Element:
    tag: str
    classes: frozenset
    inline: dict
    parent: Any = None
    tag_declarations: dict = field(default_factory=dict)
    style: Any = None

    def chain(self):
        out = []
        e = self
        while e is not None:
            out.append(e)
            e = e.parent
        return out[::-1]


@dataclass
class Text:
    text: str
    style: dict


@dataclass
class Break:
    style: dict


@dataclass
class Block:
    style: dict
    items: list = field(default_factory=list)


class Reader(MendedParser):
    def __init__(self, sheet):
        super().__init__()
        self.sheet = sheet
        self.root = Element("body", frozenset(), {})
        self.blocks = []
        self.stack = [self.root]
        self.current = None

    def _style(self, element):
        if element.style is not None:
            return element.style
        decls = self.sheet.declarations_for(element)
        style = {}
        if element.parent is not None:
            for k, v in self._style(element.parent).items():
                if k in INHERITED:
                    style[k] = v
        for k, v in decls.items():
            if v.strip().lower() != "inherit":
                style[k] = v
        element.style = style
        return style

    def _block_for(self, element):
        block = Block(self._style(element))
        self.blocks.append(block)
        return block

    def _ensure_block(self):
        if self.current is None:
            self.current = self._block_for(self.root)
        return self.current

    def handle_starttag(self, tag, attrs):
        name = tag.lower()
        amap = {}
        for k, v in attrs:
            amap[k.lower()] = v or ""
        classes = frozenset(amap.get("class", "").split())
        inline = parse_declarations(amap.get("style", ""))
        element = Element(name, classes, inline, self.stack[-1], dict(TAG_DECLS.get(name, {})))
        if name == "br":
            self._ensure_block().items.append(Break(self._style(self.stack[-1])))
            return
        if name in BLOCK_TAGS:
            self.stack = [element]
            self.current = self._block_for(element)
            return
        self.stack.append(element)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag.lower() not in VOID_TAGS:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        name = tag.lower()
        if name in BLOCK_TAGS:
            self.stack = [self.root]
            self.current = None
            return
        for i in range(len(self.stack) - 1, 0, -1):
            if self.stack[i].tag == name:
                del self.stack[i:]
                return

    def handle_data(self, data):
        if data:
            self._ensure_block().items.append(Text(data, self._style(self.stack[-1])))


def parse_html(text, css=None, *, sheet=None):
    if sheet is None:
        sheet = Stylesheet(css)
    r = Reader(sheet)
    r.feed(text or "")
    r.close()
    return sheet, r.root, r.blocks


# --- tokens, units, lines, layout ---------------------------------------------------------------

@dataclass(frozen=True)
class Face:
    key: str
    font: Any = None
    cjk: bool = False


@dataclass
class Token:
    text: str
    face: Any
    size: float
    color: Any
    width: float
    line_height: float
    break_before: bool
    underline: bool = False
    strike: bool = False
    space: bool = False
    forced: bool = False


@dataclass
class Unit:
    tokens: list
    width: float
    trailing: float = 0.0


@dataclass
class PlacedRun:
    text: str
    face: Any
    size: float
    color: Any
    x: float
    baseline: float
    underline: bool = False
    strike: bool = False


@dataclass
class Layout:
    runs: list = field(default_factory=list)
    content_bottom: float = 0.0
    fill_bottom: float = 0.0
    content_width: float = 0.0


def font_size(style):
    value = parse_length(style.get("font-size"))
    size = 11.0 if value is None else value
    return 0.1 if size < 0.1 else size


def line_height(style, size):
    raw = (style.get("line-height") or "").strip().lower()
    if not raw or raw in ("normal", "inherit", "initial", "unset"):
        return size * 1.2
    m = re.fullmatch(r"(-?[\d.]+)\s*(pt|px|em|%)?", raw)
    if not m:
        return size * 1.2
    number = float(m.group(1))
    unit = m.group(2)
    if unit == "%":
        return (size * number) / 100.0
    if unit in ("pt", "px"):
        return number
    return size * number


def number(style, name, default, size):
    value = parse_length(style.get(name), size)
    return default if value is None else value


def decoration(style):
    t = (style.get("text-decoration") or "").strip().lower()
    return ("underline" in t, "line-through" in t)


def make_token(text, style, size, face, measure, break_before):
    underline, strike = decoration(style)
    return Token(text, face, size, parse_color(style.get("color")), measure(face, text, size),
                 line_height(style, size), break_before, underline, strike)


def tokens(block, resolve, measure):
    out = []
    space_style = None
    previous = None

    def flush_space():
        nonlocal space_style
        if space_style is None:
            return
        st, space_style = space_style, None
        size = font_size(st)
        t = make_token(" ", st, size, resolve(st, " "), measure, True)
        t.space = True
        out.append(t)

    for item in block.items:
        if isinstance(item, Break):
            flush_space()
            size = font_size(item.style)
            t = Token("", Face(""), size, None, 0.0, line_height(item.style, size), True)
            t.forced = True
            out.append(t)
            previous = None
            continue
        style = item.style
        size = font_size(style)
        word, word_face, word_break = "", None, False

        def emit():
            nonlocal word, word_face
            out.append(make_token(word, style, size, word_face, measure, word_break))
            word, word_face = "", None

        for ch in item.text:
            if is_space(ch):
                if word:
                    emit()
                if space_style is None:
                    space_style = style
                previous = ch
                continue
            if is_cjk(ch):
                flush_space()
                if word:
                    emit()
                out.append(make_token(ch, style, size, resolve(style, ch), measure, ch not in NO_START))
                previous = ch
                continue
            if word and word[-1] in BREAK_AFTER and ch not in BREAK_AFTER and not (
                    ch.isdigit() and len(word) >= 2 and word[-2].isdigit() and word[-1] in "-/"):
                emit()
            face = resolve(style, ch)
            if word and face != word_face:
                emit()
                word_face = face
                word_break = False
            if not word:
                flush_space()
                word_face = face
                joined = (previous is not None and not is_space(previous) and not is_cjk(previous)
                          and previous not in BREAK_AFTER)
                word_break = ch not in NO_START and not joined
            word += ch
            previous = ch
        if word:
            emit()
    flush_space()
    return out


def units(toks):
    out = []
    current = None
    open_tail = False
    for t in toks:
        if t.forced:
            current = None
            out.append(Unit([t], 0.0))
            open_tail = False
            continue
        if t.space:
            if current is None:
                continue
            current.tokens.append(t)
            current.trailing += t.width
            continue
        if current is None or (t.break_before and not open_tail):
            current = Unit([t], t.width)
            out.append(current)
        else:
            current.tokens.append(t)
            current.width += current.trailing + t.width  # an inner space is drawn (mended)
            current.trailing = 0.0
        open_tail = bool(t.text) and t.text[-1] in NO_END
    return out


def split_unit(unit, available, measure):
    pieces = []
    piece = Unit([], 0.0)
    for t in unit.tokens:
        if t.space:
            piece.tokens.append(t)  # kept: the gap before a following word (mended)
            piece.trailing += t.width
            continue
        for ch in t.text:
            w = measure(t.face, ch, t.size)
            if piece.tokens and piece.width + piece.trailing + w > available + 1e-9:
                pieces.append(piece)
                piece = Unit([], 0.0)
            piece.width += piece.trailing  # an inner space is drawn (mended)
            piece.trailing = 0.0
            piece.tokens.append(Token(ch, t.face, t.size, t.color, w, t.line_height, True, t.underline, t.strike))
            piece.width += w
    if piece.tokens:
        pieces.append(piece)
    return pieces


def wrap(unit_list, width, indent, wrap_lines, measure):
    lines = [[]]
    used = 0.0
    available = width - indent

    def new_line():
        nonlocal used, available
        lines.append([])
        used = 0.0
        available = width

    for u in unit_list:
        if u.tokens[0].forced:
            new_line()
            continue
        if wrap_lines and used + u.width > available + 1e-9:
            if lines[-1]:
                new_line()
            if u.width > available:
                for p in split_unit(u, available, measure):
                    if lines[-1] and used + p.width > available + 1e-9:
                        new_line()
                    lines[-1].extend(p.tokens)
                    used += p.width + p.trailing
                continue
        lines[-1].extend(u.tokens)
        used += u.width + u.trailing
    for line in lines:
        while line and line[-1].space:
            line.pop()
    return lines


def body_style(sheet, root):
    body = {}
    for side in ("top", "right", "bottom", "left"):
        body["margin-" + side] = str(DEFAULT_BODY_MARGIN)
        body["padding-" + side] = "0"
    body.update(sheet.declarations_for(root))
    return body


def emit(line, x, baseline, runs):
    end = None
    for t in line:
        if not t.text:
            end = None
            continue
        last = runs[-1] if runs else None
        if (last is not None and end is not None and abs(end - x) < 1e-6 and last.face == t.face
                and last.size == t.size and last.color == t.color and last.underline == t.underline
                and last.strike == t.strike):
            last.text += t.text
        else:
            runs.append(PlacedRun(t.text, t.face, t.size, t.color, x, baseline, t.underline, t.strike))
        x += t.width
        end = x


def layout(text, css=None, *, width, resolve, measure, sheet=None):
    sheet, root, blocks = parse_html(text, css, sheet=sheet)
    body = body_style(sheet, root)
    top = number(body, "margin-top", 0.0, 0.0) + number(body, "padding-top", 0.0, 0.0)
    right = number(body, "margin-right", 0.0, 0.0)
    bottom = number(body, "margin-bottom", 0.0, 0.0) + number(body, "padding-bottom", 0.0, 0.0)
    left = number(body, "margin-left", 0.0, 0.0)
    result = Layout()
    inner = width - left - right
    if inner <= 0 or not blocks:
        result.content_bottom = top + bottom
        result.fill_bottom = top
        return result
    y = top
    previous_margin = 0.0
    for index, block in enumerate(blocks):
        style = block.style
        size = font_size(style)
        padding_left = number(style, "padding-left", 0.0, size)
        padding_right = number(style, "padding-right", 0.0, size)
        indent = number(style, "text-indent", 0.0, size)
        margin_top = number(style, "margin-top", 0.0, size)
        margin_bottom = number(style, "margin-bottom", 0.0, size)
        align = (style.get("text-align") or "left").strip().lower()
        wrap_lines = (style.get("white-space") or "normal").strip().lower() != "nowrap"
        y += margin_top if index == 0 else max(margin_top, previous_margin)
        previous_margin = margin_bottom
        line_width = inner - padding_left - padding_right
        if line_width <= 0:
            continue
        lines = wrap(units(tokens(block, resolve, measure)), line_width, indent, wrap_lines, measure)
        for line_index, line in enumerate(lines):
            line_size = max(t.size for t in line) if line else size
            lh = max(t.line_height for t in line) if line else line_height(style, size)
            baseline = y + (lh - line_size) / 2.0 + ASCENT * line_size
            used = sum(t.width for t in line)
            result.content_width = max(used, result.content_width)
            if align == "center":
                x = left + padding_left + (line_width - used) / 2.0
            elif align == "right":
                x = left + padding_left + line_width - used
            else:
                x = left + padding_left
                if line_index == 0:
                    x += indent
            emit(line, x, baseline, result.runs)
            y += lh
    result.fill_bottom = y
    result.content_bottom = y + max(bottom, previous_margin)
    return result
