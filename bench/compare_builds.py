"""Two builds of Tessary timed against the raw drivers in the same run: is
build B (the candidate) any slower than build A (the baseline)?

    scripts/bench.sh --compare BASE_BUILD [options]     B: a Release build of this checkout
    $PY bench/compare_builds.py --base BUILD_A --candidate BUILD_B [options]

Every round runs bench/run.py (this checkout's, for both builds: the same
workloads, digests and harness) once for A and once for B, each in a fresh
process whose PYTHONPATH and TESSARY_BUILD point at that build; the rounds
alternate which build goes first (A B, B A, A B, ...). Every process refills
the SQLite file and the MariaDB tables, and all of them share one MariaDB
server: a throw-away one started here, or --mysql.

For each workload, backend and engine the table gives A's and B's Tessary/raw
ratio (the median over the rounds, in CPU time and in wall-clock time) and
B/A of those medians, with each round's own B/A in brackets: a same-run ratio
of ratios, so the load other processes put on the machine cancels out as far
as it can. Below 1.00× B is faster. Exits with 1 when a run failed, when the
two sides of a pair did not do the same work, or when A and B did not.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import quote

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import drivers  # noqa: E402
import mariadb  # noqa: E402
import summarize  # noqa: E402

WORKLOADS = "W2,W3,W4,W5,W6"
BACKENDS = "sqlite,mariadb,async,async-mariadb"
ENGINES = "native,module"
BUILDS = ("A", "B")


class CompareError(Exception):
    """A run failed, or its results cannot be set beside the other build's."""


@dataclass
class Build:
    label: str       # "A" or "B"
    folder: Path     # the CMake build folder; the package is staged in folder/pkg
    source: str      # the checkout it was built from, with its commit, for the report


@dataclass
class Row:
    """One pair (workload, backend, engine) over every round of both builds."""
    key: tuple                    # (id, backend, engine)
    size: str
    runs: dict = field(default_factory=lambda: {b: [] for b in BUILDS})   # build -> [(cpu ratio, wall ratio)]
    engines: dict = field(default_factory=dict)                          # build -> connection type seen


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--base", required=True, help="build folder of A, the baseline (holds pkg/)")
    p.add_argument("--candidate", required=True, help="build folder of B, the candidate (holds pkg/)")
    p.add_argument("--rounds", type=int, default=3, help="runs of each build (default 3)")
    p.add_argument("--only", default=WORKLOADS, help=f"workload ids (default {WORKLOADS})")
    p.add_argument("--backends", default=BACKENDS, help=f"among {BACKENDS} (default: all four)")
    p.add_argument("--driver", default=ENGINES, help=f"engines Tessary runs on (default {ENGINES})")
    p.add_argument("--scale", type=float, default=1.0, help="multiplies every size (default 1)")
    p.add_argument("--repeats", type=int, default=5, help="timed runs per side in each run (default 5)")
    p.add_argument("--warmups", type=int, default=1, help="untimed runs per side first (default 1)")
    p.add_argument("--mysql", help="mysql://user:password@host:port/database of a server both builds use "
                                   "(its tables user and post are replaced); default: a throw-away mariadbd")
    p.add_argument("--workdir", help="folder for the runs' files and the server (default: a temporary one)")
    p.add_argument("--json", help="also write the comparison (and every run's figures) to this file")
    args = p.parse_args(argv)
    if args.rounds < 1 or args.repeats < 1 or args.warmups < 0:
        p.error("--rounds and --repeats take 1 or more, --warmups 0 or more")
    try:
        drivers.parse(args.driver)
    except ValueError as e:
        p.error(str(e))
    return args


# --- the builds -------------------------------------------------------------

def cmake_cache(folder):
    entries = {}
    try:
        with open(folder / "CMakeCache.txt") as f:
            for line in f:
                name, sep, value = line.rstrip("\n").partition("=")
                if sep and not name.startswith(("//", "#")):
                    entries[name.split(":", 1)[0]] = value
    except OSError:
        pass
    return entries


def source_of(cache):
    """The checkout a build came from and its commit (+ when it had local
    changes), as far as git can tell."""
    source = cache.get("CMAKE_HOME_DIRECTORY")
    if not source:
        return "unknown source"
    try:
        commit = subprocess.run(["git", "-C", source, "describe", "--always", "--dirty=+"],
                                capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        commit = ""
    return f"{source} {commit}".rstrip()


def check_build(label, folder):
    """A build folder timings mean something for: a staged package, no sanitizers."""
    folder = Path(folder).resolve()
    if not (folder / "pkg" / "Tessary").is_dir():
        raise CompareError(f"build {label}: {folder} holds no staged package (pkg/Tessary)")
    cache = cmake_cache(folder)
    if cache.get("TESSARY_SANITIZE") == "ON":
        raise CompareError(f"build {label}: {folder} is a sanitizer build; its timings mean nothing")
    return Build(label, folder, source_of(cache))


def environment(build):
    """The environment of a run on `build`: its package first on PYTHONPATH
    and no other build's package anywhere on it (the test packages stay)."""
    env = dict(os.environ)
    kept = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p and not (Path(p) / "Tessary").is_dir()]
    env["PYTHONPATH"] = os.pathsep.join([str(build.folder / "pkg"), *kept])
    env["TESSARY_BUILD"] = str(build.folder)
    env.pop(drivers.VARIABLE, None)   # run.py sets the engine of each group itself
    return env


def check_import(build):
    """The package a run on `build` imports is that build's: comparing a build
    with itself by mistake would report no change."""
    done = subprocess.run([sys.executable, "-c", "import Tessary; print(Tessary.__file__)"],
                          env=environment(build), capture_output=True, text=True, timeout=120)
    found = Path(done.stdout.strip() or ".").resolve()
    if done.returncode != 0 or not found.is_relative_to(build.folder / "pkg"):
        raise CompareError(f"build {build.label}: Tessary imported from {found} instead of "
                           f"{build.folder / 'pkg'}\n{done.stderr}")


# --- the runs ---------------------------------------------------------------

def order_of(round_index):
    """A B in the first round, B A in the second, and so on: neither build
    always runs on the machine as the other left it."""
    return BUILDS if round_index % 2 == 0 else BUILDS[::-1]


def run_once(args, build, mysql_url, work, round_index):
    out = work / f"round{round_index + 1}-{build.label}.json"
    log = work / f"round{round_index + 1}-{build.label}.log"
    command = [sys.executable, str(BENCH / "run.py"), "--only", args.only, "--backends", args.backends,
               "--driver", args.driver, "--scale", repr(args.scale), "--repeats", str(args.repeats),
               "--warmups", str(args.warmups), "--json", str(out), "--workdir", str(work)]
    if mysql_url:
        command += ["--mysql", mysql_url]
    with open(log, "w") as f:
        done = subprocess.run(command, env=environment(build), stdout=f, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        tail = "".join(log.read_text().splitlines(keepends=True)[-30:])
        raise CompareError(f"round {round_index + 1}, build {build.label} exited with {done.returncode}:\n{tail}")
    with open(out) as f:
        return json.load(f)["results"]


def run_rounds(args, builds, mysql_url, work):
    """{build label: [results of each round]}, with progress on stdout."""
    runs = {b.label: [] for b in builds}
    by_label = {b.label: b for b in builds}
    for r in range(args.rounds):
        for label in order_of(r):
            start = time.monotonic()
            print(f"round {r + 1}/{args.rounds}, build {label} …", end="", flush=True)
            runs[label].append(run_once(args, by_label[label], mysql_url, work, r))
            print(f" {time.monotonic() - start:.0f} s", flush=True)
    return runs


def with_server(args, work, body):
    """body(mysql URL or None): MariaDB is wanted by the chosen backends, on
    --mysql or on a throw-away server started (and stopped) here."""
    wanted = {b.strip() for b in args.backends.split(",")} & {"mariadb", "async-mariadb"}
    if args.mysql or not wanted:
        return body(args.mysql)
    server = mariadb.ThrowawayServer(work / "mariadb")
    print("MariaDB (starting a throw-away server shared by every run)", flush=True)
    settings = server.start()
    try:
        return body(f"mysql://{settings['user']}@localhost/{settings['database']}"
                    f"?unix_socket={quote(settings['unix_socket'])}")
    finally:
        server.stop()


# --- the comparison ---------------------------------------------------------

def pair_key(result):
    """(id, backend, engine) of one result of run.py: "W3 ref" for the dict
    floor, the backend without the engine --driver adds to its name."""
    name = result["id"] + (" ref" if result["work"].startswith("reference") else "")
    return name, summarize.plain_backend(result), result["driver"]


def collect(runs):
    """The rows of the table, in run.py's order; every run must hold the same
    pairs, and A's and B's sides must have done the same work."""
    first = runs["A"][0]
    rows = [Row(pair_key(r), r["size"]) for r in first]
    digests = [r["digest"] for r in first]
    for label in BUILDS:
        for n, results in enumerate(runs[label], 1):
            keys = [pair_key(r) for r in results]
            if keys != [row.key for row in rows]:
                raise CompareError(f"round {n} of build {label} holds other pairs than round 1 of A: {keys}")
            for row, result, digest in zip(rows, results, digests):
                if result["digest"] != digest:
                    raise CompareError(f"{' '.join(row.key)}: build {label} reported {result['digest']!r} in "
                                       f"round {n}, build A {digest!r} in round 1")
                row.runs[label].append((result["cpu_ratio"], result["ratio"]))
                row.engines.setdefault(label, result["engine"])
    return rows


def median_of(row, label, which):
    """Median over the rounds of a build's CPU (which=0) or wall (1) ratio."""
    values = [run[which] for run in row.runs[label] if run[which] is not None]
    return statistics.median(values) if values else None


def change_of(row, which):
    """B/A of the medians, and each round's own B/A (the runs of one round
    were made side by side)."""
    a, b = median_of(row, "A", which), median_of(row, "B", which)
    overall = b / a if a and b is not None else None
    rounds = [rb[which] / ra[which] for ra, rb in zip(row.runs["A"], row.runs["B"])
              if ra[which] and rb[which] is not None]
    return overall, rounds


def times(value):
    return "—" if value is None else f"{value:.2f}×"


def change_cell(row, which):
    overall, rounds = change_of(row, which)
    return f"**{times(overall)}** ({', '.join(times(v) for v in rounds)})"


HEADER = ("id", "backend", "engine", "size", "A: CPU / wall", "B: CPU / wall", "B/A CPU (rounds)",
          "B/A wall (rounds)")


def markdown(rows):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for row in rows:
        name, backend, engine = row.key
        cells = [name, backend, engine, row.size,
                 *(f"{times(median_of(row, b, 0))} / {times(median_of(row, b, 1))}" for b in BUILDS),
                 change_cell(row, 0), change_cell(row, 1)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def as_json(args, builds, rows, runs, started, seconds):
    return {
        "date": started, "seconds": round(seconds, 1), "rounds": args.rounds, "scale": args.scale,
        "repeats": args.repeats, "warmups": args.warmups,
        "builds": {b.label: {"folder": str(b.folder), "source": b.source} for b in builds},
        "pairs": [{"id": row.key[0], "backend": row.key[1], "driver": row.key[2], "size": row.size,
                   "engines": row.engines,
                   **{f"{b}_{kind}": median_of(row, b, i) for b in BUILDS for i, kind in enumerate(("cpu", "wall"))},
                   **{f"B_over_A_{kind}": change_of(row, i)[0] for i, kind in enumerate(("cpu", "wall"))},
                   **{f"B_over_A_{kind}_rounds": change_of(row, i)[1] for i, kind in enumerate(("cpu", "wall"))},
                   "rounds": row.runs} for row in rows],
        "runs": runs}


def compare(args):
    builds = [check_build("A", args.base), check_build("B", args.candidate)]
    for build in builds:
        check_import(build)
    started, start = time.strftime("%Y-%m-%d %H:%M"), time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tessary-compare-", dir=args.workdir) as work:
        runs = with_server(args, Path(work), lambda url: run_rounds(args, builds, url, Path(work)))
    rows = collect(runs)
    seconds = time.monotonic() - start
    print(f"\n{started}, {seconds / 60:.1f} min; Tessary/raw ratios, medians of {args.rounds} rounds "
          f"(each a median of {args.repeats} runs per side, scale {args.scale:g})")
    for b in builds:
        print(f"{b.label}: {b.folder} ({b.source})")
    print()
    print(markdown(rows))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(as_json(args, builds, rows, runs, started, seconds), f, indent=2, default=repr)


def main(argv=None):
    args = parse_args(argv)
    try:
        compare(args)
    except CompareError as e:
        print(f"\nerror: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
