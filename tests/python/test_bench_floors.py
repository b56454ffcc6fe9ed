"""The floors bench/direct_run_bench.py sets a run's time against: a sliced
copy must write every row of every table exactly once, however the rows are
cut into commits, or the step floor measures less (or more) than the run
stores."""

import json
import pathlib
import sqlite3
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from direct_run_bench import batch_steps, sliced_copy, step_factor, storage_floor  # noqa: E402


def make_database(path):
    database = sqlite3.connect(path)
    database.executescript("""
        CREATE TABLE events (run_id TEXT, event_id TEXT, body TEXT, PRIMARY KEY (run_id, event_id));
        CREATE INDEX idx_events_body ON events (run_id, body);
        CREATE TABLE keyed (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;
        CREATE TABLE empty (a INTEGER);
        CREATE TABLE optimizer_jobs (job_id TEXT PRIMARY KEY, kind TEXT);
    """)
    # Rowids with gaps, as rows deleted or written again leave them.
    database.executemany("INSERT INTO events (rowid, run_id, event_id, body) VALUES (?, 'r', ?, ?)",
                         [(rowid, f"e{rowid:05x}", "x" * (rowid % 97)) for rowid in
                          list(range(1, 40)) + list(range(100, 160, 3)) + [1000]])
    database.executemany("INSERT INTO keyed VALUES (?, ?)", [(f"k{i}", str(i)) for i in range(25)])
    database.executemany("INSERT INTO optimizer_jobs VALUES (?, ?)",
                         [(f"job{i}", "rollout" if i % 2 else "subagent") for i in range(6)])
    database.commit()
    database.close()


def rows_of(path):
    database = sqlite3.connect(path)
    try:
        return {table: sorted(database.execute(f'SELECT * FROM "{table}"').fetchall())
                for table in ("events", "keyed", "empty", "optimizer_jobs")}
    finally:
        database.close()


@pytest.mark.parametrize("commits", [1, 3, 7, 200])
def test_a_sliced_copy_writes_every_row_once(tmp_path, commits):
    source = tmp_path / "source.sqlite"
    make_database(source)
    target = tmp_path / f"copy-{commits}.sqlite"
    assert sliced_copy(source, target, commits) >= 0
    assert rows_of(target) == rows_of(source)


def test_the_step_factor_commits_once_per_rollout_batch(tmp_path):
    workspace = tmp_path / "run" / "workspace.sqlite"
    workspace.parent.mkdir()
    make_database(workspace)
    make_database(tmp_path / "run" / "request_cache.sqlite")
    manifest = tmp_path / "manifest.json"
    manifest.write_text(json.dumps({"workspace_db_path": str(workspace)}))
    assert batch_steps(manifest) == 3
    assert step_factor(manifest, tmp_path) > 0
    # The copies are removed once timed.
    assert not list(tmp_path.glob("*-step-*"))


def test_the_floor_checks_foreign_keys_with_parents_written_first(tmp_path):
    # The child table is made before the table it references, as in the
    # workspace: written in the order the tables were made, its rows would
    # fail their check.
    workspace = tmp_path / "run" / "workspace.sqlite"
    workspace.parent.mkdir()
    database = sqlite3.connect(workspace)
    database.executescript("""
        CREATE TABLE runs (run_id TEXT PRIMARY KEY);
        CREATE TABLE rewards (run_id TEXT, frame_id TEXT, reward REAL,
                              PRIMARY KEY (run_id, frame_id),
                              FOREIGN KEY (run_id, frame_id) REFERENCES frames (run_id, frame_id));
        CREATE TABLE frames (run_id TEXT REFERENCES runs (run_id), frame_id TEXT,
                             PRIMARY KEY (run_id, frame_id));
        INSERT INTO runs VALUES ('r');
        INSERT INTO frames VALUES ('r', 'f1'), ('r', 'f2');
        INSERT INTO rewards VALUES ('r', 'f1', 0.5), ('r', 'f2', 1.0);
    """)
    database.commit()
    database.close()
    manifest = tmp_path / "manifest.json"
    manifest.write_text(json.dumps({"workspace_db_path": str(workspace)}))
    floors = tmp_path / "floors"
    floors.mkdir()
    for foreign_keys in (True, False):
        assert storage_floor(manifest, floors, f"floor-{foreign_keys}.sqlite", foreign_keys) >= 0
        copy = sqlite3.connect(floors / f"0-floor-{foreign_keys}.sqlite")
        try:
            assert copy.execute("SELECT COUNT(*) FROM rewards").fetchone()[0] == 2
            assert copy.execute("PRAGMA foreign_key_check").fetchall() == []
        finally:
            copy.close()
