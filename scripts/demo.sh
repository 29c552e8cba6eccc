#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root), builds, and runs the blog demo,
# examples/blog.py, on an embedded SQLite database. Extra arguments go to the
# demo, e.g. `--db mysql://user:password@host:3306/scratch` for MySQL/MariaDB
# (or set TESSARY_DB to that URL).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Not just the build tools: the executors import pymysql, and the asyncio
# connectors use aiomysql.
"$HERE/install-deps.sh" demo
source "$HERE/env.sh"
"$HERE/build.sh" >/dev/null
exec "$PY" "$ROOT/examples/blog.py" "$@"
