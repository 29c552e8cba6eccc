"""Runs one side of one workload pair a given number of times, for a
profiler (callgrind, cProfile) to look at. Nothing is timed.

    $PY bench/profile_side.py --db /tmp/bench.sqlite --prepare         fill the file once, natively
    valgrind --tool=callgrind --callgrind-out-file=w2-1.out \\
        $PY bench/profile_side.py --db /tmp/bench.sqlite --only W2 --times 1
    valgrind ... --callgrind-out-file=w2-3.out ... --times 3
    $PY bench/callgrind_diff.py w2-1.out w2-3.out --per 2              the cost of one run

The pair's untimed preparation (`before`) runs before every run, as in the
suite; the difference of two profiles leaves out the start-up, the filling
and the first run's warming of the caches.
"""

import argparse
import asyncio
import os
import sqlite3
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import async_mariadb_workloads  # noqa: E402
import async_workloads  # noqa: E402
import mariadb  # noqa: E402
import schema  # noqa: E402
import workloads  # noqa: E402

from Tessary.DB.Connector import AioMysqlConnector, AioSqliteConnector, MysqlConnector, Sqlite3Connector  # noqa: E402
from Tessary.DB.DB import DB  # noqa: E402

SYNC = {"W1": workloads.w1_build, "W2": workloads.w2_insert, "W3": workloads.w3_select_all,
        "W4": workloads.w4_point, "W5": workloads.w5_paging, "W6": workloads.w6_relations,
        "W6b": workloads.w6b_batched, "W7": workloads.w7_save_all}
ASYNC = {"W2": async_workloads.w2_insert, "W3": async_workloads.w3_select_all, "W4": async_workloads.w4_point,
         "W6": async_workloads.w6_relations}
ASYNC_MYSQL = {"W3": async_mariadb_workloads.w3_select_all, "W4": async_mariadb_workloads.w4_point}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--db", required=True, help="the SQLite file (made by --prepare)")
    p.add_argument("--prepare", action="store_true", help="fill --db (and the --mysql server) and exit")
    p.add_argument("--backend", default="sqlite", choices=("sqlite", "async", "mariadb", "async-mariadb"))
    p.add_argument("--only", help="the workload id (W1 … W7)")
    p.add_argument("--side", default="tessary", choices=("tessary", "raw"))
    p.add_argument("--times", type=int, default=1, help="runs of the side (0: setup only)")
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--mysql", help="mysql://user:password@host:port/database for the MariaDB backends")
    p.add_argument("--driver", choices=("native", "module"), help="TESSARY_DRIVER for Tessary's connector")
    return p.parse_args(argv)


def sizes(scale):
    return max(1, round(100_000 * scale)), max(1, round(1_000 * scale))


def prepare(args):
    users, owners = sizes(args.scale)
    if os.path.exists(args.db):
        os.unlink(args.db)
    schema.fill_sqlite(args.db, users, owners)
    if args.mysql:
        mariadb.fill(mariadb.settings_from_url(args.mysql), users, owners)


def make_pair(args, loop):
    users, owners = sizes(args.scale)
    if args.backend in ("mariadb", "async-mariadb"):
        import pymysql

        settings = mariadb.settings_from_url(args.mysql)
        raw = pymysql.connect(**settings)
        b = workloads.Backend("MariaDB", "%s", raw, users, owners, args.scale)
        if args.backend == "mariadb":
            DB.getInstance().connector = MysqlConnector(**settings)
            if args.only == "W2":
                return workloads.w2_insert(b, autocommit_raw=pymysql.connect(autocommit=True, **settings))
            return SYNC[args.only](b)
        DB.getInstance().connector = AioMysqlConnector(**settings)
        pool = loop.run_until_complete(async_mariadb_workloads.raw_pool(settings))
        return ASYNC_MYSQL[args.only](async_mariadb_workloads.AsyncMysqlBackend("MariaDB asyncio", loop, pool,
                                                                                users, args.scale))
    raw = sqlite3.connect(args.db, check_same_thread=False)
    b = workloads.Backend("SQLite", "?", raw, users, owners, args.scale)
    if args.backend == "sqlite":
        DB.getInstance().connector = Sqlite3Connector(args.db)
        return SYNC[args.only](b)
    DB.getInstance().connector = AioSqliteConnector(args.db)
    return ASYNC[args.only](async_workloads.AsyncBackend("SQLite asyncio", loop, b))


def main(argv=None):
    args = parse_args(argv)
    if args.prepare:
        prepare(args)
        return 0
    if args.driver:
        os.environ["TESSARY_DRIVER"] = args.driver
    loop = asyncio.new_event_loop()
    pair = make_pair(args, loop)
    side = pair.tessary if args.side == "tessary" else pair.raw
    for _ in range(args.times):
        if pair.before is not None:
            pair.before()
        side()
    if pair.after is not None:
        pair.after()
    connector = DB.getInstance().connector
    if connector.isAsync:
        loop.run_until_complete(connector.close())
    else:
        connector.close()
    loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
