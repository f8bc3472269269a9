import pathlib

import pytest

SHARED = pathlib.Path(__file__).resolve().parents[3] / "shared"
CORPUS = SHARED / "corpus"
EXTRA = SHARED / "corpus-extra"
# Real files the erase-write-save road used to get wrong (its SOURCES.md).
ROAD = SHARED / "corpus-road"


def corpus_files():
    return sorted(CORPUS.glob("*.pdf"))


@pytest.fixture
def clean_backend_env(monkeypatch):
    monkeypatch.delenv("PDF_BACKEND", raising=False)
