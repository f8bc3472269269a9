"""The default backend: PyMuPDF behind the neutral interfaces.

Documents, pages and fonts are thin wrappers that forward to PyMuPDF; pages
add ``get_image_pixmap`` so that they count as provider-neutral.
"""

from __future__ import annotations

import os
from typing import Any, Iterator


def _pymupdf():
    import pymupdf  # imported on first use: the package must load without it

    return pymupdf


def _to_pymupdf(value: Any) -> Any:
    """Our value types as PyMuPDF's own: PyMuPDF reads only real tuples and
    lists as geometry and would take our objects for identity or infinite."""
    from pdf_backend import types

    pymupdf = _pymupdf()
    for ours, theirs in ((types.Matrix, pymupdf.Matrix), (types.Rect, pymupdf.Rect),
                         (types.Point, pymupdf.Point), (types.Quad, pymupdf.Quad)):
        if isinstance(value, ours):
            if ours is types.Quad:
                return theirs([pymupdf.Point(tuple(p)) for p in value])
            return theirs(tuple(value))
    return value


def _forwarding(attr: Any) -> Any:
    if not callable(attr):
        return attr

    def call(*args: Any, **kwargs: Any) -> Any:
        return attr(*(_to_pymupdf(a) for a in args),
                    **{k: _to_pymupdf(v) for k, v in kwargs.items()})

    return call


class FitzPage:
    """One bare PyMuPDF page in the neutral page interface."""

    def __init__(self, page: Any) -> None:
        self._page = page

    @property
    def native(self) -> Any:
        return self._page

    def __getattr__(self, name: str) -> Any:
        return _forwarding(getattr(self._page, name))

    def __repr__(self) -> str:
        return f"FitzPage({self._page!r})"

    def insert_markupbox(self, rect: Any, text: str, **kwargs: Any) -> Any:
        """PyMuPDF's HTML box under the neutral name."""
        return _forwarding(self._page.insert_htmlbox)(rect, text, **kwargs)

    def get_image_pixmap(self, xref: int, **kwargs: Any) -> Any:
        pymupdf = _pymupdf()
        pix = pymupdf.Pixmap(self._page.parent, xref)
        if kwargs.get("rgb", False) and pix.n - pix.alpha not in (1, 3):
            pix = pymupdf.Pixmap(pymupdf.csRGB, pix)
        return pix

    def get_form_fields(self) -> list:
        """The page's widgets as neutral form-field records."""
        out = []
        for w in self._page.widgets():
            choices = []
            if w.field_type_string in ("ComboBox", "ListBox"):
                choices = [c[1] if isinstance(c, (list, tuple)) else c
                           for c in (w.choice_values or [])]
            out.append({
                "type": w.field_type_string or "",
                "value": w.field_value or None,
                "choices": choices,
                "caption": w.button_caption or "",
                "label": w.field_label or "",
                "rect": w.rect,
                "font": w.text_font or "",
                "font_size": float(w.text_fontsize or 0.0),
            })
        return out


class FitzFont:
    """A PyMuPDF font in the neutral font interface."""

    def __init__(self, font: Any) -> None:
        self._font = font

    def __getattr__(self, name: str) -> Any:
        return getattr(self._font, name)

    def text_length(self, text: str, fontsize: float = 11.0) -> float:
        return float(self._font.text_length(text, fontsize=fontsize))


class FitzDocument:
    """A PyMuPDF document whose pages come back as ``FitzPage``."""

    def __init__(self, doc: Any) -> None:
        self._doc = doc

    @property
    def native(self) -> Any:
        return self._doc

    def __getattr__(self, name: str) -> Any:
        return getattr(self._doc, name)

    def __len__(self) -> int:
        return len(self._doc)

    def __getitem__(self, index: int) -> FitzPage:
        return FitzPage(self._doc[index])

    def __iter__(self) -> Iterator[FitzPage]:
        for i in range(len(self._doc)):
            yield FitzPage(self._doc[i])

    def load_page(self, pno: int) -> FitzPage:
        return FitzPage(self._doc.load_page(pno))

    def new_page(self, *args: Any, **kwargs: Any) -> FitzPage:
        return FitzPage(self._doc.new_page(*args, **kwargs))

    def insert_pdf(self, docsrc: Any, **kwargs: Any) -> None:
        self._doc.insert_pdf(getattr(docsrc, "native", docsrc), **kwargs)

    def __enter__(self) -> "FitzDocument":
        return self

    def __exit__(self, *exc: Any) -> None:
        self._doc.close()


class FitzBackend:
    """The PdfBackend over PyMuPDF."""

    name = "fitz"

    def open(self, source: Any, *, password: str | None = None, **kwargs: Any) -> FitzDocument:
        pymupdf = _pymupdf()
        if hasattr(source, "read"):
            doc = pymupdf.open(stream=bytes(source.read()), filetype="pdf")
        elif isinstance(source, (bytes, bytearray, memoryview)):
            doc = pymupdf.open(stream=bytes(source), filetype="pdf")
        else:
            doc = pymupdf.open(os.fspath(source) if hasattr(source, "__fspath__") else str(source))
        if password:
            doc.authenticate(password)
        return FitzDocument(doc)

    def new(self) -> FitzDocument:
        return FitzDocument(_pymupdf().open())

    def load_font(self, fontname: str | None = None, *, fontfile: str | None = None,
                  fontbuffer: bytes | None = None) -> FitzFont:
        pymupdf = _pymupdf()
        return FitzFont(pymupdf.Font(fontname or "helv", fontfile=fontfile,
                                     fontbuffer=fontbuffer))

    def measure_text(self, text: str, *, fontname: str = "helv", fontsize: float = 11.0) -> float:
        return float(_pymupdf().get_text_length(text, fontname=fontname, fontsize=fontsize))
