"""Connectors of the database handle."""

from types import TracebackType
from typing import Any, Coroutine, Iterable, Literal, Mapping, Sequence, TypeAlias, type_check_only

# How the SQLite connectors begin a transaction ("BEGIN <mode>"); the constructors take any case.
_TransactionMode: TypeAlias = Literal["IMMEDIATE", "DEFERRED", "EXCLUSIVE"]
# The value of a PRAGMA: ints and bools as numbers, strs as a quoted literal.
_PragmaValue: TypeAlias = int | str | bool
# How reads on read replicas follow the writes of the same thread or task.
_Consistency: TypeAlias = Literal["causal", "eventual"]

class BaseConnector:
    """Synchronous connector over DB-API connections: each thread gets one of its own, opened by
    connect() at the thread's first statement and closed when the thread ends (or by close()).
    Statements outside transaction() are committed when they complete (by the connection itself
    when `autocommit`), and rolled back when they fail. With `maxConnections` set, a thread that
    needs a connection while that many are open (held by threads, lent to scopes, or idle in the
    pool) takes an idle one, or waits up to `acquireTimeout` seconds for one, then raises
    TimeoutError. `with scope():` lends the calling thread a pooled connection for the block;
    release() gives a held one back. Idle connections are closed after `idleTimeout` seconds
    (never when None), and one reused after being idle `prePing` seconds (1 for True) is checked
    first and replaced when it no longer answers."""

    @property
    def isAsync(self) -> bool: ...
    @property
    def isReady(self) -> bool: ...
    con_type: int
    """0: INSERT column lists table-qualified; 1: single-quoted names."""
    paramstyle: str
    """'format' ("%s" kept, other '%' doubled when arguments are given) or 'qmark' ("%s" becomes "?")."""
    autocommit: bool
    """True when connect() returns a connection that commits each statement by itself."""
    @property
    def inTransaction(self) -> bool:
        """True inside a transaction() block of the calling thread."""
    @property
    def maxConnections(self) -> int | None: ...
    @property
    def acquireTimeout(self) -> float: ...
    @property
    def openConnections(self) -> int:
        """Connections open now: held by threads, lent to scopes and idle in the pool together."""
    @property
    def idleConnections(self) -> int:
        """Connections idle in the pool now."""
    @property
    def idleTimeout(self) -> float | None: ...
    @property
    def prePing(self) -> bool | float: ...
    def __init__(self, *, maxConnections: int | None = None, acquireTimeout: float = 30.0,
                 idleTimeout: float | None = None, prePing: bool | float = True) -> None: ...
    def connect(self) -> Any:
        """A new connection of the driver; subclasses override it."""
    def getCon(self) -> Any:
        """The calling thread's connection, opened on first use."""
    def begin(self, con: Any) -> None:
        """Start a transaction on `con` when it commits each statement by itself."""
    def translate(self, sql: str) -> str:
        """The text with its "%s" placeholders in the driver's style; quoted literals untouched."""
    def query(self, sql: str, args: Sequence[Any] | None = (), con: Any = None) -> Sequence[Sequence[Any]]: ...
    def write(self, sql: str, args: Sequence[Any] | None = (), con: Any = None) -> int | None: ...
    def transaction(self) -> Transaction:
        """A block on the calling thread's connection; inside another block of the same thread,
        a savepoint."""
    def close(self) -> None:
        """Closes every thread's connection and the idle ones."""
    def scope(self) -> Scope:
        """`with connector.scope():` one pooled connection lent to the calling thread for the block,
        rolled back and given back to the pool at its end; a scope inside another one joins it."""
    def release(self) -> None:
        """Gives the calling thread's connection back to the pool now (rolled back);
        RuntimeError inside a scope or a transaction() block."""
    def autoFiledAnnounce(self, col: Any) -> str:
        """The CREATE TABLE type text of the auto-increment key column `col`."""

class Scope:
    """A `with` block lending the calling thread one pooled connection of the connector; made by
    connector.scope()."""

    def __init__(self, connector: BaseConnector) -> None: ...
    @property
    def entered(self) -> bool: ...
    def __enter__(self) -> Any: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None, /) -> bool: ...

class Sqlite3Connector(BaseConnector):
    """SQLite through the native engine (driver="native", the default) or the sqlite3 module
    (driver="sqlite3"; TESSARY_DRIVER=module makes it the default); con_type 1, autoFiledAnnounce
    gives "INTEGER" (a rowid alias). ":memory:" is one shared-cache database for all threads of the
    connector (read uncommitted); close() starts a new one. `timeout` is the busy wait (5 s by
    default); transaction() blocks, and the package's own transactions, begin in `transactionMode`
    (IMMEDIATE by default); `pragmas` run on every connection it opens, after PRAGMA foreign_keys
    as `foreignKeys` says (on by default; a foreign_keys entry of `pragmas` wins)."""

    @property
    def path(self) -> str: ...
    @property
    def driver(self) -> str:
        """"native" or "sqlite3"."""
    transactionMode: _TransactionMode
    """How transaction() blocks begin; settable (checked), for the blocks begun afterwards."""
    timeout: float
    """Seconds a statement waits for another connection's lock; settable (checked)."""
    pragmas: dict[str, _PragmaValue]
    """The PRAGMAs run on every new connection (reading gives a copy); settable (checked)."""
    foreignKeys: bool
    """Whether new connections enforce foreign-key constraints; settable (checked), for the
    connections opened afterwards."""
    def __init__(self, path: str = ":memory:", *, maxConnections: int | None = None,
                 acquireTimeout: float = 30.0, driver: str | None = None, timeout: float = 5.0,
                 transactionMode: _TransactionMode = "IMMEDIATE",
                 pragmas: dict[str, _PragmaValue] | None = None, foreignKeys: bool = True,
                 idleTimeout: float | None = None, prePing: bool | float = True) -> None: ...

@type_check_only
class _SqliteCursor:
    """A cursor of a native SQLite connection: steps its statement as rows are fetched."""

    @property
    def connection(self) -> SqliteConnection: ...
    @property
    def description(self) -> tuple[tuple[str, None, None, None, None, None, None], ...] | None: ...
    @property
    def lastrowid(self) -> int | None: ...
    @property
    def rowcount(self) -> int: ...
    arraysize: int
    def execute(self, sql: str, parameters: Sequence[Any] = (), /) -> _SqliteCursor: ...
    def executemany(self, sql: str, parameters: Iterable[Sequence[Any]], /) -> _SqliteCursor: ...
    def fetchone(self) -> tuple[Any, ...] | None: ...
    def fetchmany(self, size: int = 1) -> list[tuple[Any, ...]]: ...
    def fetchall(self) -> list[tuple[Any, ...]]: ...
    def close(self) -> None: ...
    def __iter__(self) -> _SqliteCursor: ...
    def __next__(self) -> tuple[Any, ...]: ...

class SqliteConnection:
    """A native SQLite connection in autocommit mode (Sqlite3Connector's connect() makes them);
    transactions are explicit BEGIN/COMMIT statements. Errors are the sqlite3 module's classes."""

    @property
    def in_transaction(self) -> bool: ...
    @property
    def total_changes(self) -> int: ...
    @property
    def isolation_level(self) -> None: ...
    def cursor(self) -> _SqliteCursor: ...
    def execute(self, sql: str, parameters: Sequence[Any] = (), /) -> _SqliteCursor: ...
    def executemany(self, sql: str, parameters: Iterable[Sequence[Any]], /) -> _SqliteCursor: ...
    def commit(self) -> None: ...
    def rollback(self) -> None: ...
    def close(self) -> None: ...
    def interrupt(self) -> None: ...
    def __enter__(self) -> SqliteConnection: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None, /) -> bool: ...

class MysqlConnector(BaseConnector):
    """MySQL/MariaDB through the native engine on MariaDB Connector/C (driver="native", the
    default) or pymysql (driver="pymysql"; TESSARY_DRIVER=module makes it the default); con_type
    0, autoFiledAnnounce gives "<column type> NOT NULL AUTO_INCREMENT"."""

    host: str
    port: int
    user: str | None
    database: str | None
    unix_socket: str | None
    charset: str
    @property
    def driver(self) -> str:
        """"native" or "pymysql"."""
    @property
    def connectTimeout(self) -> float | None:
        """Seconds a new connection may take, the server's greeting and the login included."""
    @property
    def readTimeout(self) -> float | None:
        """Seconds a call waits for the server's answer before OperationalError; None: no limit."""
    @property
    def writeTimeout(self) -> float | None:
        """Seconds a call waits to send before OperationalError; None: no limit."""
    @property
    def replicas(self) -> tuple[MysqlConnector, ...]:
        """The read replicas' connectors; empty without replicas."""
    @property
    def consistency(self) -> _Consistency:
        """"causal": a thread's reads on a replica wait for its own writes; "eventual": they do not."""
    @property
    def causalTimeout(self) -> float:
        """Seconds a causal read waits on a replica before it runs on the primary."""
    @property
    def maxReplicaLag(self) -> float | None:
        """Seconds a replica may lag before reads skip it; None: not checked."""
    def __init__(self, host: str = "127.0.0.1", port: int = 3306, user: str | None = None, password: str = "",
                 database: str | None = None, unix_socket: str | None = None, charset: str = "utf8mb4", *,
                 maxConnections: int | None = None, acquireTimeout: float = 30.0,
                 driver: str | None = None, connectTimeout: float | None = 10,
                 readTimeout: float | None = None, writeTimeout: float | None = None,
                 idleTimeout: float | None = None, prePing: bool | float = True,
                 replicas: Sequence[str | Mapping[str, Any]] | None = None,
                 consistency: _Consistency = "causal", causalTimeout: float = 1.0,
                 maxReplicaLag: float | None = None) -> None: ...

@type_check_only
class _MysqlCursor:
    """A cursor of a native MariaDB connection: pymysql's Cursor (the whole result read by
    execute()) or, made with pymysql.cursors.SSCursor, its unbuffered SSCursor."""

    @property
    def connection(self) -> MysqlConnection | None: ...
    @property
    def description(self) -> tuple[tuple[Any, ...], ...] | None: ...
    @property
    def lastrowid(self) -> int | None: ...
    @property
    def rowcount(self) -> int: ...
    @property
    def rownumber(self) -> int: ...
    arraysize: int
    def execute(self, query: str, args: Any = None) -> int: ...
    def executemany(self, query: str, args: Iterable[Any]) -> int | None: ...
    def mogrify(self, query: str, args: Any = None) -> str: ...
    def fetchone(self) -> tuple[Any, ...] | None: ...
    def fetchmany(self, size: int | None = None) -> Sequence[tuple[Any, ...]]: ...
    def fetchall(self) -> Sequence[tuple[Any, ...]]: ...
    def nextset(self) -> None: ...
    def setinputsizes(self, *args: Any) -> None: ...
    def setoutputsizes(self, *args: Any) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> _MysqlCursor: ...
    def __exit__(self, *exc_info: Any) -> None: ...
    def __iter__(self) -> _MysqlCursor: ...
    def __next__(self) -> tuple[Any, ...]: ...

class MysqlConnection:
    """A native MariaDB connection (MysqlConnector's connect() makes them), used as a pymysql
    connection is; errors are pymysql.err's classes. One call at a time: another thread's call
    meanwhile raises ProgrammingError, and close() from another thread waits for the call."""

    def __init__(self, *, host: str = "localhost", port: int = 3306, user: str | None = None,
                 password: str = "", database: str | None = None, unix_socket: str | None = None,
                 charset: str = "utf8mb4", autocommit: bool | None = False, connect_timeout: float = 10,
                 read_timeout: float | None = None, write_timeout: float | None = None) -> None: ...
    @property
    def open(self) -> bool: ...
    def begin(self) -> None: ...
    def commit(self) -> None: ...
    def rollback(self) -> None: ...
    def close(self) -> None: ...
    def cursor(self, cursor: type | None = None) -> _MysqlCursor: ...
    def ping(self, reconnect: bool = True) -> None: ...
    def autocommit(self, value: bool, /) -> None: ...
    def get_autocommit(self) -> bool: ...
    def get_server_info(self) -> str: ...
    def insert_id(self) -> int | None: ...
    def affected_rows(self) -> int: ...
    def thread_id(self) -> int: ...
    def character_set_name(self) -> str: ...
    def escape(self, value: Any, /) -> str: ...
    def literal(self, value: Any, /) -> str: ...
    def __enter__(self) -> MysqlConnection: ...
    def __exit__(self, *exc_info: Any) -> None: ...

class Transaction:
    def __init__(self, connector: BaseConnector) -> None: ...
    def __enter__(self) -> Any: ...
    def __exit__(self, type: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> bool: ...

class AioSqliteConnector:
    """Asynchronous SQLite connector. With driver "native" (the default; TESSARY_DRIVER=module
    picks the other) each statement runs on the native engine, on the loop's thread, when it is
    awaited; a locked database is waited for by sleeping on the loop, for up to `timeout` s. With driver
    "sqlite3" every pooled connection runs its statements on the sqlite3 module, on a worker
    thread of its own, and completes futures on the awaiting loop. The pool grows on demand up
    to `maxsize`. ":memory:" is one shared in-memory database per connector (read uncommitted
    across its connections); close() starts a new one. con_type 1, autoFiledAnnounce gives
    "INTEGER". transaction() blocks, and the transaction a handed-out connection opens before its
    first write, begin in `transactionMode` (IMMEDIATE by default; `con.begin()` is a plain BEGIN);
    `pragmas` run on every pooled connection, after PRAGMA foreign_keys as `foreignKeys` says (on
    by default; a foreign_keys entry of `pragmas` wins)."""

    @property
    def isAsync(self) -> bool: ...
    @property
    def isReady(self) -> bool:
        """True once the first connection is open; reading any attribute inside a running loop
        starts the setup if it has not started there."""
    con_type: int
    @property
    def paramstyle(self) -> str: ...
    @property
    def maxsize(self) -> int: ...
    @property
    def path(self) -> str: ...
    @property
    def driver(self) -> str:
        """"native" or "sqlite3"."""
    transactionMode: _TransactionMode
    """How transaction() blocks begin; settable (checked), for the blocks begun afterwards."""
    timeout: float
    """Seconds a statement waits for another connection's lock; settable (checked)."""
    pragmas: dict[str, _PragmaValue]
    """The PRAGMAs run on every new connection (reading gives a copy); settable (checked)."""
    foreignKeys: bool
    """Whether new connections enforce foreign-key constraints; settable (checked), for the
    connections opened afterwards."""
    @property
    def idleTimeout(self) -> float | None:
        """Seconds after which an idle pooled connection is closed; None: never."""
    @property
    def prePing(self) -> bool | float:
        """As given to the constructor (SQLite connections need no check)."""
    def __init__(self, path: str = ":memory:", maxsize: int = 5, *, driver: str | None = None,
                 timeout: float = 5.0, transactionMode: _TransactionMode = "IMMEDIATE",
                 pragmas: dict[str, _PragmaValue] | None = None, foreignKeys: bool = True,
                 idleTimeout: float | None = None, prePing: bool | float = True) -> None: ...
    def getCon(self) -> Coroutine[Any, Any, AioSqliteConnection]:
        """A pooled connection; its work is committed by `await con.commit()` only."""
    def releaseCon(self, con: AioSqliteConnection) -> Coroutine[Any, Any, None]:
        """Roll back what is uncommitted on `con` and give it back to the pool."""
    def transaction(self) -> AioTransaction: ...
    def scope(self) -> AioScope: ...
    def close(self) -> Coroutine[Any, Any, None]: ...
    def autoFiledAnnounce(self, col: Any) -> str: ...

class AioSqliteConnection:
    """A connection of AioSqliteConnector, from getCon()."""

    @property
    def closed(self) -> bool: ...
    @property
    def driver(self) -> str:
        """"native" or "sqlite3", as its connector's when it was opened."""
    def commit(self) -> Coroutine[Any, Any, None]: ...
    def rollback(self) -> Coroutine[Any, Any, None]: ...
    def begin(self) -> Coroutine[Any, Any, None]: ...
    def close(self) -> Coroutine[Any, Any, None]: ...

class AioMysqlCursor:
    """A cursor of AioMysqlConnection: execute() runs a "%s" statement and keeps its whole
    result, which the fetch calls read (awaitables complete at once)."""

    @property
    def rowcount(self) -> int: ...
    @property
    def lastrowid(self) -> int | None: ...
    @property
    def description(self) -> tuple[tuple[Any, ...], ...] | None: ...
    @property
    def connection(self) -> AioMysqlConnection | None: ...
    def execute(self, query: str, args: Any = None) -> Coroutine[Any, Any, int]: ...
    def fetchone(self) -> Coroutine[Any, Any, tuple[Any, ...] | None]: ...
    def fetchmany(self, size: int | None = None) -> Coroutine[Any, Any, list[tuple[Any, ...]]]: ...
    def fetchall(self) -> Coroutine[Any, Any, list[tuple[Any, ...]]]: ...
    def close(self) -> Coroutine[Any, Any, None]: ...
    async def __aenter__(self) -> AioMysqlCursor: ...
    async def __aexit__(self, type: type[BaseException] | None, value: BaseException | None,
                        traceback: TracebackType | None) -> bool: ...

class AioMysqlConnection:
    """A connection of AioMysqlConnector on its native driver, from getCon(): MariaDB
    Connector/C in its non-blocking mode, driven by the event loop. One call at a time."""

    @property
    def closed(self) -> bool: ...
    def begin(self) -> Coroutine[Any, Any, None]: ...
    def commit(self) -> Coroutine[Any, Any, None]: ...
    def rollback(self) -> Coroutine[Any, Any, None]: ...
    def close(self) -> Coroutine[Any, Any, None]: ...
    def ensure_closed(self) -> Coroutine[Any, Any, None]: ...
    def cursor(self) -> Coroutine[Any, Any, AioMysqlCursor]: ...
    def thread_id(self) -> int: ...
    def get_server_info(self) -> str: ...

class AioMysqlConnector:
    """Asynchronous connector, natively on MariaDB Connector/C driven by the event loop
    (driver "native", the default) or on aiomysql's pool (driver "aiomysql"). The pool is made
    on the running loop; touched from another loop, the connector makes a new one. Pooled
    connections do not commit by themselves. con_type 0, autoFiledAnnounce gives
    "<column type> NOT NULL AUTO_INCREMENT"."""

    @property
    def isAsync(self) -> bool: ...
    @property
    def isReady(self) -> bool:
        """True once the pool is made; reading any attribute inside a running loop starts the
        setup if it has not started there."""
    con_type: int
    @property
    def paramstyle(self) -> str: ...
    @property
    def minsize(self) -> int: ...
    @property
    def maxsize(self) -> int: ...
    @property
    def pool(self) -> Any: ...
    @property
    def driver(self) -> str | None:
        """"native" or "aiomysql"."""
    host: str
    port: int
    user: str | None
    database: str | None
    unix_socket: str | None
    charset: str
    @property
    def connectTimeout(self) -> float | None:
        """Seconds a new connection may take, the server's greeting and the login included."""
    @property
    def readTimeout(self) -> float | None:
        """Seconds a call waits for the server's answer (aiomysql: a whole step) before
        OperationalError; None: no limit."""
    @property
    def writeTimeout(self) -> float | None:
        """Seconds a call waits to send before OperationalError; None: no limit."""
    @property
    def idleTimeout(self) -> float | None:
        """Seconds after which an idle pooled connection is closed; None: never."""
    @property
    def prePing(self) -> bool | float:
        """True: a connection taken from the pool after 1 s idle or more is pinged first and
        replaced when dead; a number: that threshold in seconds; False: never."""
    @property
    def replicas(self) -> tuple[AioMysqlConnector, ...]:
        """The read replicas' connectors; empty without replicas."""
    @property
    def consistency(self) -> _Consistency:
        """"causal": a task's reads on a replica wait for its own writes; "eventual": they do not."""
    @property
    def causalTimeout(self) -> float:
        """Seconds a causal read waits on a replica before it runs on the primary."""
    @property
    def maxReplicaLag(self) -> float | None:
        """Seconds a replica may lag before reads skip it; None: not checked."""
    def __init__(self, host: str = "127.0.0.1", port: int = 3306, user: str | None = None, password: str = "",
                 database: str | None = None, minsize: int = 1, maxsize: int = 10, unix_socket: str | None = None,
                 charset: str = "utf8mb4", driver: str | None = None, *, connectTimeout: float | None = 10,
                 readTimeout: float | None = None, writeTimeout: float | None = None,
                 idleTimeout: float | None = None, prePing: bool | float = True,
                 replicas: Sequence[str | Mapping[str, Any]] | None = None, consistency: _Consistency = "causal",
                 causalTimeout: float = 1.0, maxReplicaLag: float | None = None) -> None: ...
    def getCon(self) -> Coroutine[Any, Any, Any]:
        """A pooled connection (AioMysqlConnection, or aiomysql's on that driver); its work is
        committed by `await con.commit()` only."""
    def releaseCon(self, con: Any) -> Coroutine[Any, Any, None]:
        """Roll back what is uncommitted on `con` and give it back to the pool."""
    def transaction(self) -> AioTransaction: ...
    def scope(self) -> AioScope: ...
    def close(self) -> Coroutine[Any, Any, None]: ...
    def autoFiledAnnounce(self, col: Any) -> str: ...

class AioTransaction:
    """`async with connector.transaction() as con:` one pooled connection, committed when the
    block ends normally, rolled back when it raises, then given back. The task's statements on
    the connector without a connection run inside the block (tasks it creates do not). A block
    inside another one of the same connector in the same asyncio task is a savepoint on the
    outer block's connection; inside the task's scope, it is the transaction of the scope's
    connection."""

    def __init__(self, connector: AioSqliteConnector | AioMysqlConnector) -> None: ...
    async def __aenter__(self) -> Any: ...
    async def __aexit__(self, type: type[BaseException] | None, value: BaseException | None,
                        traceback: TracebackType | None) -> bool: ...
    def __enter__(self) -> Any:
        """Refused with TypeError: use `async with`."""
    def __exit__(self, *exc_info: Any) -> bool: ...

class AioScope:
    """`async with connector.scope() as con:` lends the task one pooled connection for the
    block: the task's statements on the connector without a connection run on it, each
    committed as it ends, and its transaction blocks use it. At the end whatever is left open on
    it is rolled back and it goes back to the pool. Inside the task's other scope or block of
    the same connector, it uses that one's connection and leaves it alone."""

    def __init__(self, connector: AioSqliteConnector | AioMysqlConnector) -> None: ...
    @property
    def connection(self) -> Any:
        """The connection lent to the block while it is entered, else None."""
    async def __aenter__(self) -> Any: ...
    async def __aexit__(self, type: type[BaseException] | None, value: BaseException | None,
                        traceback: TracebackType | None) -> bool: ...
    def __enter__(self) -> Any:
        """Refused with TypeError: use `async with`."""
    def __exit__(self, *exc_info: Any) -> bool: ...

# Which connector comes back is read from the URL's text at run time: typed Any, as the
# handle's `connector` is (each of the four connectors has attributes the others lack).
def connect(url: str, /, **options: Any) -> Any:
    """The connector a connection URL names:

    - sqlite:///relative.db, sqlite:////absolute.db, sqlite:///:memory: -> Sqlite3Connector
      (query: timeout, transactionMode, foreignKeys=1|0, idleTimeout, prePing, pragma.<name>=<value>)
    - mysql://user:password@host:port/database?charset=...&unix_socket=... -> MysqlConnector
      (query also: connectTimeout, readTimeout, writeTimeout, idleTimeout, in seconds; prePing)
    - sqlite+asyncio://... (query: maxsize and the SQLite ones) -> AioSqliteConnector
    - mysql+asyncio://... (query: minsize, maxsize and the MySQL ones) -> AioMysqlConnector

    prePing takes true/false (on/off, yes/no) or a number of seconds (0: every time).
    Every part is percent-decoded (an invalid escape is refused); the port is 1 to 65535; a
    query parameter must be one the connector takes, given once. Without ':password' no
    password is passed. `options` are further keyword arguments of the connector and win over
    the URL's. A malformed URL raises ValueError naming the faulty part; no error message
    shows the password (the constructor's own are scrubbed)."""

def dialect(connector: Any, con: Any = None) -> dict[str, Any]:
    """What a statement of `connector` may be written with on `con` (on the connector's own
    connection when None): kind ("sqlite" or "mysql"), isAsync, quote (the identifier quote),
    paramstyle ("qmark" or "format"), con_type, returning (INSERT ... RETURNING) and paramLimit
    (host parameters per statement). A connector of the application is read through its
    con_type (0: MySQL/MariaDB, another int: SQLite), else its paramstyle, else it is SQLite."""
