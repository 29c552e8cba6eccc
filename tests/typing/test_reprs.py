"""repr of the objects a session holds shows what each holds: an executor its
model and the connection it is bound to, a connector its kind and where it
connects (never the password), a paging controller its model, page and size;
model instances keep the dict's repr."""

import asyncio

import pytest

from Tessary.DB.Connector import (
    AioMysqlConnector,
    AioSqliteConnector,
    MysqlConnector,
    Sqlite3Connector,
    connect,
)
from Tessary.Ext.Folio import Folio
from Tessary.Model.Carrack import AsyncModelExecutor, ModelExecutor
from Tessary.Model.DataModel import DataModel
from Tessary.Model.ModelProperty import AutoIncrement, IntegerProperty, VarcharProperty


class Ledger(DataModel):
    id = IntegerProperty(isPrimaryKey=True, default=AutoIncrement)
    label = VarcharProperty(20)


@pytest.mark.parametrize("kind", [ModelExecutor, AsyncModelExecutor])
def test_executor_shows_its_model(kind):
    assert repr(kind(Ledger)) == f"<{kind.__name__} of Ledger>"


def test_executor_shows_the_connection_it_is_bound_to(tmp_path):
    connector = Sqlite3Connector(str(tmp_path / "ledger.db"))
    with connector.transaction() as con:
        assert repr(Ledger.getExecutor(con)) == f"<ModelExecutor of Ledger on {con!r}>"
    connector.close()


def test_asyncio_executor_shows_its_pooled_connection():
    async def bound():
        connector = AioSqliteConnector(":memory:")
        try:
            async with connector.transaction() as con:
                return repr(AsyncModelExecutor(Ledger, con)), repr(con)
        finally:
            await connector.close()

    shown, con = asyncio.run(bound())
    assert shown == f"<AsyncModelExecutor of Ledger on {con}>"


@pytest.mark.parametrize("connector, shown", [
    (Sqlite3Connector(), "<Sqlite3Connector path=':memory:'>"),
    (AioSqliteConnector("/tmp/ledger.db", maxsize=2), "<AioSqliteConnector path='/tmp/ledger.db'>"),
    (MysqlConnector(host="db.example", port=3307, user="clerk", password="s3cret", database="books"),
     "<MysqlConnector host='db.example' port=3307 user='clerk' database='books'>"),
    (AioMysqlConnector(user="clerk", password="s3cret", database="books", unix_socket="/run/db.sock"),
     "<AioMysqlConnector host='127.0.0.1' port=3306 user='clerk' database='books' unix_socket='/run/db.sock'>"),
    (connect("mysql://clerk:s3cret@db.example/books"),
     "<MysqlConnector host='db.example' port=3306 user='clerk' database='books'>"),
])
def test_connector_shows_kind_and_database_never_the_password(connector, shown):
    assert repr(connector) == shown
    assert "s3cret" not in repr(connector) and "s3cret" not in str(connector)


def test_mariadb_connector_in_use_shows_where_it_connects(mariadb_clean):
    p = mariadb_clean
    connector = MysqlConnector(host=p["host"], port=p["port"], user=p["user"], password=p.get("password") or "",
                               database=p["database"])
    try:
        assert [tuple(row) for row in connector.query("SELECT 1")] == [(1,)]  # connected
        assert repr(connector) == (f"<MysqlConnector host={p['host']!r} port={p['port']} user={p['user']!r} "
                                   f"database={p['database']!r}>")
    finally:
        connector.close()


@pytest.mark.parametrize("folio, shown", [
    (lambda: Folio(Ledger), "<Folio of Ledger page=1 pageSize=10>"),
    (lambda: Folio(Ledger, page=3, pageSize=25).setPage(4), "<Folio of Ledger page=4 pageSize=25>"),
    (lambda: Folio(Ledger, 2, 5).findForeign(), "<Folio of Ledger page=2 pageSize=5 findForeign>"),
    (lambda: Folio(Ledger).findForeignIn(), "<Folio of Ledger page=1 pageSize=10 findForeignIn>"),
])
def test_folio_shows_model_page_and_size(folio, shown):
    assert repr(folio()) == shown


def test_model_instance_keeps_the_dict_repr():
    row = Ledger(id=1, label="rent")
    assert repr(row) == repr({"id": 1, "label": "rent"})
    assert not isinstance(row, Ledger)
