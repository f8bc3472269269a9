"""Small hand-made PDFs for the scrub and colour tests.

`build(pages, objects)` writes a complete file: each page is a dict with
`content` (bytes, or a list of bytes for a /Contents array; None for no
/Contents) and `resources` (PDF dictionary text, may refer to objects by
`{name}` placeholders); `objects` maps placeholder names to object text
(a stream is given as (dictionary text, data bytes)).
"""
import re
import zlib

HELV = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def build(pages, objects=None, page_extra="", parent_resources=None, mediabox=(0, 0, 300, 300)):
    objects = dict(objects or {})
    numbers = {}
    order = []

    def number(name):
        if name not in numbers:
            numbers[name] = len(numbers) + 3  # 1: catalog, 2: pages
            order.append(name)
        return numbers[name]

    def resolve(text):
        return re.sub(r"\{(\w+)\}", lambda m: "%d 0 R" % number(m.group(1)), text)

    bodies = {}
    page_names = []
    for i, page in enumerate(pages):
        name = "__page%d" % i
        page_names.append(name)
        number(name)
        content = page.get("content")
        entries = "/Type /Page /Parent 2 0 R"
        if page.get("resources") is not None:
            entries += " /Resources " + page["resources"]
        if isinstance(content, list):
            refs = []
            for k, piece in enumerate(content):
                cname = "__c%d_%d" % (i, k)
                objects[cname] = ("<< >>", piece)
                refs.append("{%s}" % cname)
            entries += " /Contents [" + " ".join(refs) + "]"
        elif content is not None:
            cname = "__c%d" % i
            objects[cname] = ("<< >>", content)
            entries += " /Contents {%s}" % cname
        objects[name] = "<< " + entries + " " + page.get("extra", page_extra) + " >>"
    # Resolve every object, assigning numbers as they are referred to.
    pending = list(objects)
    while pending:
        name = pending.pop(0)
        value = objects[name]
        number(name)
        if isinstance(value, tuple):
            dict_text, data = value
            dict_text = resolve(dict_text)
            bodies[name] = (dict_text, data)
        else:
            bodies[name] = resolve(value)
    kids = " ".join("%d 0 R" % numbers[n] for n in page_names)
    res = (" /Resources " + resolve(parent_resources)) if parent_resources else ""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}

    def emit(num, body):
        offsets[num] = len(out)
        out.extend(b"%d 0 obj\n" % num)
        out.extend(body)
        out.extend(b"\nendobj\n")

    emit(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    emit(2, ("<< /Type /Pages /Kids [%s] /Count %d /MediaBox [%s]%s >>"
             % (kids, len(pages), " ".join(map(str, mediabox)), res)).encode("latin-1"))
    for name in sorted(numbers, key=numbers.get):
        body = bodies[name]
        if isinstance(body, tuple):
            dict_text, data = body
            d = dict_text.strip()
            assert d.startswith("<<") and d.endswith(">>")
            d = d[:-2] + " /Length %d >>" % len(data)
            emit(numbers[name], d.encode("latin-1") + b"\nstream\n" + data + b"\nendstream")
        else:
            emit(numbers[name], body.encode("latin-1"))
    count = max(numbers.values()) + 1
    xref = len(out)
    out.extend(b"xref\n0 %d\n0000000000 65535 f \n" % count)
    for num in range(1, count):
        out.extend(b"%010d 00000 n \n" % offsets[num])
    out.extend(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref))
    return bytes(out)


def flate(data):
    return zlib.compress(data)


def form(content, resources=None, bbox=(0, 0, 300, 300), matrix=None, extra=""):
    d = "<< /Type /XObject /Subtype /Form /BBox [%s]" % " ".join(map(str, bbox))
    if matrix:
        d += " /Matrix [%s]" % " ".join(map(str, matrix))
    if resources:
        d += " /Resources " + resources
    return (d + " " + extra + " >>", content)
