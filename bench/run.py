"""Tessary against the raw drivers: runs every workload pair and prints the
medians and the ratio Tessary / raw.

    scripts/bench.sh                 build (Release) and run everything
    $PY bench/run.py --only W3,W4    some workloads (package on PYTHONPATH)
    $PY bench/run.py --scale 0.01    everything, a hundredth of the sizes
    $PY bench/run.py --driver native,module
                                     every group on the native engines, then
                                     again on the driver modules

Exits with 1 when the two sides of a pair did not do the same work; missed
targets are reported in the table, not in the exit status.
"""

import argparse
import asyncio
import gc
import json
import os
import platform
import sqlite3
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

import async_mariadb_workloads  # noqa: E402
import async_workloads  # noqa: E402
import drivers  # noqa: E402
import everyday_workloads  # noqa: E402
import harness  # noqa: E402
import mariadb  # noqa: E402
import schema  # noqa: E402
import workloads  # noqa: E402

from Tessary.DB.Connector import AioMysqlConnector, AioSqliteConnector, MysqlConnector, Sqlite3Connector  # noqa: E402
from Tessary.DB.DB import DB  # noqa: E402

USERS = 100_000
POST_OWNERS = 1_000
BACKENDS = ("sqlite", "mariadb", "async", "async-mariadb")
# The workloads each MariaDB group has: a server is started only when one is wanted.
MARIADB_KEYS = {"mariadb": ("W2", "W3", "W4", "W7", "W8", "W9", "W10", "W11", "W12", "W13", "W14"),
                "async-mariadb": ("W3", "W4")}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--only", help="comma-separated workload ids (W1..W14, W1b) to run")
    p.add_argument("--backends", default=",".join(BACKENDS),
                   help="comma-separated among sqlite, mariadb, async (SQLite asyncio), async-mariadb "
                        "(default: all four)")
    p.add_argument("--driver", default="default",
                   help="the engine Tessary runs on: default (the connectors' own choice), native, module "
                        "(the driver modules, TESSARY_DRIVER=module); a comma-separated list runs every "
                        "group once per engine, for a before/after comparison in one run")
    p.add_argument("--repeats", type=int, default=5, help="timed runs per side (default 5)")
    p.add_argument("--warmups", type=int, default=1, help="untimed runs per side first (default 1)")
    p.add_argument("--scale", type=float, default=1.0, help="multiplies every size (default 1)")
    p.add_argument("--mysql", help="mysql://user:password@host:port/database of a server to use "
                                   "(its tables user and post are replaced); default: a throw-away mariadbd")
    p.add_argument("--workdir", help="folder for the SQLite file and the throw-away server (default: a temporary one)")
    p.add_argument("--json", help="also write the results to this file")
    p.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = p.parse_args(argv)
    try:
        args.drivers = drivers.parse(args.driver)
    except ValueError as e:
        p.error(str(e))
    args.backend_set = {b.strip() for b in args.backends.split(",") if b.strip()}
    unknown = args.backend_set - set(BACKENDS)
    if unknown:
        p.error(f"unknown backends {', '.join(sorted(unknown))} (choose among {', '.join(BACKENDS)})")
    return args


def wanted(args, key):
    return not args.only or key.upper() in {k.strip().upper() for k in args.only.split(",")}


@dataclass
class Group:
    factories: list            # (key, factory); a factory builds its Pair
    close: Callable[[], None]
    engine: str                # the connection type Tessary's connector opened


def sqlite_pairs(args, name, path, users, owners):
    raw = sqlite3.connect(path)
    connector = Sqlite3Connector(str(path))
    DB.getInstance().connector = connector
    b = workloads.Backend(name, "?", raw, users, owners, args.scale)
    factories = [("W1", workloads.w1_build), ("W2", workloads.w2_insert), ("W3", workloads.w3_select_all),
                 ("W3", workloads.w3_dict_floor), ("W4", workloads.w4_point), ("W5", workloads.w5_paging), ("W6", workloads.w6_relations),
                 ("W6b", workloads.w6b_batched), ("W6b", workloads.w6b_deep),
                 ("W1b", workloads.w1b_long_condition), ("W1b", lambda b: workloads.w1b_long_condition(b, terms=100_000)),
                 ("W7", workloads.w7_save_all), ("W8", workloads.w8_stream), ("W9", workloads.w9_keyset),
                 ("W9", workloads.w9_offset)] + everyday_workloads.sqlite_factories()

    def close():
        connector.close()
        raw.close()

    return Group([(key, lambda f=f: f(b)) for key, f in factories], close, drivers.sync_engine(connector))


def mysql_pairs(args, name, settings, users, owners):
    import pymysql

    raw = pymysql.connect(**settings)
    autocommit_raw = pymysql.connect(autocommit=True, **settings)
    connector = MysqlConnector(**settings)
    DB.getInstance().connector = connector
    b = workloads.Backend(name, "%s", raw, users, owners, args.scale)
    factories = [("W2", lambda: workloads.w2_insert(b, target=0.5, autocommit_raw=autocommit_raw)),
                 ("W3", lambda: workloads.w3_select_all(b, target=0.2)),
                 ("W4", lambda: workloads.w4_point(b, target=0.4)),
                 ("W7", lambda: workloads.w7_save_all(b, target=1.0)),
                 ("W8", lambda: workloads.w8_stream(b)), ("W9", lambda: workloads.w9_keyset(b)),
                 ("W9", lambda: workloads.w9_offset(b))] + everyday_workloads.mysql_factories(b, autocommit_raw)

    def close():
        connector.close()
        autocommit_raw.close()
        raw.close()

    return Group(factories, close, drivers.sync_engine(connector))


def async_pairs(args, name, path, users, owners):
    loop = asyncio.new_event_loop()
    # The raw side's statements run on asyncio.to_thread's worker threads.
    raw = sqlite3.connect(path, check_same_thread=False)
    connector = AioSqliteConnector(str(path))
    DB.getInstance().connector = connector
    b = async_workloads.AsyncBackend(name, loop, workloads.Backend(name, "?", raw, users, owners, args.scale))
    factories = [("W2", lambda: async_workloads.w2_insert(b)),
                 ("W3", lambda: async_workloads.w3_select_all(b)), ("W4", lambda: async_workloads.w4_point(b)),
                 ("W6", lambda: async_workloads.w6_relations(b))]

    def close():
        loop.run_until_complete(connector.close())
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()
        raw.close()

    return Group(factories, close, loop.run_until_complete(drivers.async_engine(connector)))


def async_mysql_pairs(args, name, settings, users):
    loop = asyncio.new_event_loop()
    pool = loop.run_until_complete(async_mariadb_workloads.raw_pool(settings))
    connector = AioMysqlConnector(**settings)
    DB.getInstance().connector = connector
    b = async_mariadb_workloads.AsyncMysqlBackend(name, loop, pool, users, args.scale)
    factories = [("W3", lambda: async_mariadb_workloads.w3_select_all(b)),
                 ("W4", lambda: async_mariadb_workloads.w4_point(b))]

    def close():
        loop.run_until_complete(connector.close())
        loop.run_until_complete(async_mariadb_workloads.close_pool(pool))
        loop.close()

    return Group(factories, close, loop.run_until_complete(drivers.async_engine(connector)))


def run_group(args, results, title, make):
    """Runs one backend's wanted workloads once per engine of --driver;
    make(name) -> Group, called with the engine chosen."""
    for driver in args.drivers:
        name = drivers.label(title, driver, args.drivers)
        with drivers.chosen(driver):
            group = make(name)
            print(f"{name} (Tessary on {group.engine})")
            try:
                for key, factory in group.factories:
                    if wanted(args, key):
                        results.append(run_pair(args, factory(), driver, group.engine))
                        gc.collect()
            finally:
                group.close()


def run_pair(args, pair, driver, engine):
    print(f"  {pair.key} {pair.backend}: {pair.work} ({pair.size}) …", end="", flush=True)
    result = harness.measure(pair, repeats=args.repeats, warmups=args.warmups)
    result.driver, result.engine = driver, engine
    print(f" {result.ratio:.2f}×", flush=True)
    return result


def run_mariadb_groups(args, results, work, users, owners):
    groups = [g for g in ("mariadb", "async-mariadb")
              if g in args.backend_set and any(wanted(args, k) for k in MARIADB_KEYS[g])]
    if not groups:
        return
    server = None
    if args.mysql:
        settings = mariadb.settings_from_url(args.mysql)
    else:
        server = mariadb.ThrowawayServer(work / "mariadb")
        print("MariaDB (starting a throw-away server)")
        settings = server.start()
    try:
        mariadb.fill(settings, users, owners)
        if "mariadb" in groups:
            run_group(args, results, "MariaDB", lambda name: mysql_pairs(args, name, settings, users, owners))
        if "async-mariadb" in groups:
            run_group(args, results, "MariaDB asyncio", lambda name: async_mysql_pairs(args, name, settings, users))
    finally:
        if server:
            server.stop()


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "python": platform.python_version(),
            "sqlite": sqlite3.sqlite_version, "date": time.strftime("%Y-%m-%d %H:%M")}


def main(argv=None):
    args = parse_args(argv)
    users = max(1, round(USERS * args.scale))
    owners = max(1, round(POST_OWNERS * args.scale))
    results = []
    with tempfile.TemporaryDirectory(prefix="tessary-bench-", dir=args.workdir) as work:
        work = Path(work)
        path = work / "bench.sqlite"
        schema.fill_sqlite(path, users, owners)
        try:
            if "sqlite" in args.backend_set:
                run_group(args, results, "SQLite", lambda name: sqlite_pairs(args, name, path, users, owners))
            run_mariadb_groups(args, results, work, users, owners)
            if "async" in args.backend_set:
                run_group(args, results, "SQLite asyncio",
                          lambda name: async_pairs(args, name, path, users, owners))
        except harness.WorkMismatch as e:
            print(f"\nerror: {e}", file=sys.stderr)
            return 1
    info = machine()
    print(f"\n{info['date']}, {info['cpu']} ({info['cores']} cores), Python {info['python']}, "
          f"SQLite {info['sqlite']}; medians of {args.repeats} runs after {args.warmups} warm-up\n")
    print(harness.markdown_table(results) if args.markdown else harness.text_table(results))
    if args.json:
        write_json(args, info, results)
    return 0


def write_json(args, info, results):
    with open(args.json, "w") as f:
        json.dump({"machine": info, "scale": args.scale, "drivers": list(args.drivers), "results": [
            {"id": r.pair.key, "backend": r.pair.backend, "work": r.pair.work, "size": r.pair.size,
             "ops": r.pair.ops, "driver": r.driver, "engine": r.engine,
             "tessary_s": r.tessary_s, "raw_s": r.raw_s, "ratio": r.ratio,
             "tessary_cpu_s": r.tessary_cpu, "raw_cpu_s": r.raw_cpu, "cpu_ratio": r.cpu_ratio,
             "target": r.pair.target_ratio, "target_us_per_op": r.pair.target_us_per_op,
             "met": r.meets_target, "digest": r.digest} for r in results]}, f, indent=2, default=repr)


if __name__ == "__main__":
    sys.exit(main())
