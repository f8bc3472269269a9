"""Hashes of every page's text reads, to show a change left them alone.

    .venv/bin/python scripts/text_hashes.py OUT.json   # write the hashes
    .venv/bin/python scripts/text_hashes.py OUT.json --against BEFORE.json

Covers ../shared/corpus and ../shared/corpus-extra: get_text in the five
shapes, the glyph trace, and "dict"/"text"/"words" with a clip, flags and
sort.
"""

import hashlib
import json
import pathlib
import sys

import pdf_backend

ROOT = pathlib.Path(__file__).resolve().parents[1]
FOLDERS = [ROOT.parent / "shared" / "corpus", ROOT.parent / "shared" / "corpus-extra"]


def digest(value) -> str:
    return hashlib.sha256(repr(value).encode("utf-8", "surrogatepass")).hexdigest()[:16]


def reads(page):
    r = page.rect
    clip = (r.x0 + r.width * 0.1, r.y0 + r.height * 0.2, r.x0 + r.width * 0.7, r.y0 + r.height * 0.8)
    out = {}
    for shape in ("text", "words", "blocks", "dict", "rawdict"):
        out[shape] = lambda s=shape: page.get_text(s)
    for shape in ("text", "words", "blocks", "dict"):
        out[f"{shape} clip sort"] = lambda s=shape: page.get_text(s, clip=clip, sort=True)
        out[f"{shape} flags"] = lambda s=shape: page.get_text(s, flags=64)
    out["trace"] = page.get_texttrace
    result = {}
    for name, read in out.items():
        try:
            result[name] = digest(read())
        except Exception as e:  # an error is a result too
            result[name] = f"{type(e).__name__}: {e}"
    return result


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    backend = pdf_backend.get_backend("pdfium")
    hashes = {}
    for folder in FOLDERS:
        for f in sorted(folder.glob("*.pdf")):
            try:
                with backend.open(str(f)) as d:
                    for i in range(len(d)):
                        hashes[f"{f.name}#{i}"] = reads(d[i])
            except Exception as e:
                hashes[f.name] = f"{type(e).__name__}: {e}"
    out.write_text(json.dumps(hashes, indent=0, sort_keys=True))
    print(f"{len(hashes)} pages hashed")
    if "--against" in sys.argv:
        before = json.loads(pathlib.Path(sys.argv[sys.argv.index("--against") + 1]).read_text())
        diffs = [(k, n) for k in sorted(set(before) | set(hashes))
                 for n in sorted(set(before.get(k, {}) or {}) | set(hashes.get(k, {}) or {}))
                 if (before.get(k) or {}).get(n) != (hashes.get(k) or {}).get(n)]
        for k, n in diffs[:40]:
            print("differs:", k, n)
        print(f"{len(diffs)} differences")
        sys.exit(1 if diffs else 0)


if __name__ == "__main__":
    main()
