#!/usr/bin/env python3
"""Engine overhead of a direct run, per rollout, against a fake task container
that answers at once.

For each run size the same optimization (the seed on N train rows, then its
held-out rows; no proposer) runs through the module, and, side by side, the
same number of bare POST /rollout round trips go to the same container from
this process (the baseline: what the container and the loopback cost without
the engine). Reported per rollout: the run's wall time, the baseline's, the
difference (the engine's overhead) and the engine process's CPU time; the
floor column is what bare SQLite takes to write the rows the run leaves in its
databases (the workspace, the request cache and the transition log), at their
final size, in one transaction per database, table by table (no engine, no
JSON, no per-step commits), each row's foreign keys checked as every
connection of the engine checks them: the least the stored volume itself
costs, and the no-sync overhead over it beside; the unchecked floor is the
same writes with the keys not checked (what the rows cost a writer that
checks none, which no connection of the engine is), with its ratio; with
--step-floor, that floor with the commits a run cannot do without: every
batch's results are committed at the end of its step, and each commit writes
again the index pages its rows touched (keyed by hashes, a batch's rows touch
pages all over the indexes, more as they grow). The step floor is the floor
times the ratio of bare SQLite writing the same rows in one transaction per
batch the run made to writing them in one (both sliced alike, by rowid), and
the last column the no-sync overhead over it; with --syncs, the fsync and
fdatasync calls of the run (counted by strace in a second run); with
--profile, the top symbols of a perf profile and, from a second one with call
chains, the run's driving thread per rollout (its time on the CPU, the part
in SQLite's steps, the engine functions it spent the most in); with --statements, the time SQLite spent stepping all
the statements of a no-sync run (beside the floor: what the run's own commits
and rows cost SQLite), the SQL statements that took the most time (steps, time
and rows changed per rollout; bench/statement_census.c counts them) and, per
table, the rows its writes changed beside the rows the run leaves in it (over
1.0: rows written again). The no-sync column is the run again with fsync and
fdatasync turned into no-ops (a preloaded shim compiled here): the engine's
cost beyond the syncs it makes.

    PYTHONPATH=build/dev/python python3 bench/direct_run_bench.py [--sizes 100 1000]
        [--reps N] [--rounds N] [--syncs] [--profile] [--statements] [--step-floor]
        [--builds DIR [DIR ...]] [--paired N]

With --reps N, the run, the baseline, the no-sync run and the floor are each repeated N
times, one after the other in turn, and their medians are reported: on a
shared machine one run of each can be off by half. With --builds, the same
sizes are measured for each folder holding a build of the module (a copy of
build/dev/python taken before a change, and the one after), one after the
other on the same container, so that their rows can be compared in one
sitting. With
--rounds N, the whole table is measured N times over, the builds taking turns
within each round, and then each build's medians over the rounds are given:
a machine whose speed drifts over minutes (a virtual one whose neighbours
come and go) then weighs on every build alike. With --paired N and two or
more --builds, the builds' runs without syncs are started at the same moment
instead (each on a container and in a folder of its own), N times over: each
pair of runs meets the machine in the same state, so the ratio of their
walls is steadier than that of runs taken in turn; per size, each build's
median wall per rollout and the median of its ratios to the first build's.
"""

import argparse
import contextlib
import http.client
import json
import os
import re
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from gepa_toy import run_environment, task_container, toy_scenario, write_config  # noqa: E402

RUN = """
import json, resource, sys, time
import _quarn_radizarari as q
started = time.perf_counter()
before = resource.getrusage(resource.RUSAGE_SELF)
result = q.GepaRun.from_toml(sys.argv[1]).execute()
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"wall": time.perf_counter() - started,
                  "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
                  "manifest": result.manifest_path}))
"""


def scenario_for(train, heldout):
    scenario = toy_scenario()
    state = scenario["state"]
    state["tasks"] = {
        "train": [{"task_id": f"train-{i}", "split": "train", "question": f"{i} + 1?"}
                  for i in range(train)],
        "test": [{"task_id": f"heldout-{i}", "split": "test", "question": f"{i} * 2?"}
                 for i in range(heldout)],
    }
    state["taskset"]["splits"] = {"train": {"size": train}, "test": {"size": heldout}}
    return scenario


def config_for(directory, container_url, train, heldout):
    path = write_config(directory, container_url=container_url, run_id="bench",
                        max_generations=0)
    text = path.read_text()
    train_ids = json.dumps([f"train-{i}" for i in range(train)])
    heldout_ids = json.dumps([f"heldout-{i}" for i in range(heldout)])
    text = re.sub(r"^train_ids = .*$", f"train_ids = {train_ids}", text, flags=re.M)
    text = re.sub(r"^heldout_ids = .*$", f"heldout_ids = {heldout_ids}", text, flags=re.M)
    for pool in ["pareto", "minibatch", "reflection"]:
        text = re.sub(rf"^{pool} = .*$", f"{pool} = {train_ids}", text, flags=re.M)
    text = re.sub(r"^heldout = .*$", f"heldout = {heldout_ids}", text, flags=re.M)
    text = re.sub(r"^max_total_rollouts = .*$", f"max_total_rollouts = {train + heldout + 10}",
                  text, flags=re.M)
    path.write_text(text)
    return path


def figures_of(stdout):
    """The figures RUN prints as its last line."""
    return json.loads(stdout.strip().splitlines()[-1])


def run(config, environment, prefix=()):
    output = subprocess.run([*prefix, sys.executable, "-c", RUN, str(config)], env=environment,
                            check=True, capture_output=True, text=True)
    return figures_of(output.stdout), output.stderr


def committed_rollouts(manifest_path):
    manifest = json.loads(Path(manifest_path).read_text())
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        return database.execute("SELECT SUM(rollout_count) FROM budget_commits").fetchone()[0]
    finally:
        database.close()


def database_layout(source):
    """The statements of the schema of the database at `source` (tables
    before indexes; no triggers: the floor writes every table's final rows
    itself) and its tables in the order they were made, but each after the
    tables its foreign keys reference: the floor's writes meet the same
    foreign-key checks as the run's, and a row can only go in after the row
    it references."""
    reader = sqlite3.connect(source)
    try:
        schema = [row[0] for row in reader.execute(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
            "AND type IN ('table', 'index') ORDER BY type = 'index', rowid")]
        made = [row[0] for row in reader.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "ORDER BY rowid")]
        referenced = {table: [row[2] for row in reader.execute(
            f'PRAGMA foreign_key_list("{table}")')] for table in made}
    finally:
        reader.close()
    tables, placed = [], set()

    def place(table, path=()):
        if table in placed or table in path or table not in referenced:
            return
        for parent in referenced[table]:
            place(parent, path + (table,))
        placed.add(table)
        tables.append(table)

    for table in made:
        place(table)
    return schema, tables


def run_databases(manifest_path):
    """The SQLite files the run leaves in its folder: its workspace first,
    then the others (the request cache, the transition log) by name."""
    manifest = json.loads(Path(manifest_path).read_text())
    workspace = Path(manifest["workspace_db_path"])
    others = sorted(path for path in workspace.parent.glob("*.sqlite") if path != workspace)
    return [workspace, *others]


def fresh_copy_target(target, schema, source, foreign_keys=True):
    """A new database at `target` with the given schema and the workspace's
    page cache, no syncs, and the database at `source` attached as "source".
    With `foreign_keys`, the keys are enforced as on every connection of the
    engine's."""
    database = sqlite3.connect(target, isolation_level=None)
    database.execute("PRAGMA journal_mode = WAL")
    database.execute("PRAGMA synchronous = OFF")
    database.execute("PRAGMA cache_size = -65536")
    database.execute(f"PRAGMA foreign_keys = {'ON' if foreign_keys else 'OFF'}")
    for statement in schema:
        database.execute(statement)
    database.execute("ATTACH DATABASE ? AS source", (str(source),))
    return database


def storage_floor(manifest_path, directory, name="floor.sqlite", foreign_keys=True):
    """Seconds bare SQLite takes to write the run's final rows into fresh
    databases with the same schemas and page cache: for each SQLite file the
    run leaves (its workspace, request cache and transition log), INSERT ...
    SELECT per table in one transaction, then the log folded into the file.
    No syncs. With `foreign_keys` (the default), each row's references are
    checked as the engine's connections check them; without, the floor is
    what the rows cost a writer that checks none."""
    seconds = 0.0
    for number, source in enumerate(run_databases(manifest_path)):
        schema, tables = database_layout(source)
        database = fresh_copy_target(directory / f"{number}-{name}", schema, source, foreign_keys)
        try:
            started = time.perf_counter()
            database.execute("BEGIN")
            for table in tables:
                database.execute(f'INSERT INTO main."{table}" SELECT * FROM source."{table}"')
            database.execute("COMMIT")
            database.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            seconds += time.perf_counter() - started
        finally:
            database.close()
    return seconds


def batch_steps(manifest_path):
    """The rollout batches the run made: each one a step whose results are
    committed at its end."""
    manifest = json.loads(Path(manifest_path).read_text())
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        return database.execute(
            "SELECT COUNT(*) FROM optimizer_jobs WHERE kind = 'rollout'").fetchone()[0]
    finally:
        database.close()


def sliced_copy(source, target, commits):
    """Seconds bare SQLite takes to write the final rows of the database at
    `source` into a fresh one at `target` in `commits` transactions: each
    table a slice of its rows (by rowid, the order they went in) per
    transaction; a table without rowids whole in the first. No syncs."""
    schema, tables = database_layout(source)
    reader = sqlite3.connect(source)
    try:
        spans = []
        for table in tables:
            try:
                low, high = reader.execute(
                    f'SELECT MIN(rowid), MAX(rowid) FROM "{table}"').fetchone()
            except sqlite3.Error:
                low = high = None
            spans.append((table, low, high))
    finally:
        reader.close()
    # A slice's rows may reference rows of a later slice: the keys are not
    # checked here (the factor is a ratio of two copies alike).
    database = fresh_copy_target(target, schema, source, foreign_keys=False)
    try:
        started = time.perf_counter()
        for commit in range(commits):
            database.execute("BEGIN")
            for table, low, high in spans:
                if low is None:
                    if commit == 0:
                        database.execute(f'INSERT INTO main."{table}" SELECT * FROM source."{table}"')
                    continue
                span = high - low + 1
                after = low - 1 + span * commit // commits
                upto = low - 1 + span * (commit + 1) // commits
                if upto > after:
                    database.execute(f'INSERT INTO main."{table}" SELECT * FROM source."{table}" '
                                     "WHERE rowid > ? AND rowid <= ?", (after, upto))
            database.execute("COMMIT")
        database.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        return time.perf_counter() - started
    finally:
        database.close()


def step_factor(manifest_path, directory, name="step"):
    """What committing at the run's steps adds to the floor's writes: the
    time to write every database's final rows in one transaction per batch
    the run made, over the time to write them, sliced the same way, in one
    transaction. A run must commit each batch's results at the end of its
    step; each of those commits writes again every index page its rows
    touched, and the ids the rows are keyed by are hashes, so that a batch's
    rows touch pages all over the indexes, more of them as they grow."""
    steps = max(1, batch_steps(manifest_path))
    stepped = single = 0.0
    # Taken in the order A B B A: a copy written just after another one can
    # wait on the kernel writing the first one's pages back to the disk.
    for number, source in enumerate(run_databases(manifest_path)):
        for turn, commits in enumerate((steps, 1, 1, steps)):
            target = directory / f"{number}-{name}-{turn}.sqlite"
            seconds = sliced_copy(source, target, commits)
            for path in directory.glob(f"{target.name}*"):
                path.unlink()
            if turn in (0, 3):
                stepped += seconds
            else:
                single += seconds
    return stepped / single if single > 0 else 1.0


def baseline(container_url, count):
    host, port = container_url.removeprefix("http://").split(":")
    body = json.dumps({"task_id": "bench", "task": {"task_id": "train-0", "split": "train"},
                       "candidate": {"system_prompt": "x"}, "submission_mode": "sync"})
    started = time.perf_counter()
    for _ in range(count):
        connection = http.client.HTTPConnection(host, int(port))
        connection.request("POST", "/rollout", body, {"Content-Type": "application/json"})
        connection.getresponse().read()
        connection.close()
    return time.perf_counter() - started


SHIM = "int fsync(int f) { (void)f; return 0; }\nint fdatasync(int f) { (void)f; return 0; }\n"


def no_sync_shim(directory):
    """A shared object that turns fsync and fdatasync into no-ops, or None
    when no C compiler is at hand."""
    source, library = directory / "nosync.c", directory / "nosync.so"
    source.write_text(SHIM)
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(source)],
                           capture_output=True)
    return library if built.returncode == 0 else None


def fsync_count(config, environment):
    trace = Path(tempfile.mkdtemp()) / "strace.txt"
    _, _ = run(config, environment, ("strace", "-f", "-c", "-o", str(trace), "-e",
                                     "trace=fsync,fdatasync,sync_file_range,msync"))
    calls = {}
    for line in trace.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] in {"fsync", "fdatasync", "sync_file_range", "msync"}:
            calls[fields[-1]] = int(fields[3])
    return calls


CENSUS_TABLE = re.compile(r'^\s*(?:INSERT(?:\s+OR\s+\w+)?\s+INTO|UPDATE|DELETE\s+FROM)\s+"?(\w+)', re.I)


def statement_census(config, environment, directory, shim, rollouts, floor):
    """Lines for the --statements rows: the time SQLite spent in the steps of
    every statement of a no-sync run beside the floor (`floor`, ms per
    rollout), the costliest statements, and per table the rows its writes
    changed over the rows it holds at the end."""
    library = directory / "census.so"
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library),
                            str(ROOT / "bench" / "statement_census.c"), "-ldl", "-lpthread"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        return [f"statement census not built: {built.stderr.strip()[:200]}"]
    census = directory / "census.tsv"
    preload = " ".join(str(path) for path in [shim, library] if path is not None)
    figures, _ = run(config, {**environment, "LD_PRELOAD": preload,
                              "STATEMENT_CENSUS_OUT": str(census)})
    rows = []
    for line in census.read_text().splitlines():
        steps, seconds, changed, sql = line.split("\t", 3)
        rows.append((int(steps), float(seconds), int(changed), sql))
    steps_in_all = sum(row[0] for row in rows)
    seconds_in_all = sum(row[1] for row in rows)
    in_sqlite = seconds_in_all * 1000 / rollouts
    lines = [f"all statements: {steps_in_all / rollouts:.1f} steps and {in_sqlite:.3f} ms per rollout "
             f"in SQLite's steps" + (f", {in_sqlite / floor:.2f} x the floor" if floor > 0 else ""),
             f"{'steps/r':>8} {'us/r':>8} {'changed/r':>9}  statement"]
    for steps, seconds, changed, sql in sorted(rows, key=lambda row: -row[1])[:15]:
        lines.append(f"{steps / rollouts:8.2f} {seconds * 1e6 / rollouts:8.1f} "
                     f"{changed / rollouts:9.2f}  {' '.join(sql.split())[:110]}")
    written = {}
    for steps, seconds, changed, sql in rows:
        match = CENSUS_TABLE.match(sql)
        if match and not sql.lstrip().upper().startswith("DELETE"):
            written[match.group(1)] = written.get(match.group(1), 0) + changed
    manifest = json.loads(Path(figures["manifest"]).read_text())
    database = sqlite3.connect(manifest["workspace_db_path"])
    try:
        held = {}
        for table in written:
            try:
                held[table] = database.execute(f'SELECT COUNT(*) FROM "{table}"').fetchone()[0]
            except sqlite3.Error:
                continue
    finally:
        database.close()
    again = [(table, written[table], count) for table, count in held.items()
             if count > 0 and written[table] > count]
    if again:
        lines.append("tables whose rows were written again (rows changed / rows held):")
        for table, changed, count in sorted(again, key=lambda row: -(row[1] - row[2])):
            lines.append(f"  {table} {changed}/{count} = {changed / count:.2f}")
    return lines


def profile(config, environment, directory, rollouts):
    """The top symbols of a perf profile of the run (self time), then the
    run's driving thread (the one with the most samples) per rollout: its
    time on the CPU, the part of it inside SQLite's steps, and the engine's
    functions it spent the most in (time inside them, SQLite's steps
    included), from a second profile with DWARF call chains (the module
    keeps no frame pointers)."""
    data = directory / "perf.data"
    run(config, environment, ("perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-g",
                              "-o", str(data), "--"))
    report = subprocess.run(["perf", "report", "-i", str(data), "--no-children", "--stdio",
                             "--sort", "dso,symbol", "--percent-limit", "1.5"],
                            capture_output=True, text=True).stdout
    lines = [line for line in report.splitlines() if line.strip() and not line.startswith("#")
             and "%" in line and not line.strip().startswith(("|", "-", "---"))][:15]
    shutil.rmtree(directory / "runs")
    return lines, driving_thread(config, environment, directory, rollouts)


# Frames of the step loop itself, which every sample of the driving thread
# has: left out of its functions.
LOOP_FRAMES = ("run_gepa_steps", "advance_gepa_once", "advance_gepa_sync_serial_once",
               "execute_gepa_with", "gepa_run_execute")


def short_symbol(symbol):
    symbol = symbol.replace("(anonymous namespace)::", "")
    symbol = symbol.replace("quarn_optimizer_platform::", "").replace("quarn_gepa::", "")
    symbol = re.sub(r"\[abi:cxx11\]", "", symbol)
    return re.sub(r"\(.*", "", symbol)[:90]


def driving_thread(config, environment, directory, rollouts):
    data = directory / "perf-dwarf.data"
    # Some five thousand samples whatever the size: the call chains are large.
    frequency = max(100, min(2000, 2_000_000 // max(rollouts, 1)))
    run(config, environment, ("perf", "record", "-q", "-e", "cpu-clock", "-F", str(frequency),
                              "--call-graph", "dwarf,32768", "-o", str(data), "--"))
    script = subprocess.run(["perf", "script", "-i", str(data), "-F", "tid,ip,sym", "--no-inline"],
                            capture_output=True, text=True).stdout
    samples, current = [], None
    for line in script.splitlines():
        if not line.strip():
            if current:
                samples.append(current)
            current = None
        elif current is None:
            current = (line.split()[0], [])
        else:
            current[1].append(line.strip().split(None, 1)[-1])
    if current:
        samples.append(current)
    if not samples:
        return []
    counts = {}
    for thread, _ in samples:
        counts[thread] = counts.get(thread, 0) + 1
    driver = max(counts, key=counts.get)
    per_rollout = 1000.0 / frequency / rollouts
    in_sqlite, inclusive = 0, {}
    for thread, frames in samples:
        if thread != driver:
            continue
        if any(frame.startswith("sqlite3_step") for frame in frames):
            in_sqlite += 1
        for name in {short_symbol(frame) for frame in frames if frame.startswith("quarn")}:
            if not any(loop in name for loop in LOOP_FRAMES):
                inclusive[name] = inclusive.get(name, 0) + 1
    lines = [f"driving thread: {counts[driver] * per_rollout:.3f} ms/r on the CPU, "
             f"{in_sqlite * per_rollout:.3f} of it in SQLite's steps; most time inside:"]
    for name, count in sorted(inclusive.items(), key=lambda item: -item[1])[:20]:
        lines.append(f"  {count * per_rollout:7.3f} {name}")
    return lines


def paired(size, builds, pairs):
    """The runs without syncs of `size` rollouts for each build, started
    together `pairs` times; prints each build's median wall per rollout and
    its median ratio to the first build's wall of the same pair."""
    heldout = max(2, size // 10)
    train = size - heldout
    walls = [[] for _ in builds]
    with contextlib.ExitStack() as stack:
        slots = []
        for build in builds:
            directory = Path(tempfile.mkdtemp(prefix="direct-run-paired-"))
            stack.callback(shutil.rmtree, directory, True)
            url = stack.enter_context(task_container(directory, scenario_for(train, heldout)))
            environment = run_environment(directory)
            environment["PYTHONPATH"] = str(Path(build).resolve())
            shim = no_sync_shim(directory)
            if shim is None:
                print("paired runs need a C compiler for the no-sync shim")
                return
            environment["LD_PRELOAD"] = str(shim)
            slots.append((directory, environment, config_for(directory, url, train, heldout)))
        for _ in range(pairs):
            started = []
            for directory, environment, config in slots:
                shutil.rmtree(directory / "runs", ignore_errors=True)
                started.append(subprocess.Popen([sys.executable, "-c", RUN, str(config)],
                                                env=environment, stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE, text=True))
            for number, process in enumerate(started):
                out, err = process.communicate()
                if process.returncode != 0:
                    raise RuntimeError(f"build {number}'s run failed: {err.strip()[-2000:]}")
                walls[number].append(figures_of(out)["wall"] * 1000 / size)
    print(f"{'build':<6} {'rollouts':>8} {'no-sync run ms/r':>16} {'/ build 0':>9}  pairs")
    for number, build_walls in enumerate(walls):
        ratios = [wall / first for wall, first in zip(build_walls, walls[0])]
        print(f"{number:<6} {size:>8} {statistics.median(build_walls):16.3f} "
              f"{statistics.median(ratios):9.3f}  {' '.join(f'{ratio:.3f}' for ratio in ratios)}",
              flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000])
    parser.add_argument("--reps", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--syncs", action="store_true")
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--statements", action="store_true")
    parser.add_argument("--step-floor", action="store_true")
    parser.add_argument("--builds", nargs="+", default=[None])
    parser.add_argument("--paired", type=int, default=0)
    args = parser.parse_args()
    if args.paired:
        if None in args.builds or len(args.builds) < 2:
            parser.error("--paired compares two or more --builds")
        for size in args.sizes:
            paired(size, args.builds, args.paired)
        for number, build in enumerate(args.builds):
            print(f"build {number}: {build}")
        return
    label = "build " if args.builds != [None] else ""
    header = (f"{label}{'rollouts':>8} {'run ms/r':>9} {'base ms/r':>9} {'overhead ms/r':>13} "
              f"{'cpu ms/r':>8} {'syncs/r':>8} {'no-sync overhead ms/r':>21} {'floor ms/r':>10}"
              f" {'no-sync/floor':>13} {'floor unchecked ms/r':>20} {'no-sync/unchecked':>17}"
              + (f" {'step floor ms/r':>15} {'no-sync/step floor':>18}" if args.step_floor else ""))
    print(header)
    rounds = max(1, args.rounds)
    rows = {}
    for round_number in range(rounds):
        if rounds > 1:
            print(f"round {round_number + 1} of {rounds}", flush=True)
        for size in args.sizes:
            for number, build in enumerate(args.builds):
                figures = measure(args, size, build, f"{number:<6}" if label else "")
                rows.setdefault((size, number), []).append(figures)
    if rounds > 1:
        print(f"medians over the {rounds} rounds")
        print(header)
        for size in args.sizes:
            for number, _ in enumerate(args.builds):
                print_row(f"{number:<6}" if label else "", rows[(size, number)])
    if label:
        for number, build in enumerate(args.builds):
            print(f"build {number}: {build}")


def print_row(label, figures):
    """A row of the table from the medians of `figures` (one dict per
    measurement of the same size and build)."""
    def median(key):
        values = [one[key] for one in figures if one.get(key) is not None]
        return statistics.median(values) if values else None

    no_sync, floor, step_floor = median("no_sync"), median("floor"), median("step_floor")
    unchecked = median("unchecked_floor")
    syncs = "" if median("syncs") is None else f"{median('syncs'):8.2f}"
    ratio = f" {no_sync / floor:13.2f}" if no_sync is not None and floor else f" {'':>13}"
    ratio += f" {unchecked:20.3f}" + (f" {no_sync / unchecked:17.2f}"
                                      if no_sync is not None and unchecked else f" {'':>17}")
    stepped = ""
    if step_floor is not None:
        stepped = f" {step_floor:15.3f} " + (f"{no_sync / step_floor:18.2f}" if no_sync else f"{'':>18}")
    print(f"{label}{figures[0]['rollouts']:>8} {median('wall'):9.3f} {median('base'):9.3f} "
          f"{median('overhead'):13.3f} {median('cpu'):8.3f} {syncs:>8} "
          f"{'' if no_sync is None else f'{no_sync:21.3f}':>21} {floor:10.3f}{ratio}{stepped}",
          flush=True)


def measure(args, size, build, label):
    """One row of the table: the run of `size` rollouts with the module in
    `build` (the caller's PYTHONPATH when None). Returns the row's figures,
    per rollout in milliseconds."""
    heldout = max(2, size // 10)
    train = size - heldout
    directory = Path(tempfile.mkdtemp(prefix="direct-run-bench-"))
    try:
        with task_container(directory, scenario_for(train, heldout)) as url:
            environment = run_environment(directory)
            if build is not None:
                environment["PYTHONPATH"] = str(Path(build).resolve())
            config = config_for(directory, url, train, heldout)
            shim = no_sync_shim(directory)
            walls, cpus, bases, quiet_walls = [], [], [], []
            for rep in range(max(1, args.reps)):
                if rep > 0:
                    shutil.rmtree(directory / "runs")
                figures, _ = run(config, environment)
                rollouts = committed_rollouts(figures["manifest"])
                walls.append(figures["wall"])
                cpus.append(figures["cpu"])
                bases.append(baseline(url, rollouts))
                if rep + 1 < max(1, args.reps) and shim is not None:
                    shutil.rmtree(directory / "runs")
                    quiet, _ = run(config, {**environment, "LD_PRELOAD": str(shim)})
                    quiet_walls.append(quiet["wall"])
            base = statistics.median(bases)
            # Timed as often as the runs: one timing of it is as noisy as one run.
            floors, unchecked = [], []
            for rep in range(max(1, args.reps)):
                floors.append(storage_floor(figures["manifest"], directory, f"floor-{rep}.sqlite"))
                unchecked.append(storage_floor(figures["manifest"], directory,
                                               f"unchecked-{rep}.sqlite", foreign_keys=False))
            floor = statistics.median(floors) * 1000 / rollouts
            unchecked_floor = statistics.median(unchecked) * 1000 / rollouts
            step_floor = None
            if args.step_floor:
                step_floor = floor * statistics.median(
                    step_factor(figures["manifest"], directory, f"step-{rep}")
                    for rep in range(max(1, args.reps)))
            syncs = None
            if args.syncs:
                shutil.rmtree(directory / "runs")
                calls = fsync_count(config, environment)
                syncs = sum(calls.values()) / rollouts
                detail = ", ".join(f"{name} {count}" for name, count in sorted(calls.items()))
            quiet_overhead = None
            if shim is not None:
                shutil.rmtree(directory / "runs")
                quiet, _ = run(config, {**environment, "LD_PRELOAD": str(shim)})
                quiet_walls.append(quiet["wall"])
                quiet_wall = statistics.median(quiet_walls)
                quiet_overhead = quiet_wall * 1000 / rollouts - base * 1000 / rollouts
            census = []
            if args.statements:
                shutil.rmtree(directory / "runs")
                census = statement_census(config, environment, directory, shim, rollouts, floor)
            top, driving = [], []
            if args.profile:
                shutil.rmtree(directory / "runs")
                top, driving = profile(config, environment, directory, rollouts)
        wall = statistics.median(walls) * 1000 / rollouts
        base_ms = base * 1000 / rollouts
        figures = {"rollouts": rollouts, "wall": wall, "base": base_ms, "overhead": wall - base_ms,
                   "cpu": statistics.median(cpus) * 1000 / rollouts, "syncs": syncs,
                   "no_sync": quiet_overhead, "floor": floor, "unchecked_floor": unchecked_floor,
                   "step_floor": step_floor}
        print_row(label, [figures])
        if args.syncs:
            print(f"         sync calls: {detail}")
        for line in census:
            print("         " + line)
        for line in top:
            print("         " + " ".join(line.split()))
        for line in driving:
            print("         " + line)
        return figures
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
