"""The run storage functions of the module: inspection, compaction, deletion and health."""

import inspect

import pytest

import _quarn_radizarari as q

SIGNATURES = {
    "gepa_delete_run_storage": "(run_dir, dry_run=True)",
    "gepa_compact_run_storage": "(run_dir, run_id=None, profile='compact', dry_run=True)",
    "gepa_inspect_run_storage": "(run_dir, run_id=None, terminal=None)",
    "gepa_inspect_run_storage_summary": "(run_dir, run_id=None, terminal=None)",
    "gepa_workspace_storage_health": (
        "(roots, run_warn_bytes=None, root_warn_bytes=None, "
        "stale_partial_warn_bytes=None, partial_stale_after_seconds=None)"
    ),
}


def make_run(tmp_path, name="run_a"):
    run_dir = tmp_path / "out" / name
    (run_dir / "rollout_traces").mkdir(parents=True)
    (run_dir / "rollout_traces" / "t.json").write_bytes(b"x" * 40)
    (run_dir / "request_cache.sqlite").write_bytes(b"c" * 60)
    return run_dir


def sorted_all_the_way(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(sorted_all_the_way(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_all_the_way(v) for v in value)
    return True


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures_and_no_docstrings(name):
    function = getattr(q, name)
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__doc__ is None


def test_delete_dry_run_by_default_then_applied(tmp_path):
    run_dir = make_run(tmp_path)
    report = q.gepa_delete_run_storage(str(run_dir))
    assert report == {
        "bytes": 100,
        "deleted": False,
        "dry_run": True,
        "exists": True,
        "run_dir": str(run_dir),
        "schema": "quarn.optimizer.storage_delete.v1",
    }
    assert run_dir.exists()
    assert q.gepa_delete_run_storage(run_dir=str(run_dir), dry_run=False)["deleted"] is True
    assert not run_dir.exists()


def test_delete_refuses_a_directory_without_a_run_and_reports_a_missing_one(tmp_path):
    # A directory holding nothing a run writes is not taken for a run, in
    # either mode; a path with nothing at it is reported as not deleted.
    stranger = tmp_path / "photos"
    stranger.mkdir()
    (stranger / "holiday.jpg").write_bytes(b"p" * 10)
    for dry_run in (True, False):
        with pytest.raises(q.ConfigError, match="holds no run"):
            q.gepa_delete_run_storage(str(stranger), dry_run=dry_run)
    assert (stranger / "holiday.jpg").exists()
    missing = tmp_path / "gone"
    report = q.gepa_delete_run_storage(str(missing), dry_run=False)
    assert report["deleted"] is False
    assert report["exists"] is False
    assert report["bytes"] == 0
    run_dir = make_run(tmp_path)
    applied = q.gepa_delete_run_storage(str(run_dir), dry_run=False)
    assert (applied["deleted"], applied["exists"]) == (True, True)


def tree_of(directory):
    return sorted((str(path.relative_to(directory)), path.stat().st_size if path.is_file() else 0)
                  for path in directory.rglob("*"))


def test_delete_refuses_the_output_directory_and_a_runs_root_and_takes_one_run(tmp_path):
    # The output directory is the parent of its runs' directories: deleting
    # it would delete every run in it, and its registry makes no run of it.
    output_dir = tmp_path / "out"
    run_a, run_b = make_run(tmp_path, "run_a"), make_run(tmp_path, "run_b")
    (output_dir / "run_registry.jsonl").write_text('{"run_id":"run_a"}\n')
    before = tree_of(output_dir)
    for dry_run in (True, False):
        with pytest.raises(q.ConfigError) as refused:
            q.gepa_delete_run_storage(str(output_dir), dry_run=dry_run)
        assert str(refused.value) == (
            "quarn_optimizer_config_error: configuration error: "
            f"{output_dir} is a runs root, not one run's directory: it "
            "holds the run directory run_a, the run directory run_b, run_registry.jsonl; "
            "deletion takes one run's directory; nothing was deleted")
    assert tree_of(output_dir) == before
    assert q.gepa_delete_run_storage(str(run_a), dry_run=False)["deleted"] is True
    assert q.gepa_delete_run_storage(str(run_b), dry_run=False)["deleted"] is True
    # A runs root whose runs are all gone still holds only their registry.
    for dry_run in (True, False):
        with pytest.raises(q.ConfigError, match="it holds run_registry.jsonl; deletion takes"):
            q.gepa_delete_run_storage(str(output_dir), dry_run=dry_run)
    assert (output_dir / "run_registry.jsonl").exists()


def test_compaction_parses_its_profile_first(tmp_path):
    run_dir = make_run(tmp_path)
    with pytest.raises(q.ConfigError):
        q.gepa_compact_run_storage(str(run_dir), profile="Compact")
    with pytest.raises(TypeError, match="profile"):
        q.gepa_compact_run_storage(str(run_dir), profile=None)
    report = q.gepa_compact_run_storage(str(run_dir), "run_a", "minimal")
    assert report["schema"] == "quarn.optimizer.storage_compaction.v1"
    assert report["dry_run"] is True
    assert report["estimated_reclaim_bytes"] == 100
    assert (run_dir / "request_cache.sqlite").exists()
    assert sorted_all_the_way(report)


def test_inspection_takes_the_callers_verdict(tmp_path):
    run_dir = make_run(tmp_path)
    with pytest.raises(TypeError, match="terminal"):
        q.gepa_inspect_run_storage(str(run_dir), terminal=1)
    full = q.gepa_inspect_run_storage(str(run_dir), terminal=True)
    assert full["schema_version"] == "quarn.optimizer.run_storage_report.v1"
    assert full["terminal_source"] == "caller"
    assert full["recommendation"]["profile"] == "minimal"
    assert sorted_all_the_way(full)
    summary = q.gepa_inspect_run_storage_summary(str(run_dir))
    assert summary["schema_version"] == "quarn.optimizer.run_storage_summary.v1"
    assert summary["terminal"] is False
    assert summary["terminal_source"] == "none"
    with pytest.raises(TypeError, match="run_dir"):
        q.gepa_inspect_run_storage_summary(run_dir)


def test_health_defaults_and_refusals(tmp_path):
    make_run(tmp_path)
    report = q.gepa_workspace_storage_health([str(tmp_path / "out")])
    assert report["thresholds"] == {
        "partial_stale_after_seconds": 7200,
        "root_warn_bytes": 21474836480,
        "run_warn_bytes": 5368709120,
        "stale_partial_warn_bytes": 2147483648,
    }
    assert report["summary"]["run_count"] == 1
    assert report["schema"] == "quarn.optimizer.storage_health.v1"
    assert sorted_all_the_way(report)
    with pytest.raises(TypeError, match="roots"):
        q.gepa_workspace_storage_health(str(tmp_path))
    with pytest.raises(OverflowError):
        q.gepa_workspace_storage_health([], run_warn_bytes=-1)
    with pytest.raises(OverflowError):
        q.gepa_workspace_storage_health([], partial_stale_after_seconds=2**63)
    with pytest.raises(TypeError, match="root_warn_bytes"):
        q.gepa_workspace_storage_health([], root_warn_bytes=1.5)
    alerts = q.gepa_workspace_storage_health([str(tmp_path / "absent")], root_warn_bytes=0)
    assert [a["kind"] for a in alerts["alerts"]] == ["root_storage_high"]
