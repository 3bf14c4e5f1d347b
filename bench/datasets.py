"""Deterministic CSV datasets for the conversion benchmark.

Every dataset is built from fixed-size blocks of rows; block ``i`` of a dataset
draws from its own generator seeded with ``(seed, dataset id, i)``, so a file is
reproducible from its parameters and a smaller file is a prefix (at a row
boundary) of a larger one. Rows are assembled with vectorised draws and large
string joins; files are cached under ``bench/data/`` keyed by name, size, seed
and generator version, with a small JSON sidecar that records the row count and
the byte offsets where whole rows end (used to cut slices that never split a
quoted field).

Run as a script to (re)build the files:

    python bench/datasets.py --size-mb 100 [--datasets numeric mixed ...]
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

# Bump whenever a generator changes its output, so cached files are rebuilt.
GENERATOR_VERSION = 1

DATA_DIR = Path(__file__).resolve().parent / "data"

# Rows made before the first misfit cell: matches the default `sample_rows`, so
# the sample alone fixes clean types and every later row may break them.
MISFIT_CLEAN_ROWS = 1000


@dataclass(frozen=True)
class Dataset:
    name: str
    ident: int
    description: str
    header: list[str]
    rows_per_block: int
    make_block: Callable[[np.random.Generator, int, int], list[str]]
    # Quoted fields in this dataset may hold line breaks (pyarrow must be told).
    newlines_in_values: bool


def _csv_quote(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def _csv_field(text: str) -> str:
    if any(c in text for c in ',"\r\n'):
        return _csv_quote(text)
    return text


def _pick(vocab: np.ndarray, rng: np.random.Generator, n: int) -> list[str]:
    return vocab[rng.integers(0, len(vocab), n)].tolist()


def _blank(cells: list[str], rng: np.random.Generator, rate: float) -> list[str]:
    """Empties a random share of the cells in place."""
    for i in np.flatnonzero(rng.random(len(cells)) < rate).tolist():
        cells[i] = ""
    return cells


def _ints(rng: np.random.Generator, lo: int, hi: int, n: int) -> list[str]:
    return list(map(str, rng.integers(lo, hi, n, endpoint=True).tolist()))


def _fixed(values: np.ndarray, digits: int) -> list[str]:
    fmt = "%." + str(digits) + "f"
    return [fmt % v for v in values.tolist()]


def _vocab(items) -> np.ndarray:
    arr = np.empty(len(items), dtype=object)
    arr[:] = list(items)
    return arr


# ---------------------------------------------------------------- word lists

_WORDS_ASCII = (
    "alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega river "
    "stone cloud market harbour signal vector matrix engine column record "
    "value number ledger invoice order client supplier product quantity price "
    "total balance north south east west green blue amber silver copper iron "
    "quick slow bright dark early late open closed first last"
).split()

_WORDS_UTF8 = (
    "café naïve façade über straße größe déjà résumé crème brûlée smörgåsbord "
    "añejo jalapeño mañana Zürich København Kraków Łódź Ελλάδα λόγος αλφάβητο "
    "Москва привет данные 東京 日本語 データ 列 表 数据 서울 데이터 हिन्दी "
    "नमस्ते العربية مرحبا שלום 🙂 🚀 ✓ €100 ±5 °C"
).split()

_CITIES = [
    "Paris", "Berlin", "Madrid", "Lisbon", "Oslo", "Vienna", "Prague", "Rome",
    "Athens", "Dublin", "Warsaw", "Zürich", "São Paulo", "Kraków",
    "Paris, FR", "Portland, OR", "Springfield, IL", "Cambridge, MA",
    "Washington, D.C.", "Vancouver, BC",
]

_NOTES = [
    "ok", "checked", "pending review", "see ticket", "n/a", "urgent",
    'He said "hi"', 'the "best" option', '5" screen, 3" depth',
    "line one\nline two", "first, second\nthird", 'multi\r\nline "quoted"',
    "comma, inside", "trailing space ", " leading space",
]


def _words(rng: np.random.Generator, pool: list[str], n: int) -> str:
    return " ".join(rng.choice(pool, n).tolist())


# ---------------------------------------------------------------- numeric

def _numeric_block(rng: np.random.Generator, block: int, n: int) -> list[str]:
    i32 = _ints(rng, -(2**31), 2**31 - 1, n)
    small = _ints(rng, 0, 9999, n)
    i64 = _ints(rng, -(2**63), 2**63 - 1, n)
    price = _fixed(rng.integers(-10**8, 10**8, n) / 100.0, 2)
    measure = _fixed(rng.normal(0.0, 1000.0, n), 6)
    shortest = list(map(repr, rng.random(n).tolist()))
    sci = [f"{v:.6e}" for v in (rng.standard_normal(n) * 10.0 ** rng.integers(-30, 30, n)).tolist()]
    sci_upper = [f"{v:.3E}" for v in (rng.random(n) * 10.0 ** rng.integers(-300, 300, n)).tolist()]
    return list(map(",".join, zip(i32, small, i64, price, measure, shortest, sci, sci_upper, strict=True)))


NUMERIC = Dataset(
    name="numeric",
    ident=1,
    description="8 columns: int32 x2, int64, decimals fixed-point x2, shortest round-trip, exponent x2",
    header=["i32", "small", "i64", "price", "measure", "unit", "sci", "sci_upper"],
    rows_per_block=10000,
    make_block=_numeric_block,
    newlines_in_values=False,
)


# ---------------------------------------------------------------- mixed

_BOOL_TEXT = _vocab(["true", "false", "true", "false", "True", "False", "TRUE", "FALSE"])
_CODES = _vocab([f"{a}{b}-{n:03d}" for a in "ABCDEFGH" for b in "XYZ" for n in range(0, 1000, 7)])
_CITY_FIELDS = _vocab([_csv_field(c) for c in _CITIES])
_NOTE_FIELDS = _vocab([_csv_field(c) for c in _NOTES])


@functools.cache
def _timestamps(count: int) -> np.ndarray:
    rng = np.random.default_rng(5)
    days = rng.integers(0, 3650, count).tolist()
    secs = rng.integers(0, 86400, count).tolist()
    return _vocab([
        f"20{15 + d // 365:02d}-{1 + (d % 365) // 31:02d}-{1 + d % 28:02d}T"
        f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}"
        for d, s in zip(days, secs, strict=True)
    ])




def _mixed_block(rng: np.random.Generator, block: int, n: int) -> list[str]:
    start = block * n
    ident = list(map(str, range(start, start + n)))
    active = _pick(_BOOL_TEXT, rng, n)
    qty = _blank(_ints(rng, 0, 500, n), rng, 0.05)
    price = _fixed(rng.integers(1, 10**7, n) / 100.0, 2)
    score = [f"{v:.6g}" for v in (rng.standard_normal(n) * 10.0 ** rng.integers(-7, 7, n)).tolist()]
    code = _pick(_CODES, rng, n)
    city = _pick(_CITY_FIELDS, rng, n)
    note = _blank(_pick(_NOTE_FIELDS, rng, n), rng, 0.10)
    ts = _pick(_timestamps(65536), rng, n)
    big = _ints(rng, -(10**15), 10**15, n)
    ratio = _blank(list(map(repr, np.round(rng.random(n), 4).tolist())), rng, 0.05)
    flag = _blank(_pick(_BOOL_TEXT, rng, n), rng, 0.20)
    cols = (ident, active, qty, price, score, code, city, note, ts, big, ratio, flag)
    return list(map(",".join, zip(*cols, strict=True)))


MIXED = Dataset(
    name="mixed",
    ident=2,
    description="12 columns: bools, ints, int64, decimals, short strings, quoted fields "
    "with commas, doubled quotes and line breaks, empty cells",
    header=["id", "active", "qty", "price", "score", "code", "city", "note", "ts", "big", "ratio", "flag"],
    rows_per_block=5000,
    make_block=_mixed_block,
    newlines_in_values=True,
)


# ---------------------------------------------------------------- text-heavy

@functools.cache
def _text_vocab(seed: int, count: int, lo: int, hi: int, newline_rate: float) -> np.ndarray:
    """Pre-quoted text pieces: mixed-script words, commas, quotes, some line breaks."""
    rng = np.random.default_rng([seed, 777])
    pool = _vocab(_WORDS_ASCII * 3 + _WORDS_UTF8)
    out = []
    for _ in range(count):
        words = pool[rng.integers(0, len(pool), int(rng.integers(lo, hi)))].tolist()
        for k in range(0, len(words), 7):
            words[k] += ","
        if rng.random() < 0.3:
            words[len(words) // 2] = '"' + words[len(words) // 2] + '"'
        if rng.random() < newline_rate:
            words[len(words) // 3] += "\n"
        out.append(" ".join(words).replace('"', '""'))
    return _vocab(out)


def _text_a() -> np.ndarray:
    return _text_vocab(1, 4000, 20, 90, 0.15)


def _text_b() -> np.ndarray:
    return _text_vocab(2, 4000, 10, 60, 0.0)


@functools.cache
def _titles() -> np.ndarray:
    return _vocab([_csv_field(_words(np.random.default_rng([3, i]), _WORDS_ASCII + _WORDS_UTF8, 3 + i % 8))
                   for i in range(2000)])
_AUTHORS = _vocab(["Ana Núñez", "Jörg Weiß", "Li Wei", "María José", "Søren Ørsted",
                   "O'Brien, Pat", "Zoë Saldaña", "Иван Петров", "山田 太郎", "Renée Lévesque"])
_AUTHOR_FIELDS = _vocab([_csv_field(a) for a in _AUTHORS])
_LANGS = _vocab(["en", "de", "fr", "es", "ja", "ru", "el", "zh", "ko", "ar"])


def _text_block(rng: np.random.Generator, block: int, n: int) -> list[str]:
    start = block * n
    ident = list(map(str, range(start, start + n)))
    lang = _pick(_LANGS, rng, n)
    title = _pick(_titles(), rng, n)
    a = _pick(_text_a(), rng, n)
    b = _pick(_text_b(), rng, n)
    body = ['"' + x + " " + y + '"' for x, y in zip(a, b, strict=True)]
    author = _pick(_AUTHOR_FIELDS, rng, n)
    summary = ['"' + x + '"' for x in _pick(_text_b(), rng, n)]
    return list(map(",".join, zip(ident, lang, title, body, author, summary, strict=True)))


TEXT = Dataset(
    name="text",
    ident=3,
    description="6 columns: id, language, title, long quoted UTF-8 body (commas, doubled "
    "quotes, some line breaks), author, quoted summary",
    header=["id", "lang", "title", "body", "author", "summary"],
    rows_per_block=1000,
    make_block=_text_block,
    newlines_in_values=True,
)


# ---------------------------------------------------------------- wide

WIDE_INT, WIDE_DEC, WIDE_BOOL, WIDE_STR = 80, 80, 40, 40
@functools.cache
def _wide_dec_vocab() -> np.ndarray:
    return _vocab([f"{v:.3f}" for v in np.random.default_rng(11).normal(0, 500, 65536).tolist()])


_WIDE_STR_VOCAB = _vocab([f"{w}{i % 97}" for i, w in enumerate(_WORDS_ASCII * 40)])
_WIDE_BOOL_VOCAB = _vocab(["true", "false"])


def _wide_block(rng: np.random.Generator, block: int, n: int) -> list[str]:
    cols: list[list[str]] = []
    for _ in range(WIDE_INT):
        cols.append(_ints(rng, -50000, 50000, n))
    for _ in range(WIDE_DEC):
        cols.append(_pick(_wide_dec_vocab(), rng, n))
    for _ in range(WIDE_BOOL):
        cols.append(_pick(_WIDE_BOOL_VOCAB, rng, n))
    for _ in range(WIDE_STR):
        cols.append(_pick(_WIDE_STR_VOCAB, rng, n))
    return list(map(",".join, zip(*cols, strict=True)))


WIDE = Dataset(
    name="wide",
    ident=4,
    description=f"{WIDE_INT + WIDE_DEC + WIDE_BOOL + WIDE_STR} columns: {WIDE_INT} int, "
    f"{WIDE_DEC} decimal, {WIDE_BOOL} bool, {WIDE_STR} short string",
    header=[f"i{k}" for k in range(WIDE_INT)] + [f"d{k}" for k in range(WIDE_DEC)]
    + [f"b{k}" for k in range(WIDE_BOOL)] + [f"s{k}" for k in range(WIDE_STR)],
    rows_per_block=500,
    make_block=_wide_block,
    newlines_in_values=False,
)


# ---------------------------------------------------------------- misfit

_MISFIT_BOOL = _vocab(["yes", "no", "1", "0", "N/A", "", "t"])
_MISFIT_INT = _vocab(["3000000000", "-2147483649", "1.5", "N/A", "", " 7", "1e3", "0x10", "12a"])
_MISFIT_LONG = _vocab(["9223372036854775808", "2.5", "N/A", "", "-", "+-1", '"1,000"'])
_MISFIT_DOUBLE = _vocab(["N/A", "", "1e", ".", "1.5.2", "--1", "nan(1)", '"1,5"', " 2.0"])


def _misfit(cells: list[str], bad: np.ndarray, rng: np.random.Generator, rate: float,
            first_bad: int) -> list[str]:
    """Replaces a share of the cells at or after row `first_bad` with misfit texts."""
    hit = rng.random(len(cells)) < rate
    hit[:first_bad] = False
    idx = np.flatnonzero(hit)
    repl = bad[rng.integers(0, len(bad), len(idx))].tolist()
    for i, r in zip(idx.tolist(), repl, strict=True):
        cells[i] = r
    return cells


def _misfit_block(rng: np.random.Generator, block: int, n: int) -> list[str]:
    first_bad = max(0, MISFIT_CLEAN_ROWS - block * n)
    rate = 0.3
    start = block * n
    ident = list(map(str, range(start, start + n)))
    flag = _misfit(_pick(_WIDE_BOOL_VOCAB, rng, n), _MISFIT_BOOL, rng, rate, first_bad)
    count = _misfit(_ints(rng, -100000, 100000, n), _MISFIT_INT, rng, rate, first_bad)
    total = _misfit(_ints(rng, -(10**17), 10**17, n), _MISFIT_LONG, rng, rate, first_bad)
    amount = _misfit(_fixed(rng.normal(0, 1000, n), 3), _MISFIT_DOUBLE, rng, rate, first_bad)
    ratio = _misfit(list(map(repr, rng.random(n).tolist())), _MISFIT_DOUBLE, rng, rate, first_bad)
    label = _pick(_CODES, rng, n)
    return list(map(",".join, zip(ident, flag, count, total, amount, ratio, label, strict=True)))


MISFIT = Dataset(
    name="misfit",
    ident=5,
    description=f"7 columns typed bool/int/long/double/double/string by the first "
    f"{MISFIT_CLEAN_ROWS} rows; after them 30% of the typed cells do not fit",
    header=["id", "flag", "count", "total", "amount", "ratio", "label"],
    rows_per_block=5000,
    make_block=_misfit_block,
    newlines_in_values=False,
)


DATASETS: dict[str, Dataset] = {d.name: d for d in (NUMERIC, MIXED, TEXT, WIDE, MISFIT)}


# ---------------------------------------------------------------- files

def dataset_path(name: str, size_mb: float, seed: int) -> Path:
    size_tag = f"{size_mb:g}".replace(".", "p")
    return DATA_DIR / f"{name}-{size_tag}mb-s{seed}-v{GENERATOR_VERSION}.csv"


def _meta_path(path: Path) -> Path:
    return path.with_suffix(".json")


def generate(name: str, size_mb: float, seed: int = 42) -> tuple[Path, dict]:
    """Returns the path of the cached dataset file and its metadata, building it if needed."""
    ds = DATASETS[name]
    path = dataset_path(name, size_mb, seed)
    meta_path = _meta_path(path)
    if path.exists() and meta_path.exists():
        meta = json.loads(meta_path.read_text())
        if meta.get("bytes") == path.stat().st_size:
            return path, meta

    target = int(size_mb * 1_000_000)
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    header = (",".join(_csv_field(h) for h in ds.header) + "\n").encode()
    written = len(header)
    rows = 0
    boundaries: list[int] = []  # byte offsets just past the last row of each block
    t0 = time.perf_counter()
    with open(tmp, "wb") as f:
        f.write(header)
        block = 0
        while written < target:
            rng = np.random.default_rng([seed, ds.ident, block])
            lines = ds.make_block(rng, block, ds.rows_per_block)
            data = ("\n".join(lines) + "\n").encode()
            if written + len(data) > target:
                # Cut the last block at the first row that reaches the target.
                lens = np.cumsum([len(s.encode()) + 1 for s in lines])
                keep = int(np.searchsorted(lens, target - written)) + 1
                lines = lines[:keep]
                data = ("\n".join(lines) + "\n").encode()
            f.write(data)
            written += len(data)
            rows += len(lines)
            boundaries.append(written)
            block += 1
    os.replace(tmp, path)
    meta = {
        "name": name,
        "size_mb": size_mb,
        "seed": seed,
        "generator_version": GENERATOR_VERSION,
        "bytes": written,
        "rows": rows,
        "columns": len(ds.header),
        "newlines_in_values": ds.newlines_in_values,
        "block_ends": boundaries,
        "description": ds.description,
        "generate_seconds": round(time.perf_counter() - t0, 2),
    }
    meta_path.write_text(json.dumps(meta))
    return path, meta


def slice_end(meta: dict, max_bytes: int) -> int:
    """Largest block boundary not beyond `max_bytes` (at least the first block)."""
    ends = meta["block_ends"]
    best = ends[0] if ends else meta["bytes"]
    for e in ends:
        if e <= max_bytes:
            best = e
        else:
            break
    return best


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size-mb", type=float, default=100.0)
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--datasets", nargs="+", default=list(DATASETS), choices=list(DATASETS))
    args = p.parse_args(argv)
    for name in args.datasets:
        t0 = time.perf_counter()
        path, meta = generate(name, args.size_mb, args.seed)
        print(f"{name:8s} {meta['bytes'] / 1e6:8.1f} MB {meta['rows']:>9d} rows "
              f"{time.perf_counter() - t0:6.2f} s  {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
