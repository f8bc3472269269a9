"""The package as someone installs it: a wheel built with build isolation,
installed with its declared dependencies into a fresh environment, used from
a folder outside the repository."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap
import tomllib

import pytest

from conftest import CORPUS

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    os.environ.get("PAGORA_SANITIZED") == "1",
    reason="builds and installs its own, uninstrumented wheel")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PDF_BACKEND", "VIRTUAL_ENV", "LD_PRELOAD")}
    env.update(extra)
    return env


def run(cmd, **kwargs):
    done = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{cmd}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done


def new_venv(path):
    run([sys._base_executable, "-m", "venv", str(path)])
    return path / "bin" / "python"


def pins(lines):
    out = {}
    for line in lines:
        line = line.split("#")[0].strip()
        if "==" in line:
            name, version = line.split("==")
            out[name.strip().lower()] = version.strip()
    return out


def test_runtime_dependencies_are_pinned_as_the_environment_pins_them():
    declared = pins(tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"])
    environment = pins((ROOT / "scripts/deps/python.txt").read_text().splitlines())
    assert set(declared) == {"pymupdf", "fonttools", "pillow"}
    assert {name: environment.get(name) for name in declared} == declared


SMOKE = textwrap.dedent("""
    import sys
    import pdf_backend

    engines = [m for m in sys.modules
               if m.startswith(("pdf_backend.pdfium_bridge", "fitz", "pymupdf"))]
    assert not engines, engines
    assert not pdf_backend.__file__.startswith(sys.argv[2]), pdf_backend.__file__

    texts = {}
    for backend in ("fitz", "pdfium"):
        with pdf_backend.open_document(sys.argv[1], backend=backend) as doc:
            count = len(doc)
            texts[backend] = doc[0].get_text()
            data = doc.tobytes()
        with pdf_backend.open_document(data, backend=backend) as again:
            assert len(again) == count
            assert again[0].get_text() == texts[backend]
    assert texts["fitz"].split() == texts["pdfium"].split()
    print("ok", count, len(texts["pdfium"]))
""")


def test_wheel_builds_installs_and_works_outside_the_repository(tmp_path):
    builder = new_venv(tmp_path / "build-env")
    run([str(builder), "-m", "pip", "wheel", "-q", "--disable-pip-version-check", "--no-deps",
         "-w", str(tmp_path / "wheels"), f"-Cbuild-dir={tmp_path / 'build'}", str(ROOT)],
        env=clean_env())
    wheels = list((tmp_path / "wheels").glob("pdf_backend-*.whl"))
    assert len(wheels) == 1, wheels
    names = subprocess.run([str(builder), "-m", "zipfile", "-l", str(wheels[0])],
                           capture_output=True, text=True).stdout
    for member in ("pdf_backend/libpagpdf.so", "pdf_backend/protocol.py",
                   "pdf_backend/fitz_backend.py"):
        assert member in names
    assert re.search(r"pdf_backend/pdfium_bridge\.[^ ]+\.so", names)

    user = new_venv(tmp_path / "user-env")
    run([str(user), "-m", "pip", "install", "-q", "--disable-pip-version-check", str(wheels[0])],
        env=clean_env())
    installed = pins(run([str(user), "-m", "pip", "freeze"]).stdout.splitlines())
    for name in ("pymupdf", "fonttools", "pillow"):
        assert name in installed

    away = tmp_path / "elsewhere"
    away.mkdir()
    (away / "smoke.py").write_text(SMOKE)
    sample = CORPUS / "2201.00069.pdf"
    done = run([str(user), "smoke.py", str(sample), str(ROOT)], cwd=away, env=clean_env())
    assert done.stdout.startswith("ok ")


def test_pdfium_backend_names_the_missing_system_library(tmp_path):
    # A broken copy earlier on the loader's path stands in for a missing one.
    so = next(iter(re.findall(r"libqpdf\.so\.\d+", run(
        ["ldd", next((ROOT / ".venv").glob("lib/python*/site-packages/pdf_backend/"
                                            "pdfium_bridge*.so")).as_posix()]).stdout)))
    (tmp_path / so).write_bytes(b"not a library")
    script = textwrap.dedent("""
        import pdf_backend
        try:
            pdf_backend.get_backend("pdfium")
        except ImportError as e:
            print(type(e.__cause__).__name__)
            print(e)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tmp_path, env=clean_env(LD_LIBRARY_PATH=str(tmp_path)))
    assert done.returncode == 0, done.stderr
    cause, message = done.stdout.strip().splitlines()
    assert cause == "ImportError"
    assert message.startswith("pdf_backend's PDFium backend needs the qpdf library " + so), message
    assert message.endswith("install Debian's package libqpdf" + so.rsplit(".", 1)[1]), message
