"""The module's C++ allocations and the process around it: the module carries
its C++ runtime and exports only its init function, so a shared C++ runtime
another extension already loaded can never take a block of the module's
allocator or hand it one; mimalloc is loaded only once a run has started and
stays out of the process's global scope, so malloc is still the C library's."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import _quarn_radizarari as q
from gepa_toy import chat_endpoint, run_environment, task_container, write_config

MODULE = pathlib.Path(q.__file__)


def dynamic_section(path):
    """The libraries `path` needs, the symbols it exports, and the symbols it
    takes from elsewhere, these with their version ("malloc@GLIBC_2.2.5")."""
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not available")
    needed = subprocess.run([readelf, "-d", "-W", str(path)], capture_output=True, text=True,
                            check=True).stdout
    symbols = subprocess.run([readelf, "--dyn-syms", "-W", str(path)], capture_output=True,
                             text=True, check=True).stdout
    libraries = [line.split("[", 1)[1].rstrip("]") for line in needed.splitlines()
                 if "(NEEDED)" in line]
    defined, undefined = [], []
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        if fields[6] != "UND":
            defined.append(fields[7].split("@", 1)[0])
        elif fields[4] != "WEAK":
            # Weak references (the transactional-memory hooks of the runtime's
            # exception classes) bind only when their provider is loaded.
            undefined.append(fields[7])
    return libraries, defined, undefined


def from_the_cxx_runtime(symbol):
    name, _, version = symbol.partition("@")
    return (version.startswith(("GLIBCXX_", "CXXABI_"))
            or name.startswith(("_Znw", "_Zna", "_Zdl", "_Zda", "_ZNSt", "_ZNKSt", "_ZSt",
                                "__cxa_begin", "__cxa_end", "__cxa_throw", "__gxx_")))


def test_the_module_binds_every_cxx_allocation_inside_itself():
    libraries, defined, undefined = dynamic_section(MODULE)
    assert not any(name.startswith("libstdc++") for name in libraries), libraries
    assert not any(name.startswith("libmimalloc") for name in libraries), libraries
    assert defined == ["PyInit__quarn_radizarari"]
    # operator new/delete and the rest of the C++ runtime would be looked up in
    # the process, where another runtime may be; the module holds its own.
    assert [symbol for symbol in undefined if from_the_cxx_runtime(symbol)] == []
    assert "malloc@GLIBC_2.2.5" in undefined


PROBE = textwrap.dedent(
    """
    import ctypes, json, sys

    # A C++ runtime in the global scope, as another extension would bring it.
    ctypes.CDLL("libstdc++.so.6", mode=ctypes.RTLD_GLOBAL)

    class DlInfo(ctypes.Structure):
        _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                    ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

    process = ctypes.CDLL(None)

    def provider(symbol):
        address = ctypes.cast(getattr(process, symbol), ctypes.c_void_p)
        info = DlInfo()
        process.dladdr(address, ctypes.byref(info))
        return info.fname.decode()

    def mapped(fragment):
        with open("/proc/self/maps") as maps:
            return any(fragment in line for line in maps)

    import _quarn_radizarari as q
    after_import = mapped("libmimalloc")
    result = q.GepaRun.from_toml(sys.argv[1]).execute()
    print(json.dumps({
        "mimalloc_after_import": after_import,
        "mimalloc_after_run": mapped("libmimalloc"),
        "malloc": provider("malloc"),
        "free": provider("free"),
        "operator_new": provider("_Znwm"),
        "best": result.best_candidate["payload"]["system_prompt"],
    }))
    """
)


def test_a_run_beside_a_shared_cxx_runtime_keeps_each_block_with_its_allocator(tmp_path):
    environment = run_environment(tmp_path)
    with task_container(tmp_path) as container_url, chat_endpoint() as chat_url:
        config = write_config(tmp_path, container_url=container_url, chat_url=chat_url,
                              max_generations=2)
        completed = subprocess.run([sys.executable, "-c", PROBE, str(config)],
                                   capture_output=True, text=True, env=environment, timeout=300)
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    assert report["mimalloc_after_import"] is False
    assert report["mimalloc_after_run"] is True
    for symbol in ["malloc", "free"]:
        assert os.path.basename(report[symbol]).startswith("libc.so"), report
    assert os.path.basename(report["operator_new"]).startswith("libstdc++.so"), report
    assert "step by step" in report["best"]
