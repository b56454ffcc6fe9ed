"""The terminal lines of a direct run, switched on by QUARN_RADIZARARI_TERMINAL:
where the run stands at each generation, why it stopped, and no usage line
printed again with the same totals."""

import pytest

import _quarn_radizarari as q
from gepa_toy import chat_endpoint, run_environment, task_container, write_config


@pytest.fixture
def toy_env(tmp_path, monkeypatch):
    for name, value in run_environment(tmp_path).items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("QUARN_RADIZARARI_TERMINAL", "1")
    monkeypatch.setenv("NO_COLOR", "1")
    return tmp_path


@pytest.mark.parametrize("mode", [None, "async_pipelined", "flash_evolve"])
def test_a_run_says_where_it_stands_and_why_it_stopped(toy_env, capfd, mode):
    with task_container(toy_env) as container_url, chat_endpoint() as chat_url:
        config = write_config(toy_env, container_url=container_url, chat_url=chat_url,
                              max_generations=1,
                              extra=f'\n[gepa.pipeline]\nmode = "{mode}"\n' if mode else "")
        q.GepaRun.from_toml(str(config)).execute()
    lines = capfd.readouterr().out.splitlines()
    standing = [line for line in lines if line.startswith("  standing: ")]
    assert len(standing) == 1, lines
    assert standing[0].startswith("  standing: generation 1 of 1, rollouts "), standing
    stopped = [line for line in lines if line.startswith("  stopped by ")]
    assert stopped == ["  stopped by max_generations (n=1)"], lines
    usage = [line for line in lines if line.startswith("  usage total=")]
    assert usage, lines
    assert all(a != b for a, b in zip(usage, usage[1:])), usage
