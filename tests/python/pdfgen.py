"""Tiny PDF writer for test fixtures: exact control over page dictionaries
and content streams (split pieces, unbalanced q/Q, inherited boxes)."""

from __future__ import annotations

import zlib


def _obj(n: int, body: bytes) -> bytes:
    return b"%d 0 obj\n" % n + body + b"\nendobj\n"


def build_pdf(objects: list[bytes]) -> bytes:
    """A PDF of numbered object bodies (1 is the catalog)."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += _obj(i, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return bytes(out)


def _stream(data: bytes, compress: bool = False) -> bytes:
    if compress:
        data = zlib.compress(data)
        return b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"
    return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def make_pdf(pages: list[dict], tree_attrs: bytes = b"", font: bool = True) -> bytes:
    """pages: dicts with `contents` (bytes or list of bytes; None for no /Contents),
    optional `resources` (raw entries added to the page's /Resources), optional `attrs` (raw dictionary entries for the page, e.g. b"/MediaBox [0 0 612 792]")
    and `compress` (flate the streams). A Helvetica font is available as /F1."""
    objects: list[bytes] = []

    def add(body: bytes) -> int:
        objects.append(body)
        return len(objects)

    catalog = add(b"")  # filled below
    tree = add(b"")
    font_ref = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>") if font else None
    kids = []
    for page in pages:
        contents = page.get("contents")
        compress = page.get("compress", False)
        entries = b"/Type /Page /Parent %d 0 R " % tree
        extra = page.get("resources", b"")
        if font_ref:
            entries += b"/Resources << /Font << /F1 %d 0 R >> " % font_ref + extra + b" >> "
        elif extra:
            entries += b"/Resources << " + extra + b" >> "
        if contents is not None:
            if isinstance(contents, (bytes, bytearray)):
                ref = add(_stream(bytes(contents), compress))
                entries += b"/Contents %d 0 R " % ref
            else:
                refs = [add(_stream(c, compress)) for c in contents]
                entries += b"/Contents [" + b" ".join(b"%d 0 R" % r for r in refs) + b"] "
        entries += page.get("attrs", b"/MediaBox [0 0 612 792]")
        kids.append(add(b"<< " + entries + b" >>"))
    objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % tree
    objects[tree - 1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids)
                         + b"] /Count %d " % len(kids) + tree_attrs + b" >>")
    return build_pdf(objects)


def text_page(label: str, y: int = 700) -> bytes:
    """A content stream drawing `label` in Helvetica at (72, y)."""
    return b"BT /F1 24 Tf 72 %d Td (%s) Tj ET" % (y, label.encode("latin-1"))
