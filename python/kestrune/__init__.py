"""The kestrune store from Python, embedded or on a kestrune_db_svc server.

The classes are those of the C++ API: Environment, Database, Transaction
and Cursor, with the same operations and flags (the KDB_* constants of this
module). Keys and data are bytes (any bytes-like object goes in); keys of
recno and queue databases are record numbers, ints (4 bytes in this
machine's order also go in). A failed call raises Error, or one of its
subclasses, carrying the library's code and text. Environments, databases,
transactions and cursors are context managers: a transaction commits when
its block ends normally and aborts when the block raises; the others close.

The same calls work embedded and remote:

    env = kestrune.open_env("/path/to/home", flags=kestrune.KDB_CREATE)
    env = kestrune.connect("localhost").open_env("default")

Handles are closed when the last reference to them goes, and a handle the
library freed with its parent (a database with its environment, a cursor
with its database, a nested transaction with its parent) raises Error
(EINVAL) when used. Calls release the GIL while they run, except the
shortest ones on an embedded environment, which take less time than
releasing it would: Database.get, Database.put inside a transaction, and
the next item of a cursor (bytes keys and data, no flags). Calls on one
environment and everything made from it take turns.
"""

import os

from ._errors import Conflict, Disconnected, Error, KeyEmpty, KeyExists, NotFound, TimedOut
from ._kestrune import *  # noqa: F401,F403  (constants and classes)
from ._kestrune import Cursor, Database, Environment, Transaction, env_create, remote_env_create, strerror, version
from ._batch import Batch


def _batch(db, txn=None):
    """A Batch of gets and puts on this database (in txn, when not None),
    run when its with block ends:

        with db.batch() as b:
            b.put(b"k", b"v")
            b.get(b"k")
        b.results  # [None, b"v"]"""
    return Batch(db, txn)


Database.batch = _batch


def _discard(env):
    """Frees a handle whose open failed; the open's error is the one to report."""
    try:
        env.close()
    except Error:
        pass


def _opened(env, home, flags, mode):
    """env opened on home; on failure env is freed and the open's error raised."""
    try:
        env.open(home, flags, mode)
    except BaseException:
        _discard(env)
        raise
    return env


def open_env(home, flags=0, mode=0):
    """An embedded environment, open on the directory home."""
    return _opened(env_create(), home, flags, mode)


_TLS_KEYS = ("ca", "cert", "key")


def _tls_files(tls):
    """The files of connect's tls argument, as (ca, cert, key), each a path
    or None; (None, None, None) for plain TCP."""
    if tls is None:
        return None, None, None
    if not isinstance(tls, dict):
        raise TypeError("tls must be a dict with the keys ca, cert and key (PEM file paths), or None")
    unknown = sorted(set(tls) - set(_TLS_KEYS))
    if unknown:
        raise ValueError(f"tls takes the keys ca, cert and key, not {', '.join(map(repr, unknown))}")
    files = tuple(None if tls.get(name) is None else os.fspath(tls[name]) for name in _TLS_KEYS)
    if files == (None, None, None):
        raise ValueError("tls needs ca (the CA bundle the server's certificate must verify against), or cert and key")
    if (files[1] is None) != (files[2] is None):
        raise ValueError("tls needs cert and key together")
    return files


class Server:
    """Where a kestrune_db_svc server is reached: a host (its port mapper finds
    the server) or the server's Unix socket, the waits, and TLS. Each
    environment opened through it has a connection of its own."""

    def __init__(self, host="localhost", call_timeout_ms=0, server_timeout_s=0, socket_path=None, tls=None):
        self.host = host
        self.call_timeout_ms = call_timeout_ms
        self.server_timeout_s = server_timeout_s
        self.socket_path = socket_path
        self._tls_files = _tls_files(tls)
        self.tls = dict(tls) if tls is not None else None

    def create_env(self):
        """An environment handle on the server, not yet open."""
        ca, cert, key = self._tls_files
        # Several hosts are a replica set's members: the leader among them.
        hosts = self.host if self.socket_path is None and "," in self.host else None
        return remote_env_create(None if hosts else self.host, self.call_timeout_ms, self.server_timeout_s,
                                 self.socket_path, ca, cert, key, hosts)

    def open_env(self, home="default", flags=0, mode=0):
        """An environment open on one of the server's homes (the last
        component of a path names it)."""
        return _opened(self.create_env(), home, flags, mode)

    def __repr__(self):
        if self.socket_path is not None:
            return f"kestrune.connect_socket({self.socket_path!r})"
        tls = "" if self.tls is None else f", tls={self.tls!r}"
        return f"kestrune.Server({self.host!r}{tls})"


def connect(host="localhost", call_timeout_ms=0, server_timeout_s=0, tls=None):
    """The server at host. Nothing is sent until an environment is made:
    a missing server shows as Error (KDB_CLIENT_NOSERVER) from open_env.
    For a replica set, host names its members separated by commas
    ("db1,db2,db3"): each environment is made on the member that leads
    (Error KDB_CLIENT_NO_LEADER when none does within call_timeout_ms).

    call_timeout_ms: the wait for each call (0: 30 s); server_timeout_s: how
    long the server keeps this client's unused transactions and cursors (0:
    the server's default).

    tls: None for plain TCP, or a dict of PEM file paths for RPC over TLS:
    "ca", the CA bundle the server's certificate must verify against (its
    name must be host), and "cert" and "key", this client's certificate
    (whose name is the principal the server knows it as) and its key:

        kestrune.connect("db.example.org", tls={"ca": "ca.crt", "cert": "app.crt", "key": "app.key"})

    A server that does not offer TLS raises Error (KDB_CLIENT_NOTLS); a
    failed handshake, Error (KDB_CLIENT_TLS)."""
    return Server(host, call_timeout_ms, server_timeout_s, tls=tls)


def connect_socket(path, call_timeout_ms=0, server_timeout_s=0):
    """The server whose Unix socket is at path (such as
    "/run/kestrune_db_svc/socket"): no port mapper is asked, and the server
    knows this process by its user id. Nothing is sent until an environment
    is made: a missing socket shows as Error (KDB_CLIENT_NOSERVER) from
    open_env. The waits are those of connect."""
    return Server(path, call_timeout_ms, server_timeout_s, socket_path=path)
