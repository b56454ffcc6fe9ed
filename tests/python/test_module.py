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


def test_version():
    assert q.__version__ == "0.2.22"
    assert type(q.__version__) is str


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
        if cls is not base:
            assert cls.__bases__ == (base,)


def test_exception_classes_are_added_in_order():
    names = [n for n in vars(q) if not n.startswith("__")]
    assert names[: len(EXCEPTIONS)] == [n for n, _ in EXCEPTIONS]
