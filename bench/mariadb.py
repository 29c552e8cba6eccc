"""A MariaDB server for the MariaDB workloads: a given one (a URL), or a
throw-away mariadbd on a data folder of its own, reachable on a Unix socket
only, stopped by its process id when the run ends.

The throw-away server writes its log at every commit but leaves flushing it
to disk to the system (innodb_flush_log_at_trx_commit=2): W2 commits every
INSERT on both sides, and a disk flush per row would time the disk, not the
client code the workloads compare."""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path
from urllib.parse import parse_qs, unquote, urlparse

DATABASE = "tessary_bench"
STARTUP_TIMEOUT = 120.0


def find_program(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/local/sbin:/sbin")


def settings_from_url(url):
    """mysql://user:password@host:port/database as pymysql.connect keywords;
    mysql://user@localhost/database?unix_socket=/path names a server on a
    Unix socket (a throw-away server shared by several runs)."""
    u = urlparse(url)
    if u.scheme != "mysql":
        raise ValueError(f"expected mysql://user:password@host:port/database, got {url!r}")
    settings = {"user": unquote(u.username or "root"), "password": unquote(u.password or ""),
                "database": u.path.lstrip("/") or DATABASE}
    socket = parse_qs(u.query).get("unix_socket")
    if socket:
        return {"unix_socket": socket[-1], **settings}
    return {"host": u.hostname or "127.0.0.1", "port": u.port or 3306, **settings}


def fill(settings, users, posts_for):
    """The benchmark's tables, made anew and filled, on the server of `settings`."""
    import pymysql

    from schema import fill_mysql

    con = pymysql.connect(**settings)
    try:
        fill_mysql(con, users, posts_for)
    finally:
        con.close()


class ThrowawayServer:
    def __init__(self, base: Path):
        self.base = base
        self.datadir = base / "data"
        self.socket = base / "sock"
        self.process = None

    def start(self):
        mariadbd, install_db = find_program("mariadbd"), find_program("mariadb-install-db")
        if not mariadbd or not install_db:
            raise RuntimeError("mariadbd / mariadb-install-db not found (Debian package mariadb-server)")
        if self.base.exists():
            shutil.rmtree(self.base)
        self.base.mkdir(parents=True)
        subprocess.run([install_db, "--no-defaults", f"--datadir={self.datadir}", "--user=root",
                        "--auth-root-authentication-method=normal"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = open(self.base / "server.log", "wb")
        self.process = subprocess.Popen(
            [mariadbd, "--no-defaults", f"--datadir={self.datadir}", f"--socket={self.socket}",
             "--skip-networking", "--user=root", f"--pid-file={self.base / 'mariadbd.pid'}",
             "--innodb-flush-log-at-trx-commit=2"],
            stdout=log, stderr=subprocess.STDOUT)
        self.wait_ready()
        import pymysql

        con = pymysql.connect(unix_socket=str(self.socket), user="root")
        with con.cursor() as cur:
            cur.execute(f"CREATE DATABASE IF NOT EXISTS {DATABASE}")
        con.close()
        return {"unix_socket": str(self.socket), "user": "root", "database": DATABASE}

    def wait_ready(self):
        import pymysql

        deadline = time.monotonic() + STARTUP_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"mariadbd exited with {self.process.returncode}; see {self.base / 'server.log'}")
            try:
                pymysql.connect(unix_socket=str(self.socket), user="root").close()
                return
            except pymysql.err.OperationalError:
                if time.monotonic() > deadline:
                    raise RuntimeError("mariadbd did not answer in time") from None
                time.sleep(0.2)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
