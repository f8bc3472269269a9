"""Side-by-side timing: one job run by our code and by PyMuPDF in the same
process, reported as a ratio (ours / PyMuPDF; below 1.0 means we are faster).

Benchmarks never fail a build; they print figures.
"""

from __future__ import annotations

import gc
import pathlib
import statistics
import sys
import time
from typing import Callable

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpus"


def corpus_files() -> list[pathlib.Path]:
    return sorted(CORPUS.glob("*.pdf"))


def best_time(job: Callable[[], object], repeat: int = 5, warmup: int = 1) -> float:
    """The fastest of `repeat` runs, in seconds (the least disturbed run)."""
    for _ in range(warmup):
        job()
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return min(times)


def compare(name: str, ours: Callable[[], object], theirs: Callable[[], object],
            repeat: int = 5) -> float:
    """Times both jobs alternately and prints one line; returns the ratio."""
    t_ours = []
    t_theirs = []
    for _ in range(repeat):
        t_theirs.append(best_time(theirs, repeat=1))
        t_ours.append(best_time(ours, repeat=1))
    a, b = min(t_ours), min(t_theirs)
    ratio = a / b if b > 0 else float("inf")
    print(f"{name:<40} ours {a * 1e3:9.2f} ms   PyMuPDF {b * 1e3:9.2f} ms   "
          f"ratio {ratio:5.2f}   (median ours {statistics.median(t_ours) * 1e3:.2f} ms)")
    sys.stdout.flush()
    return ratio
