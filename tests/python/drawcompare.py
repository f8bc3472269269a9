"""Side-by-side readings of drawings, renders and images against PyMuPDF,
shared by the tests and the figures script."""

from __future__ import annotations

import pymupdf

TOL = 0.01


def _pts(item):
    kind = item[0]
    if kind == "re":
        r = item[1]
        return kind, [(r.x0, r.y0), (r.x1, r.y1)]
    return kind, [(p.x, p.y) for p in item[1:]]


def mupdf_items(items):
    """MuPDF's items with quads written as the four lines they are."""
    out = []
    for item in items:
        if item[0] == "qu":
            q = item[1]
            corners = [q.ul, q.ll, q.lr, q.ur]  # the path order MuPDF keeps
            for a, b in zip(corners, corners[1:] + corners[:1]):
                out.append(("l", a, b))
        else:
            out.append(item)
    return out


def items_equal(ours, theirs):
    if len(ours) != len(theirs):
        return False
    for a, b in zip(ours, theirs):
        ka, pa = _pts(a)
        kb, pb = _pts(b)
        if ka != kb or len(pa) != len(pb):
            return False
        if any(abs(x - y) > TOL for p, q in zip(pa, pb) for x, y in zip(p, q)):
            return False
    return True


def _close(a, b, tol):
    if a is None or b is None:
        return a is None and b is None
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def drawing_faults(ours, theirs):
    """The keys on which two drawings differ."""
    faults = []
    if ours["type"] != theirs["type"]:
        faults.append("type")
    if not items_equal(ours["items"], mupdf_items(theirs["items"])):
        faults.append("items")
    if not _close(tuple(ours["rect"]), tuple(theirs["rect"]), TOL):
        faults.append("rect")
    for key in ("fill", "color"):
        if ours[key] is not None or "f" in theirs["type"] and key == "fill" or \
                "s" in theirs["type"] and key == "color":
            if not _close(ours[key], theirs.get(key), 0.05):
                faults.append(key)
    if "s" in ours["type"]:
        if abs((ours["width"] or 0) - (theirs.get("width") or 0)) > TOL:
            faults.append("width")
        if tuple(ours["lineCap"]) != tuple(theirs.get("lineCap") or (0, 0, 0)):
            faults.append("lineCap")
        if float(ours["lineJoin"]) != float(theirs.get("lineJoin") or 0):
            faults.append("lineJoin")
        if ours["dashes"] != theirs.get("dashes"):
            faults.append("dashes")
        if abs((ours["stroke_opacity"] or 0) - (theirs.get("stroke_opacity") or 0)) > 0.01:
            faults.append("stroke_opacity")
    if "f" in ours["type"]:
        if abs((ours["fill_opacity"] or 0) - (theirs.get("fill_opacity") or 0)) > 0.01:
            faults.append("fill_opacity")
    return faults


def theirs_drawings(page, ours=None):
    """MuPDF's drawings of the page content: shadings and the appearance
    paths MuPDF paints after the content (inside annotation rectangles, at
    the end of the list, no more than MuPDF has beyond `ours` drawings) are
    left out."""
    out = [d for d in page.get_drawings() if d.get("items") and "shading" not in d]
    boxes = [a.rect + (-1, -1, 1, 1) for a in page.annots()]
    boxes += [w.rect + (-1, -1, 1, 1) for w in page.widgets()]
    spare = len(out) - (len(out) if ours is None else ours)
    while spare > 0 and any(out[-1]["rect"] in box for box in boxes):
        out.pop()
        spare -= 1
    return out


def pair_drawings(ours, theirs):
    """(paired, total, faults): drawings paired in painting order; a merged
    "fs" is used only where MuPDF has one."""
    faults = {}
    good = 0
    oi = ti = 0
    total = max(len(ours), len(theirs))
    while oi < len(ours) and ti < len(theirs):
        t = theirs[ti]
        cand = as_fill_stroke(ours, oi)
        if t["type"] == "fs" and cand is not None:
            d, step = cand, 2
            total -= 1
        else:
            d, step = ours[oi], 1
        f = drawing_faults(d, t)
        if not f:
            good += 1
        for key in f:
            faults[key] = faults.get(key, 0) + 1
        oi += step
        ti += 1
    return good, total, faults


def as_fill_stroke(ours, index):
    """Our "f" at `index` followed by an "s" of the same items, read as
    MuPDF's one "fs"; None otherwise."""
    d = ours[index]
    if (d["type"] == "f" and index + 1 < len(ours) and ours[index + 1]["type"] == "s"
            and items_equal(d["items"], ours[index + 1]["items"])):
        s = ours[index + 1]
        fs = dict(d)
        fs["type"] = "fs"
        for key in ("color", "width", "lineCap", "lineJoin", "dashes", "stroke_opacity"):
            fs[key] = s[key]
        return fs
    return None
