import pathlib

import pytest

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"


def corpus_files():
    return sorted(CORPUS.glob("*.pdf"))


@pytest.fixture
def clean_backend_env(monkeypatch):
    monkeypatch.delenv("PDF_BACKEND", raising=False)
