import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _quarn_radizarari as q

EXCEPTIONS = [
    ("QuarnOptimizerError", "quarn_optimizer_error"),
    ("ConfigError", "quarn_optimizer_config_error"),
    ("ContainerContractError", "quarn_optimizer_container_error"),
    ("ProposerError", "quarn_optimizer_proposer_error"),
    ("CacheMissError", "quarn_optimizer_cache_miss"),
    ("CacheFullError", "quarn_optimizer_cache_full"),
    ("CacheCorruptError", "quarn_optimizer_cache_corrupt"),
    ("BudgetExceededError", "quarn_optimizer_budget_exceeded"),
    ("CancelledError", "quarn_optimizer_cancelled"),
    ("EventCompareError", "quarn_optimizer_event_compare_failed"),
    ("RunFailedError", "quarn_optimizer_failed"),
    ("InvariantError", "quarn_optimizer_invariant_error"),
    ("StateTransitionError", "quarn_optimizer_state_transition_error"),
    ("OptimizerIoError", "quarn_optimizer_io_error"),
    ("OptimizerDiskBudgetError", "quarn_optimizer_disk_budget_exceeded"),
    ("OptimizerJsonError", "quarn_optimizer_json_error"),
    ("OptimizerTomlDecodeError", "quarn_optimizer_toml_decode_error"),
    ("OptimizerHttpError", "quarn_optimizer_http_error"),
    ("RadizararIqliteError", "quarn_optimizer_sqlite_error"),
]

# Every public attribute the module may hold once complete.
PUBLIC_ATTRIBUTES = (
    {"GepaRun", "GepaRunResult"}
    | {name for name, _ in EXCEPTIONS}
    | {
        "events_replay",
        "events_compare",
        "default_proposer_best_practices",
        "gepa_serve",
        "gepa_inspect_run_storage",
        "gepa_inspect_run_storage_summary",
        "gepa_workspace_storage_health",
        "gepa_compact_run_storage",
        "gepa_delete_run_storage",
        "__version__",
    }
)


def test_version():
    assert q.__version__ == "0.2.22"
    assert type(q.__version__) is str


def test_module_name_and_empty_docstring():
    assert q.__name__ == "_quarn_radizarari"
    assert q.__doc__ == ""


def test_exception_hierarchy_is_flat_and_qualified():
    base = q.QuarnOptimizerError
    assert base.__bases__ == (RuntimeError,)
    for name, code in EXCEPTIONS:
        cls = getattr(q, name)
        assert cls.__module__ == "quarn_radizarari_py"
        assert cls.__name__ == name
        assert cls.__qualname__ == name
        assert cls.__doc__ is None
        assert cls.error_code == code
        assert type(cls.error_code) is str
        if cls is not base:
            assert cls.__bases__ == (base,)
            assert issubclass(cls, RuntimeError)


def test_exception_classes_define_nothing_of_their_own():
    for name, _ in EXCEPTIONS:
        cls = getattr(q, name)
        own = set(vars(cls)) - {"__module__", "__doc__", "__weakref__", "__dict__"}
        assert own == {"error_code"}, name


def test_raised_instance_carries_only_its_message():
    try:
        raise q.ConfigError("already_running: already running pid=1 service_url=u")
    except q.QuarnOptimizerError as caught:
        error = caught
    assert str(error) == "already_running: already running pid=1 service_url=u"
    assert error.args == ("already_running: already running pid=1 service_url=u",)
    # The class attribute names the class, not the individual error.
    assert error.error_code == "quarn_optimizer_config_error"


def test_exception_classes_are_added_in_order():
    exception_names = {name for name, _ in EXCEPTIONS}
    names = [n for n in vars(q) if not n.startswith("__")]
    in_module = [n for n in names if n in exception_names]
    assert in_module == [n for n, _ in EXCEPTIONS]
    first = names.index(EXCEPTIONS[0][0])
    assert names[first : first + len(EXCEPTIONS)] == [n for n, _ in EXCEPTIONS]


# The module's own attributes in the order the import adds them.
ATTRIBUTE_ORDER = (
    ["GepaRun", "GepaRunResult"]
    + [name for name, _ in EXCEPTIONS]
    + [
        "events_replay",
        "events_compare",
        "default_proposer_best_practices",
        "gepa_serve",
        "gepa_inspect_run_storage",
        "gepa_inspect_run_storage_summary",
        "gepa_workspace_storage_health",
        "gepa_compact_run_storage",
        "gepa_delete_run_storage",
        "__version__",
    ]
)
# What the interpreter gives every extension module before its own.
STANDARD_MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                              "__file__"}


def test_module_attributes_are_exactly_the_documented_list_in_order():
    expected = ATTRIBUTE_ORDER
    own = [name for name in vars(q) if name not in STANDARD_MODULE_ATTRIBUTES]
    assert own == expected


def test_module_holds_only_known_public_attributes():
    public = {n for n in vars(q) if not n.startswith("__")} | {"__version__"}
    assert public <= PUBLIC_ATTRIBUTES
    assert {name for name, _ in EXCEPTIONS} <= public


IMPORT_PROBE = textwrap.dedent(
    """
    import json, os, sys, threading

    opened = []

    def audit(event, args):
        if event == "open":
            opened.append(str(args[0]))

    def fds():
        return sorted(os.listdir("/proc/self/fd"))

    before = {
        "threads": threading.active_count(),
        "tasks": len(os.listdir("/proc/self/task")),
        "fds": fds(),
    }
    sys.addaudithook(audit)
    import _quarn_radizarari
    recording = list(opened)
    after = {
        "threads": threading.active_count(),
        "tasks": len(os.listdir("/proc/self/task")),
        "fds": fds(),
    }
    print(json.dumps({"before": before, "after": after, "opened": recording}))
    """
)


def test_import_starts_no_thread_and_leaves_no_file_open():
    completed = subprocess.run(
        [sys.executable, "-c", IMPORT_PROBE],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        check=True,
    )
    report = json.loads(completed.stdout)
    before, after = report["before"], report["after"]
    assert after["threads"] == before["threads"]
    assert after["tasks"] == before["tasks"]
    assert after["fds"] == before["fds"]
    assert report["opened"] == []


STRACE_PROBE = textwrap.dedent(
    """
    import os
    os.write(2, b"@@before-import\\n")
    import _quarn_radizarari
    os.write(2, b"@@after-import\\n")
    """
)


def strace_usable():
    strace = shutil.which("strace")
    if strace is None:
        return None
    probe = subprocess.run([strace, "-qq", "-e", "trace=none", "true"], capture_output=True)
    return strace if probe.returncode == 0 else None


def loader_or_finder_open(line):
    # The dynamic loader opens the module and the libraries it links; the
    # import machinery lists the directories on sys.path.
    if "O_DIRECTORY" in line or "/etc/ld.so.cache" in line:
        return True
    path = line.split('"')[1] if '"' in line else ""
    name = os.path.basename(path)
    return name.endswith(".so") or ".so." in name


@pytest.mark.skipif(strace_usable() is None, reason="strace is not available or not permitted")
def test_import_opens_no_file_socket_or_thread_natively(tmp_path):
    trace = tmp_path / "trace.txt"
    subprocess.run(
        [strace_usable(), "-f", "-qq", "-o", str(trace),
         "-e", "trace=open,openat,openat2,creat,socket,clone,clone3,fork,vfork,execve,write",
         sys.executable, "-c", STRACE_PROBE],
        capture_output=True,
        env=dict(os.environ),
        check=True,
    )
    lines = trace.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if "@@before-import" in line)
    end = next(i for i, line in enumerate(lines) if "@@after-import" in line)
    during = [line for line in lines[start + 1 : end] if " write(" not in line]
    assert [line for line in during if "open" not in line] == [], "socket or thread at import"
    assert [line for line in during if not loader_or_finder_open(line)] == []
    assert any("_quarn_radizarari" in line for line in during)
