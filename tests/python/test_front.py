"""The package front: lazy imports, the backend registry, page adoption and
the argument errors of the entry points."""

import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import pdf_backend
from pdf_backend import registry
from conftest import CORPUS, corpus_files

CHOICES = "fitz, pdfium, pymupdf"


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)


def test_import_loads_no_engine():
    r = run_python("""
        import sys, pdf_backend
        mods = [m for m in sys.modules if m.split('.')[0] in ('fitz', 'pymupdf')
                or m in ('pdf_backend.pdfium_bridge', 'pdf_backend.fitz_backend')]
        maps = open('/proc/self/maps').read()
        print(mods, 'pdfium' in maps, 'qpdf' in maps)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[] False False"


def test_exports():
    assert len(pdf_backend.__all__) == 37
    assert pdf_backend.__all__ == sorted(pdf_backend.__all__)
    ns = {}
    exec("from pdf_backend import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == pdf_backend.__all__
    from pdf_backend import types, protocol
    assert pdf_backend.Rect is types.Rect
    assert pdf_backend.Page is protocol.Page
    assert pdf_backend.get_backend is registry.get_backend
    assert pdf_backend.PDF_BACKEND == "PDF_BACKEND"
    assert pdf_backend.DEFAULT_BACKEND == "fitz"


@pytest.mark.parametrize("value, expected", [
    (None, "fitz"), ("", "fitz"), ("fitz", "fitz"), ("  FITZ  ", "fitz"),
    ("PyMuPDF", "pymupdf"), ("Pdfium\n", "pdfium"),
])
def test_backend_name(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("PDF_BACKEND", raising=False)
    else:
        monkeypatch.setenv("PDF_BACKEND", value)
    assert pdf_backend.backend_name() == expected


@pytest.mark.parametrize("value, shown", [("   ", "''"), ("MuPDF", "'mupdf'")])
def test_backend_name_unknown(monkeypatch, value, shown):
    monkeypatch.setenv("PDF_BACKEND", value)
    with pytest.raises(ValueError) as e:
        pdf_backend.backend_name()
    assert str(e.value) == f"Unknown PDF_BACKEND {shown}; expected one of: {CHOICES}"
    assert e.value.__cause__ is None and not e.value.__suppress_context__
    # an unknown environment value also fails get_backend() and the entry points
    with pytest.raises(ValueError, match="Unknown PDF_BACKEND"):
        pdf_backend.open_document(str(corpus_files()[0]))


def test_get_backend_unknown_name():
    with pytest.raises(ValueError) as e:
        pdf_backend.get_backend("mupdf")
    assert str(e.value) == f"Unknown PDF backend 'mupdf'; expected one of: {CHOICES}"
    assert e.value.__cause__ is None and e.value.__suppress_context__
    with pytest.raises(ValueError, match="Unknown PDF backend 'nope'"):
        pdf_backend.open_document("whatever.pdf", backend=" NOPE ")


def test_one_instance_per_name(clean_backend_env):
    fitz = pdf_backend.get_backend("fitz")
    assert pdf_backend.get_backend() is fitz
    assert pdf_backend.get_backend("") is fitz
    assert pdf_backend.get_backend(name=" Fitz ") is fitz
    other = pdf_backend.get_backend("pymupdf")
    assert other is not fitz and type(other) is type(fitz)
    assert set(registry._INSTANCES) >= {"fitz", "pymupdf"}


def test_failed_import_is_retried(monkeypatch, tmp_path):
    registry._REGISTRY["flaky"] = ("flaky_backend_mod", "Backend")
    try:
        with pytest.raises(ModuleNotFoundError):
            pdf_backend.get_backend("flaky")
        assert "flaky" not in registry._INSTANCES
        (tmp_path / "flaky_backend_mod.py").write_text("class Backend:\n    pass\n")
        monkeypatch.syspath_prepend(str(tmp_path))
        backend = pdf_backend.get_backend("FLAKY")
        assert pdf_backend.get_backend("flaky") is backend
    finally:
        del registry._REGISTRY["flaky"]
        registry._INSTANCES.pop("flaky", None)


class Recorder:
    def __init__(self):
        self.calls = []

    def open(self, *args, **kwargs):
        self.calls.append(("open", args, kwargs))
        return "doc"

    def new(self, *args, **kwargs):
        self.calls.append(("new", args, kwargs))
        return "new"

    def load_font(self, *args, **kwargs):
        self.calls.append(("load_font", args, kwargs))
        return "font"

    def measure_text(self, *args, **kwargs):
        self.calls.append(("measure_text", args, kwargs))
        return 1.5


@pytest.fixture
def recorder(monkeypatch, clean_backend_env):
    rec = Recorder()
    monkeypatch.setitem(registry._INSTANCES, "fitz", rec)
    monkeypatch.setitem(registry._INSTANCES, "pdfium", rec)
    return rec


def test_forwarding(recorder):
    assert pdf_backend.open_document("a.pdf") == "doc"
    assert pdf_backend.open_document(source="b.pdf", password="pw") == "doc"
    assert pdf_backend.open_document("c.pdf", backend="PDFium", foo=1) == "doc"
    assert pdf_backend.new_document() == "new"
    assert pdf_backend.load_font() == "font"
    assert pdf_backend.load_font("tiro", fontbuffer=b"x") == "font"
    assert pdf_backend.measure_text("abc") == 1.5
    assert pdf_backend.measure_text("abc", fontname="cour", fontsize=9) == 1.5
    assert recorder.calls == [
        ("open", ("a.pdf",), {"password": None}),
        ("open", ("b.pdf",), {"password": "pw"}),
        ("open", ("c.pdf",), {"password": None, "foo": 1}),
        ("new", (), {}),
        ("load_font", (None,), {"fontfile": None, "fontbuffer": None}),
        ("load_font", ("tiro",), {"fontfile": None, "fontbuffer": b"x"}),
        ("measure_text", ("abc",), {"fontname": "helv", "fontsize": 11.0}),
        ("measure_text", ("abc",), {"fontname": "cour", "fontsize": 9}),
    ]


@pytest.mark.parametrize("call, message", [
    (lambda: pdf_backend.open_document("a", "b"),
     "open_document() takes exactly 1 positional argument (2 given)"),
    (lambda: pdf_backend.open_document(),
     "open_document() takes exactly 1 positional argument (0 given)"),
    (lambda: pdf_backend.open_document("a", source="b"),
     "open_document() got multiple values for keyword argument 'source'"),
    (lambda: pdf_backend.new_document(1),
     "new_document() takes exactly 0 positional arguments (1 given)"),
    (lambda: pdf_backend.new_document(foo=1),
     "new_document() got an unexpected keyword argument 'foo'"),
    (lambda: pdf_backend.load_font("a", "b"),
     "load_font() takes at most 1 positional argument (2 given)"),
    (lambda: pdf_backend.measure_text("a", "helv"),
     "measure_text() takes exactly 1 positional argument (2 given)"),
    (lambda: pdf_backend.measure_text(fontsize=3),
     "measure_text() takes exactly 1 positional argument (0 given)"),
    (lambda: pdf_backend.get_backend("a", "b"),
     "get_backend() takes at most 1 positional argument (2 given)"),
    (lambda: pdf_backend.backend_name(1),
     "backend_name() takes no arguments (1 given)"),
    (lambda: pdf_backend.adopt_page(),
     "adopt_page() takes exactly 1 positional argument (0 given)"),
    (lambda: pdf_backend.adopt_page(None),
     "adopt_page expects a provider-neutral page or a fitz.Page, got <class 'NoneType'>"),
    (lambda: pdf_backend.adopt_page(3),
     "adopt_page expects a provider-neutral page or a fitz.Page, got <class 'int'>"),
])
def test_argument_errors(recorder, call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert recorder.calls == []


def test_adopt_page():
    import pymupdf
    from pdf_backend.fitz_backend import FitzPage

    class Neutral:
        def get_image_pixmap(self):
            pass

    FakeFitz = type("FakeFitz", (), {"__module__": "fitz"})
    FakeFitzNeutral = type("FakeFitzNeutral", (), {"__module__": "fitz",
                                                  "get_image_pixmap": None})
    FakeSub = type("FakeSub", (), {"__module__": "fitz.utils"})

    neutral = Neutral()
    assert pdf_backend.adopt_page(neutral) is neutral
    odd = FakeFitzNeutral()
    assert pdf_backend.adopt_page(page=odd) is odd
    bare = FakeFitz()
    a, b = pdf_backend.adopt_page(bare), pdf_backend.adopt_page(bare)
    assert isinstance(a, FitzPage) and a is not b
    with pytest.raises(TypeError):
        pdf_backend.adopt_page(FakeSub())
    # current PyMuPDF pages report the module "pymupdf"
    doc = pymupdf.open(str(corpus_files()[0]))
    wrapped = pdf_backend.adopt_page(doc[0])
    assert isinstance(wrapped, FitzPage) and wrapped.number == 0

    class Broken:
        @property
        def get_image_pixmap(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        pdf_backend.adopt_page(Broken())


def test_default_backend_opens_corpus(clean_backend_env, tmp_path):
    import pymupdf
    for path in corpus_files():
        with pdf_backend.open_document(str(path)) as doc:
            assert len(doc) == len(pymupdf.open(str(path)))
    chinese = tmp_path / "中文目录" / "测试文件.pdf"
    chinese.parent.mkdir()
    shutil.copy(corpus_files()[0], chinese)
    with pdf_backend.open_document(chinese) as doc:
        assert len(doc) > 0
    with pdf_backend.open_document(chinese.read_bytes()) as doc:
        assert len(doc) > 0


def test_engine_page_counts_match_pymupdf():
    # The C++ engine test reads its expected counts from this file; keep it
    # in step with what PyMuPDF reports.
    import pymupdf
    listed = {}
    table = pathlib.Path(__file__).resolve().parents[1] / "cpp" / "engine" / "corpus_page_counts.txt"
    for line in table.read_text().split("\n"):
        if line.strip():
            name, n = line.split()
            listed[name] = int(n)
    assert listed == {p.name: len(pymupdf.open(str(p))) for p in corpus_files()}


@pytest.mark.parametrize("module, short", [
    ("pdf_backend", "pdf_backend"), ("pdf_backend.registry", "registry"),
    ("pdf_backend.adopt", "adopt"), ("pdf_backend.types", "types"),
    ("pdf_backend.pdfium_bridge", "pdfium_bridge"), ("pdf_backend.markupbox", "markupbox"),
    ("pdf_backend.form_scrub", "form_scrub"), ("pdf_backend.colour_probe", "colour_probe"),
    ("pdf_backend.base14_advances", "base14_advances"),
])
def test_module_initialises_once(module, short):
    r = run_python(f"""
        import ctypes, importlib, sys, types
        m = importlib.import_module({module!r})
        del sys.modules[{module!r}]
        again = importlib.import_module({module!r})
        print(again is m)
        # executing the module definition on a second module object is refused
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        other = types.ModuleType("other")
        try:
            api.PyModule_ExecDef(other, api.PyModule_GetDef(m))
        except RuntimeError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "True",
        f"Module '{short}' has already been imported. Re-initialisation is not supported.",
    ]


def test_second_interpreter_refused():
    r = run_python("""
        import pdf_backend
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        try:
            # a legacy-style interpreter, which shares the extension machinery
            interp = interpreters.create(isolated=False)
        except TypeError:
            interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import pdf_backend")
            print("imported")
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert r.returncode == 0, r.stderr
    assert "Interpreter change detected - this module can only be loaded into one " \
           "interpreter per process." in r.stdout


def test_documented_usage_with_default_backend(clean_backend_env, tmp_path):
    # Our value types reach PyMuPDF converted: PyMuPDF would read an object
    # of another type as the identity matrix.
    from pdf_backend import Matrix, Rect, open_document
    with open_document(str(corpus_files()[0])) as doc:
        page = doc[0]
        pix = page.get_pixmap(matrix=Matrix(2, 2), clip=Rect(0, 0, 100, 50))
        assert (pix.width, pix.height) == (200, 100)
        pix.save(str(tmp_path / "page.png"))
    assert (tmp_path / "page.png").read_bytes()[:4] == b"\x89PNG"
