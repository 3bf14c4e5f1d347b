"""The many-files recipes of pytavo.recipes: a process pool, and Dask.

The Dask tests start a real local cluster of two worker processes. They need
``dask[distributed]``, which the test extra installs, and fail without it
(TAVO_DASK_TESTS=1 or not): a missing Dask is a broken test environment, not
a reason to leave the recipe untested.
"""

import os
from pathlib import Path

import pytest

import pytavo
from pytavo.recipes import convert_paths, convert_paths_on, output_path

# Enough variety that a mix-up between files, or a lost argument, shows.
FILES = {
    "ints.csv": b"id,n\n" + b"".join(b"%d,%d\n" % (i, i * i) for i in range(40)),
    "mixed.CSV": b'flag,name,x\ntrue,"a, b",1.5\nFALSE,"two\nlines",2\n,"say ""hi""",\n',
    "misfit.csv": b"a,b\n" + b"1,2\n" * 5 + b"x,3.5\n",
    "header_only.csv": b"only,a,header\n",
    "no_extension": "city,temp\nZürich,-3\nKraków,12\n".encode(),
}
CHUNK_SIZE = 4
SAMPLE_ROWS = 5


@pytest.fixture
def folder(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    for name, data in FILES.items():
        (src / name).write_bytes(data)
    return src


def assert_converted(results, sources, out_dir):
    assert [target for target, _ in results] == [output_path(s, out_dir) for s in sources]
    for source, (target, summary) in zip(sources, results, strict=True):
        data = Path(source).read_bytes()
        expected = pytavo.csv_to_tavo(data, CHUNK_SIZE, SAMPLE_ROWS)
        assert Path(target).read_bytes() == expected, source
        assert (summary.bytes_read, summary.bytes_written) == (len(data), len(expected))


@pytest.mark.parametrize(
    ("source", "out_dir", "expected"),
    [
        ("d/a.csv", None, "d/a.tavo"),
        ("d/a.CSV", None, "d/a.tavo"),
        ("a.csv", None, "a.tavo"),
        ("d/a.txt", None, "d/a.txt.tavo"),
        ("d/a", "out", "out/a.tavo"),
        (Path("d/a.csv"), Path("o/p"), "o/p/a.tavo"),
    ],
)
def test_output_path(source, out_dir, expected):
    assert output_path(source, out_dir) == expected


@pytest.mark.parametrize("out_dir", ["made/here", None])
def test_process_pool_converts_every_file(folder, tmp_path, out_dir):
    if out_dir is not None:
        out_dir = tmp_path / out_dir  # missing: the recipe creates it
    sources = sorted(str(p) for p in folder.iterdir())
    results = convert_paths(sources, out_dir, workers=2, chunk_size=CHUNK_SIZE, sample_rows=SAMPLE_ROWS)
    assert_converted(results, sources, out_dir)
    assert dict(results)[output_path(folder / "ints.csv", out_dir)].rows == 40


def test_process_pool_raises_the_failure_and_leaves_no_partial_file(folder, tmp_path):
    bad = folder / "bad.csv"
    bad.write_bytes(b"a,b\n1,\xff\n")
    with pytest.raises(ValueError) as expected:
        pytavo.csv_to_tavo(bad.read_bytes())
    out = tmp_path / "out"
    with pytest.raises(ValueError) as raised:
        convert_paths([folder / "ints.csv", bad], out, workers=2)
    assert str(expected.value) in str(raised.value)
    assert not os.path.exists(output_path(bad, out))
    assert [p.name for p in out.iterdir() if p.name != "ints.tavo"] == []


def test_two_inputs_for_one_output_are_refused_before_any_work(tmp_path):
    for d in ("x", "y"):
        (tmp_path / d).mkdir()
        (tmp_path / d / "t.csv").write_bytes(b"a\n1\n")
    with pytest.raises(ValueError, match="would both be converted to"):
        convert_paths([tmp_path / "x" / "t.csv", tmp_path / "y" / "t.csv"], tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_no_paths_starts_nothing():
    assert convert_paths([]) == []
    assert convert_paths_on(None, []) == []


@pytest.fixture(scope="module")
def dask_client():
    try:
        from dask import distributed
    except ImportError as e:
        pytest.fail(f"the Dask recipe's tests need dask[distributed] (pip install '.[test]' installs it): {e}")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.mark.interop
def test_dask_converts_every_file_on_worker_processes(dask_client, folder, tmp_path):
    from dask.distributed import get_task_stream

    sources = sorted(str(p) for p in folder.iterdir())
    out_dir = tmp_path / "dask-out"
    with get_task_stream(dask_client) as stream:
        results = convert_paths_on(dask_client, sources, out_dir, chunk_size=CHUNK_SIZE, sample_rows=SAMPLE_ROWS)
    assert_converted(results, sources, out_dir)
    # One task per file, each run by a worker process of the cluster.
    workers = set(dask_client.scheduler_info()["workers"])
    assert len(workers) == 2
    assert len(stream.data) == len(sources)
    assert {task["worker"] for task in stream.data} <= workers


@pytest.mark.interop
def test_dask_raises_the_failure(dask_client, folder, tmp_path):
    bad = folder / "bad.csv"
    bad.write_bytes(b"a\n\xfe\n")
    with pytest.raises(ValueError, match="CSV parse error"):
        convert_paths_on(dask_client, [bad], tmp_path / "out")
    assert not os.path.exists(output_path(bad, tmp_path / "out"))
