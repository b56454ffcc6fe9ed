"""The surface of GepaRun and GepaRunResult, without running an optimization."""

import os
import pathlib
import threading

import pytest

import _quarn_radizarari as q

RESULT_PROPERTIES = [
    "best_candidate", "manifest_path", "event_feed_path", "normalized_event_feed_path",
    "cache_profile_path", "candidate_registry_path", "frontier_path", "score_chart_path",
    "storage_report_path", "run_registry_path", "workspace_db_path", "artifact_refs",
    "cost_usd", "usage", "state_history",
]


@pytest.mark.parametrize("cls", [q.GepaRun, q.GepaRunResult])
def test_classes_cannot_be_built_or_subclassed_from_python(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert cls.__module__ == "quarn_radizarari_py"
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)


def test_result_properties_in_order_and_read_only():
    names = [name for name, value in vars(q.GepaRunResult).items()
             if type(value).__name__ == "getset_descriptor"]
    assert names == RESULT_PROPERTIES
    assert q.GepaRunResult.to_dict.__text_signature__ == "($self)"


def test_from_toml_records_the_path_as_given_and_reads_nothing(tmp_path):
    run = q.GepaRun.from_toml("relative/../missing.toml")
    assert run.config_path == "relative/../missing.toml"
    assert q.GepaRun.from_toml.__text_signature__ == "(path)"
    assert q.GepaRun.execute.__text_signature__ == "($self)"
    assert q.GepaRun.from_toml(path=str(tmp_path)).config_path == str(tmp_path)
    with pytest.raises(AttributeError):
        run.config_path = "other"


@pytest.mark.parametrize("bad", [pathlib.Path("x.toml"), b"x.toml", None, 3])
def test_from_toml_refuses_anything_but_str(bad):
    with pytest.raises(TypeError, match="path"):
        q.GepaRun.from_toml(bad)


def test_execute_of_a_missing_file_raises_the_io_error_naming_it(tmp_path):
    missing = str(tmp_path / "missing.toml")
    run = q.GepaRun.from_toml(missing)
    with pytest.raises(q.OptimizerIoError) as raised:
        run.execute()
    assert str(raised.value).startswith("quarn_optimizer_io_error: ")
    assert missing in str(raised.value)
    # A failed execute leaves the object as it was.
    assert run.config_path == missing


def test_execute_releases_the_interpreter_lock(tmp_path):
    # A file that is a FIFO makes the configuration read block until a writer
    # comes; the writer is a Python thread, which only runs if execute let go
    # of the interpreter lock.
    fifo = tmp_path / "config.toml"
    os.mkfifo(fifo)
    run = q.GepaRun.from_toml(str(fifo))

    def feed():
        with open(fifo, "w") as handle:
            handle.write("[run]\nrun_id = 'x'\n")

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    with pytest.raises(q.QuarnOptimizerError):
        run.execute()
    writer.join(timeout=10)
    if writer.is_alive():
        # Unblock the writer before failing, so the session can end.
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
    assert not writer.is_alive(), "execute never read the configuration"


def test_methods_refuse_a_receiver_of_another_type():
    with pytest.raises(TypeError):
        q.GepaRun.execute(object())
    with pytest.raises(TypeError):
        q.GepaRunResult.to_dict(object())
