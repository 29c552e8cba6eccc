"""Tessary against the raw drivers: runs every workload pair and prints the
medians and the ratio Tessary / raw.

    scripts/bench.sh                 build (Release) and run everything
    $PY bench/run.py --only W3,W4    some workloads (package on PYTHONPATH)
    $PY bench/run.py --scale 0.01    everything, a hundredth of the sizes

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
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import async_workloads  # noqa: E402
import harness  # noqa: E402
import mariadb  # noqa: E402
import schema  # noqa: E402
import workloads  # noqa: E402

from Tessary.DB.Connector import AioSqliteConnector, MysqlConnector, Sqlite3Connector  # noqa: E402
from Tessary.DB.DB import DB  # noqa: E402

USERS = 100_000
POST_OWNERS = 1_000


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--only", help="comma-separated workload ids (W1..W9, W1b) to run")
    p.add_argument("--backends", default="sqlite,mariadb,async",
                   help="comma-separated among sqlite, mariadb, async (default: all three)")
    p.add_argument("--repeats", type=int, default=5, help="timed runs per side (default 5)")
    p.add_argument("--warmups", type=int, default=1, help="untimed runs per side first (default 1)")
    p.add_argument("--scale", type=float, default=1.0, help="multiplies every size (default 1)")
    p.add_argument("--mysql", help="mysql://user:password@host:port/database of a server to use "
                                   "(its tables user and post are replaced); default: a throw-away mariadbd")
    p.add_argument("--workdir", help="folder for the SQLite file and the throw-away server (default: a temporary one)")
    p.add_argument("--json", help="also write the results to this file")
    p.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    return p.parse_args(argv)


def wanted(args, key):
    return not args.only or key.upper() in {k.strip().upper() for k in args.only.split(",")}


def sqlite_pairs(args, path, users, owners):
    raw = sqlite3.connect(path)
    DB.getInstance().connector = Sqlite3Connector(str(path))
    b = workloads.Backend("SQLite", "?", raw, users, owners, args.scale)
    factories = [("W1", workloads.w1_build), ("W2", workloads.w2_insert), ("W3", workloads.w3_select_all),
                 ("W3", workloads.w3_dict_floor), ("W4", workloads.w4_point), ("W5", workloads.w5_paging), ("W6", workloads.w6_relations),
                 ("W6b", workloads.w6b_batched), ("W6b", workloads.w6b_deep),
                 ("W1b", workloads.w1b_long_condition), ("W1b", lambda b: workloads.w1b_long_condition(b, terms=100_000)),
                 ("W7", workloads.w7_save_all), ("W8", workloads.w8_stream), ("W9", workloads.w9_keyset),
                 ("W9", workloads.w9_offset)]
    return [(key, lambda f=f: f(b)) for key, f in factories], raw.close


def mysql_pairs(args, settings, users, owners):
    import pymysql

    raw = pymysql.connect(**settings)
    schema.fill_mysql(raw, users, owners)
    DB.getInstance().connector = MysqlConnector(**settings)
    b = workloads.Backend("MariaDB", "%s", raw, users, owners, args.scale)
    factories = [("W3", lambda: workloads.w3_select_all(b, target=1.1)),
                 ("W4", lambda: workloads.w4_point(b, target=1.1)),
                 ("W7", lambda: workloads.w7_save_all(b, target=1.0)),
                 ("W8", lambda: workloads.w8_stream(b)), ("W9", lambda: workloads.w9_keyset(b)),
                 ("W9", lambda: workloads.w9_offset(b))]

    def close():
        DB.getInstance().connector.close()
        raw.close()

    return factories, close


def async_pairs(args, path, users, owners):
    loop = asyncio.new_event_loop()
    connector = AioSqliteConnector(str(path))
    DB.getInstance().connector = connector
    b = async_workloads.AsyncBackend("SQLite asyncio", loop, users, owners, args.scale)
    factories = [("W3", lambda: async_workloads.w3_select_all(b)), ("W4", lambda: async_workloads.w4_point(b)),
                 ("W6", lambda: async_workloads.w6_relations(b))]

    def close():
        loop.run_until_complete(connector.close())
        loop.close()

    return factories, close


def run_group(args, results, make):
    """make() -> (list of (key, factory)), close(); a factory builds its Pair."""
    factories, close = make()
    try:
        for key, factory in factories:
            if not wanted(args, key):
                continue
            pair = factory()
            print(f"  {pair.key} {pair.backend}: {pair.work} ({pair.size}) …", end="", flush=True)
            result = harness.measure(pair, repeats=args.repeats, warmups=args.warmups)
            print(f" {result.ratio:.2f}×", flush=True)
            results.append(result)
            del pair
            gc.collect()
    finally:
        close()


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
    backends = {b.strip() for b in args.backends.split(",") if b.strip()}
    users = max(1, round(USERS * args.scale))
    owners = max(1, round(POST_OWNERS * args.scale))
    results = []
    with tempfile.TemporaryDirectory(prefix="tessary-bench-", dir=args.workdir) as work:
        work = Path(work)
        path = work / "bench.sqlite"
        schema.fill_sqlite(path, users, owners)
        try:
            if "sqlite" in backends:
                print("SQLite")
                run_group(args, results, lambda: sqlite_pairs(args, path, users, owners))
            if "mariadb" in backends and any(wanted(args, k) for k in ("W3", "W4", "W7", "W8", "W9")):
                server = None
                if args.mysql:
                    settings = mariadb.settings_from_url(args.mysql)
                else:
                    server = mariadb.ThrowawayServer(work / "mariadb")
                    print("MariaDB (starting a throw-away server)")
                    settings = server.start()
                try:
                    run_group(args, results, lambda: mysql_pairs(args, settings, users, owners))
                finally:
                    if server:
                        server.stop()
            if "async" in backends:
                print("SQLite asyncio")
                run_group(args, results, lambda: async_pairs(args, path, users, owners))
        except harness.WorkMismatch as e:
            print(f"\nerror: {e}", file=sys.stderr)
            return 1
    info = machine()
    print(f"\n{info['date']}, {info['cpu']} ({info['cores']} cores), Python {info['python']}, "
          f"SQLite {info['sqlite']}; medians of {args.repeats} runs after {args.warmups} warm-up\n")
    print(harness.markdown_table(results) if args.markdown else harness.text_table(results))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": info, "scale": args.scale, "results": [
                {"id": r.pair.key, "backend": r.pair.backend, "work": r.pair.work, "size": r.pair.size,
                 "ops": r.pair.ops, "tessary_s": r.tessary_s, "raw_s": r.raw_s, "ratio": r.ratio,
                 "tessary_cpu_s": r.tessary_cpu, "raw_cpu_s": r.raw_cpu, "cpu_ratio": r.cpu_ratio,
                 "met": r.meets_target} for r in results]}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
