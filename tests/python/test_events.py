"""The event-feed tools of the module: replay and comparison of recorded feeds."""

import inspect
import json

import pytest

import _quarn_radizarari as q


def write_lines(path, lines):
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return str(path)


def test_signatures_and_no_docstrings():
    assert inspect.signature(q.events_replay) == inspect.Signature(
        [inspect.Parameter("path", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    )
    assert str(inspect.signature(q.events_compare)) == "(left, right)"
    assert q.events_replay.__doc__ is None
    assert q.events_compare.__doc__ is None


def test_functions_follow_the_exception_classes():
    names = [n for n in vars(q) if not n.startswith("__")]
    last_exception = names.index("RadizararIqliteError")
    assert names[last_exception + 1 : last_exception + 3] == ["events_replay", "events_compare"]


def test_replay_renders_event_lines(tmp_path, monkeypatch):
    monkeypatch.setenv("NO_COLOR", "")
    monkeypatch.delenv("QUARN_RADIZARARI_TERMINAL_DETAIL", raising=False)
    feed = write_lines(
        tmp_path / "events.jsonl",
        [
            json.dumps({"type": "gepa.run.started", "fields": {"run_id": "r1"}}),
            "",
            json.dumps({"type": "workspace.persisted", "fields": {}}),
            json.dumps({"fields": {"candidate_id": "c"}}),
            json.dumps({"type": "candidate.accepted", "fields": {"candidate_id": "cand_0123456789abcdef"}}),
        ],
    )
    assert q.events_replay(feed) == "GEPA run r1\n  accepted cand_0123456789ab... \n"
    assert q.events_replay(path=feed) == q.events_replay(feed)


def test_replay_of_empty_feed_is_empty(tmp_path):
    assert q.events_replay(write_lines(tmp_path / "e.jsonl", ["", "  "])) == ""


def test_replay_errors(tmp_path):
    with pytest.raises(q.OptimizerIoError) as missing:
        q.events_replay(str(tmp_path / "missing.jsonl"))
    assert str(tmp_path / "missing.jsonl") in str(missing.value)
    with pytest.raises(q.OptimizerJsonError):
        q.events_replay(write_lines(tmp_path / "bad.jsonl", ["{}", "not json"]))


def test_compare(tmp_path):
    left = write_lines(tmp_path / "left.jsonl", ['{"a":1}'])
    same = write_lines(tmp_path / "same.jsonl", ['{"a":1}'])
    other = write_lines(tmp_path / "other.jsonl", ['{"a":2}'])
    assert q.events_compare(left, same) is True
    assert q.events_compare(left=left, right=same) is True
    with pytest.raises(q.EventCompareError) as differs:
        q.events_compare(left, other)
    assert str(differs.value) == (
        "quarn_optimizer_event_compare_failed: event feed compare failed: "
        f"{left} differs from {other}"
    )
    missing = str(tmp_path / "missing.jsonl")
    with pytest.raises(q.OptimizerIoError) as io_error:
        q.events_compare(left, missing)
    assert missing in str(io_error.value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.events_replay(),
        lambda: q.events_replay(b"feed"),
        lambda: q.events_replay(path=None),
        lambda: q.events_replay("a", "b"),
        lambda: q.events_replay(feed="a"),
        lambda: q.events_compare("a"),
        lambda: q.events_compare("a", 1),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_argument_error_names_the_argument(tmp_path):
    with pytest.raises(TypeError, match="right"):
        q.events_compare("a", tmp_path)
