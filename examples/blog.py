"""A small blog on Tessary, end to end.

Declares users, profiles (one-to-one), posts (one-to-many) and tags
(many-to-many, through a generated junction model), creates the tables,
seeds a few thousand rows, then queries, loads related rows, pages, updates
and deletes, printing the SQL each step sends and the rows it gets back.
The same story then runs again through the asyncio connector.

    python3.13 examples/blog.py                                  # embedded SQLite
    python3.13 examples/blog.py --db mysql://user:pw@host:3306/scratch
    TESSARY_DB=mysql://root@127.0.0.1/scratch python3.13 examples/blog.py

A MySQL/MariaDB database named with --db is a scratch database: the demo
drops and re-creates the tables user, profile, post, tag and post_tag in it.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import os
import random
import sys
import time
import urllib.parse
import warnings
from typing import cast
from collections.abc import Awaitable
from contextlib import contextmanager
from decimal import Decimal

from Tessary.DB.Connector import AioMysqlConnector, AioSqliteConnector, MysqlConnector, Sqlite3Connector
from Tessary.DB.DB import DB
from Tessary.DB.Generator import TableGenerator
from Tessary.Ext.Folio import Folio, Page
from Tessary.Ext.Seeder import GeneratorRunner, data_task
from Tessary.Model.Carrack import AsyncModelExecutor
from Tessary.Model.DataModel import DataModel
from Tessary.Model.ModelProperty import (
    AutoIncrement,
    BooleanProperty,
    DateProperty,
    DateTimeProperty,
    DecimalProperty,
    ForeignKey,
    ForeignType,
    IntegerProperty,
    TextProperty,
    VarcharProperty,
)

# --------------------------------------------------------------------------
# The schema
# --------------------------------------------------------------------------


class User(DataModel):
    tableName = "user"
    id = IntegerProperty(isPrimaryKey=True, default=AutoIncrement)
    name = VarcharProperty(32)
    email = VarcharProperty(64)
    joined = DateProperty()
    # profile.user_id holds the user's id; one row per user.
    profile = ForeignKey(ForeignType.ONE_TO_ONE, "Profile", bindCol="id", targetBindCol="user_id")
    posts = ForeignKey(ForeignType.ONE_TO_MANY, "Post", bindCol="id", targetBindCol="user_id")


class Profile(DataModel):
    tableName = "profile"
    id = IntegerProperty(isPrimaryKey=True, default=AutoIncrement)
    user_id = IntegerProperty()
    city = VarcharProperty(32)
    bio = TextProperty(nullable=True)


class Post(DataModel):
    tableName = "post"
    id = IntegerProperty(isPrimaryKey=True, default=AutoIncrement)
    user_id = IntegerProperty()
    title = VarcharProperty(80)
    views = IntegerProperty(default=0)
    rating = DecimalProperty(3, 1, nullable=True)
    published = DateTimeProperty()
    draft = BooleanProperty(default=False)
    # The junction model post_tag (columns post_id, tag_id) is generated.
    tags = ForeignKey(ForeignType.MANY_TO_MANY, "Tag", bindCol="id", targetBindCol="id")


class Tag(DataModel):
    tableName = "tag"
    id = IntegerProperty(isPrimaryKey=True, default=AutoIncrement)
    label = VarcharProperty(20)


PostTag = Post.tags.middleModel
MODELS = (User, Profile, Post, Tag, PostTag)

# --------------------------------------------------------------------------
# Seed data: registered once, run once per database
# --------------------------------------------------------------------------

USERS, POSTS = 200, 2000
TAGS = ["python", "sqlite", "mariadb", "asyncio", "c++", "orm", "tips", "release"]
CITIES = ["Oslo", "Lima", "Pune", "Turin", "Accra", "Osaka", "Quito", "Perth"]
TOPICS = ["asyncio", "SQLite", "MariaDB", "joins", "indexes", "coroutines", "C++20", "paging"]
FORMS = ["Notes on {}", "{} in practice", "Why {} matters", "A tour of {}", "{} pitfalls", "Testing {}"]
EPOCH = datetime.datetime(2024, 1, 1, 8, 0)

# One generator for all tasks, re-seeded before each run so that both
# databases receive the same rows.
rng = random.Random()


@data_task(Tag, len(TAGS), group="blog")
def make_tag(time):
    return Tag(label=TAGS[time - 1])


@data_task(User, USERS, group="blog")
def make_user(time):
    # The profile is saved with its user and receives the user's new id.
    return User(name=f"user{time:03d}", email=f"user{time:03d}@example.org",
                joined=EPOCH.date() + datetime.timedelta(days=time),
                profile=Profile(city=rng.choice(CITIES), bio=None if time % 3 else f"Writes about {rng.choice(TOPICS)}."))


@data_task(Post, POSTS, group="blog")
def make_post(time):
    # Early users write more: the author's id leans towards small numbers.
    author = int(rng.triangular(1, USERS + 1, 1))
    # Tags given with their key only are linked, not saved again.
    tags = [Tag(id=k) for k in sorted(rng.sample(range(1, len(TAGS) + 1), rng.randint(0, 3)))]
    return Post(user_id=author, title=rng.choice(FORMS).format(rng.choice(TOPICS)),
                views=rng.randint(0, 5000), rating=Decimal(rng.randint(10, 50)).scaleb(-1) if time % 4 else None,
                published=EPOCH + datetime.timedelta(hours=7 * time), draft=rng.random() < 0.05, tags=tags)


# --------------------------------------------------------------------------
# Output: headings, aligned tables, and the statements the handle runs
# --------------------------------------------------------------------------


def heading(title):
    print(f"\n{title}\n{'=' * len(title)}")


def cell(value):
    if value is None:
        return "NULL"
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%d %H:%M")
    if isinstance(value, Decimal):  # SQLite may hand 4.0 back as 4
        return f"{value:.1f}"
    if isinstance(value, list):  # related rows: show their labels, titles or keys
        return ", ".join(str(v.get("label") or v.get("title") or v.get("id")) for v in value) or "-"
    if isinstance(value, dict):
        return f"#{value.get('id')}"
    return str(value)


def table(rows, columns, indent="  "):
    """Rows (mappings) as an aligned text table; numbers right-aligned."""
    text = [[cell(row.get(c)) for c in columns] for row in rows]
    widths = [max([len(c)] + [len(r[i]) for r in text]) for i, c in enumerate(columns)]
    numeric = [all(isinstance(row.get(c), (int, float, Decimal)) and not isinstance(row.get(c), bool)
                   for row in rows if row.get(c) is not None) for c in columns]

    def line(values):
        return indent + "  ".join(v.rjust(w) if n else v.ljust(w) for v, w, n in zip(values, widths, numeric)).rstrip()

    print(line(columns))
    print(indent + "  ".join("-" * w for w in widths))
    for r in text:
        print(line(r))


def pairs(mapping, keys, indent="  "):
    width = max(len(k) for k in keys)
    for k in keys:
        print(f"{indent}{k.ljust(width)}  {cell(mapping.get(k))}")


class StatementLog:
    """Records every statement the database handle runs, as (sql, args):
    executors go through the handle's execute, paging counts and raw SQL
    through its executeSql."""

    def __init__(self):
        self.entries = []

    def __enter__(self):
        handle = DB.getInstance()
        kind = type(handle)

        def execute(executor, con=None):
            self.entries.append(executor.sql.Build())
            return kind.execute(handle, executor=executor, con=con)

        def executeSql(text, args=(), con=None):
            self.entries.append((text, tuple(args or ())))
            return kind.executeSql(handle, text, args=args, con=con)

        handle.execute, handle.executeSql = execute, executeSql
        return self

    def __exit__(self, *exc):
        handle = DB.getInstance()
        del handle.execute, handle.executeSql

    def show(self, limit=None):
        shown = self.entries if limit is None else self.entries[:limit]
        for sql, args in shown:
            print("  SQL  " + sql.strip().replace("\n", "\n       "))
            if args:
                print(f"       {args!r}")
        if limit is not None and len(self.entries) > limit:
            print(f"  ... and {len(self.entries) - limit} more statements")


@contextmanager
def sql_shown(limit=None):
    log = StatementLog()
    with log:
        yield log
    log.show(limit)
    print()


# --------------------------------------------------------------------------
# The story, synchronously
# --------------------------------------------------------------------------

# Posts by a few prolific authors, about asyncio or SQLite, read often.
AUTHORS = [1, 2, 3, 5, 8]


def condition():
    return (Post.user_id.In(AUTHORS) & (Post.title.like("%asyncio%") | Post.title.like("%SQLite%"))
            & (Post.views >= 2500))


def create_tables(run_sql):
    heading("1. Tables from the model classes")
    for model in reversed(MODELS):
        run_sql(f"DROP TABLE IF EXISTS {model.tableName}")
    for model in MODELS:
        sql = TableGenerator(model).Build()[0]
        if model in (User, PostTag):
            print(sql)
        run_sql(sql)
    print(f"(and likewise {', '.join(m.tableName for m in MODELS if m not in (User, PostTag))})")


def seed_summary(counts, seconds):
    rows = [{"table": m.tableName, "rows": n} for m, n in zip(MODELS, counts)]
    table(rows, ["table", "rows"])
    print(f"  {sum(counts)} rows in {seconds:.2f} s")


def count_rows(run_sql):
    return [run_sql(f"SELECT count(*) FROM {m.tableName}")[0][0] for m in MODELS]


def seed():
    heading("2. Seeding with data_task and GeneratorRunner")
    print(f"  {len(TAGS)} tags, {USERS} users each with a profile, {POSTS} posts with up to 3 tags each\n")
    rng.seed(2024)
    started = time.perf_counter()
    # One transaction: the executors of the run use the handle's own
    # connection, which the block holds.
    with DB.getInstance().transaction():
        GeneratorRunner().run_group("blog")
    counts = count_rows(DB.getInstance().executeSql)
    seed_summary(counts, time.perf_counter() - started)
    return counts


def filtered_query():
    heading("3. A filtered query: IN, OR, LIKE and AND")
    print(f"  Post.user_id.In({AUTHORS}) & (Post.title.like('%asyncio%') | Post.title.like('%SQLite%'))")
    print("      & (Post.views >= 2500)\n")
    with sql_shown():
        posts = Post.getExecutor().findAllBy(condition())
    table(posts, ["id", "user_id", "title", "views", "rating", "published"])
    return posts


def deep_load(user_id):
    heading(f"4. User {user_id} with profile, posts and their tags, loaded deep")
    with sql_shown(limit=4) as log:
        user = User.getExecutor().findOneBy(User.id == user_id)
        User.getExecutor().findForeignKey(user, deep=True)
    summary = deep_summary(user)
    print(f"  {len(log.entries)} statements\n")
    profile = user["profile"]
    pairs({**user, "profile.city": profile["city"], "profile.bio": profile["bio"]},
          ["id", "name", "email", "joined", "profile.city", "profile.bio"])
    print()
    table(user["posts"], ["id", "title", "views", "published", "tags"])
    return summary


def deep_summary(user):
    return (user["profile"]["city"], [(p["id"], sorted(t["label"] for t in p["tags"])) for p in user["posts"]])


PAGE = dict(page=2, pageSize=8)


def page_query():
    return Folio(Post, **PAGE).filter(Post.views >= 4900).orderBy("post.views desc", "post.id")


def page_summary(page):
    return page.total, page.totalPage, [p["id"] for p in page.content]


def paging():
    heading("5. Page 2 of a filtered, ordered listing")
    with sql_shown():
        page = page_query().execute()
    print(f"  page {page.page} of {page.totalPage}, {page.pageSize} per page, {page.total} matching posts\n")
    table(page.content, ["id", "user_id", "title", "views", "draft"])
    return page_summary(page)


def update_with_related(user_id):
    heading(f"6. Updating user {user_id} together with its profile and posts")
    user = User.getExecutor().findOneBy(User.id == user_id)
    User.getExecutor().findForeignKey(user)  # profile and posts, without their tags
    edit(user)
    with sql_shown(limit=3) as log:
        User.getExecutor().update(user)
    print(f"  {len(log.entries)} statements: the profile, each of the {len(user['posts'])} posts, then the user\n")
    again = User.getExecutor().findForeignKey(User.getExecutor().findOneBy(User.id == user_id))
    pairs(edited(again), ["email", "city", "first post"])
    return edited(again)


def edit(user):
    user["email"] = "new.address@example.org"
    user["profile"]["city"] = "Reykjavik"
    user["posts"][0]["title"] = "Renamed: " + user["posts"][0]["title"]


def edited(user):
    return {"email": user["email"], "city": user["profile"]["city"], "first post": user["posts"][0]["title"]}


def delete_post(post_id):
    heading(f"7. Deleting post {post_id} and its tag links in one transaction")
    post = Post.getExecutor().findOneBy(Post.id == post_id)
    with sql_shown():
        with DB.getInstance().transaction() as con:
            PostTag.getExecutor(con).delete(filter=PostTag.post_id == post_id)
            Post.getExecutor(con).delete(post)
    left = Post.getExecutor().findAllBy(Post.id == post_id)
    links = DB.getInstance().executeSql("SELECT count(*) FROM post_tag WHERE post_id = %s", args=(post_id,))
    print(f"  post {post_id} rows left: {len(left)}, tag links left: {links[0][0]}")
    return len(left), links[0][0]


def sync_story():
    """Runs every step; returns what each step found, for the asyncio run to compare."""
    create_tables(DB.getInstance().executeSql)
    counts = seed()
    posts = filtered_query()
    doomed = posts[0]["id"] if posts else 1
    return {
        "seed": counts,
        "query": [p["id"] for p in posts],
        "deep": deep_load(7),
        "page": paging(),
        "update": update_with_related(7),
        "delete": (doomed, delete_post(doomed)),
    }


# --------------------------------------------------------------------------
# The same story with asyncio
# --------------------------------------------------------------------------


class AsyncSteps:
    """Each step of the story awaited through the asyncio connector; `rows`
    collects one summary line per step."""

    def __init__(self, expected):
        self.expected = expected
        self.rows = []

    async def step(self, name, key, work):
        log = StatementLog()
        with log:
            found = await work()
        self.rows.append({"step": name, "statements": len(log.entries),
                          "same as synchronous": "yes" if found == self.expected[key] else f"NO: {found!r}"})
        return found

    async def seed(self):
        rng.seed(2024)
        # Each task runs on a pooled connection of its own, committed when the task ends.
        await GeneratorRunner().arun()
        return await async_counts()

    # On the asyncio connector getExecutor() gives AsyncModelExecutor(model); it is named here so
    # that type checkers see the awaitables (statically getExecutor() is the synchronous executor).
    async def query(self):
        return [p["id"] for p in await AsyncModelExecutor(Post).findAllBy(condition())]

    async def deep(self):
        user = await AsyncModelExecutor(User).findOneBy(User.id == 7)
        await AsyncModelExecutor(User).findForeignKey(user, deep=True)
        return deep_summary(user)

    async def page(self):
        return page_summary(await cast("Awaitable[Page[Post]]", page_query().execute()))

    async def update(self):
        user = await AsyncModelExecutor(User).findOneBy(User.id == 7)
        await AsyncModelExecutor(User).findForeignKey(user)
        edit(user)
        await AsyncModelExecutor(User).update(user)
        again = await AsyncModelExecutor(User).findOneBy(User.id == 7)
        return edited(await AsyncModelExecutor(User).findForeignKey(again))

    async def delete(self):
        doomed = self.expected["delete"][0]
        post = await AsyncModelExecutor(Post).findOneBy(Post.id == doomed)
        async with DB.getInstance().connector.transaction() as con:
            await PostTag.getExecutor(con).delete(filter=PostTag.post_id == doomed)
            await AsyncModelExecutor(Post, con).delete(post)
        left = await AsyncModelExecutor(Post).findAllBy(Post.id == doomed)
        links = await DB.getInstance().executeSql("SELECT count(*) FROM post_tag WHERE post_id = %s", args=(doomed,))
        return doomed, (len(left), links[0][0])


async def async_counts():
    return [(await DB.getInstance().executeSql(f"SELECT count(*) FROM {m.tableName}"))[0][0] for m in MODELS]


async def async_story(connector, expected):
    heading("8. The same story through the asyncio connector")
    print(f"  {type(connector).__name__}: every call below is awaited; the executors are "
          f"{type(User.getExecutor()).__name__}s\n")
    handle = DB.getInstance()
    with warnings.catch_warnings():
        # MariaDB notes that it ignores the constraint names of CREATE TABLE
        # ("Name 'user_pk' ignored for PRIMARY key"); aiomysql turns server
        # notes into Python warnings.
        warnings.filterwarnings("ignore", message=r"Name '\w+' ignored for PRIMARY key")
        for model in reversed(MODELS):
            await handle.executeSql(f"DROP TABLE IF EXISTS {model.tableName}")
        for model in MODELS:
            await handle.executeSql(TableGenerator(model).Build()[0])
    steps = AsyncSteps(expected)
    started = time.perf_counter()
    await steps.step("seed with GeneratorRunner().arun()", "seed", steps.seed)
    await steps.step("filtered query", "query", steps.query)
    await steps.step("user 7 loaded deep", "deep", steps.deep)
    await steps.step("page 2 of the listing", "page", steps.page)
    await steps.step("update with related rows", "update", steps.update)
    await steps.step("delete in a transaction", "delete", steps.delete)
    table(steps.rows, ["step", "statements", "same as synchronous"])
    print(f"  in {time.perf_counter() - started:.2f} s")
    return all(row["same as synchronous"] == "yes" for row in steps.rows)


# --------------------------------------------------------------------------
# Choosing the database
# --------------------------------------------------------------------------


def mysql_settings(url):
    """host, port, user, password, database (and unix_socket) from
    mysql://user:password@host:port/database?unix_socket=/path"""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("mysql", "mariadb") or not parts.path.strip("/"):
        raise SystemExit(f"--db: expected mysql://user[:password]@host[:port]/database, got {url!r}")
    settings = {
        "host": parts.hostname or "127.0.0.1",
        "port": parts.port or 3306,
        "user": urllib.parse.unquote(parts.username or "root"),
        "password": urllib.parse.unquote(parts.password or ""),
        "database": parts.path.strip("/"),
    }
    socket = urllib.parse.parse_qs(parts.query).get("unix_socket")
    if socket:
        settings["unix_socket"] = socket[0]
    return settings


def describe(settings):
    if settings is None:
        return "embedded SQLite"
    return f"MySQL/MariaDB at {settings['host']}:{settings['port']}, database {settings['database']}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--db", default=os.environ.get("TESSARY_DB"),
                        help="mysql://user:password@host:port/database (default: embedded SQLite; "
                             "environment variable TESSARY_DB)")
    args = parser.parse_args(argv)
    settings = mysql_settings(args.db) if args.db else None

    print(f"Tessary blog demo on {describe(settings)}")
    handle = DB.getInstance()
    connector = MysqlConnector(**settings) if settings else Sqlite3Connector(":memory:")
    handle.connector = connector
    try:
        expected = sync_story()
    finally:
        connector.close()
    return 0 if asyncio.run(run_async(settings, expected)) else 1


async def run_async(settings, expected):
    connector = AioMysqlConnector(**settings) if settings else AioSqliteConnector(":memory:")
    DB.getInstance().connector = connector
    try:
        return await async_story(connector, expected)
    finally:
        await connector.close()


if __name__ == "__main__":
    sys.exit(main())
