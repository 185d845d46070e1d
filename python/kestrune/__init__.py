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
(EINVAL) when used. Calls release the GIL while they run; calls on one
environment and everything made from it take turns.
"""

from ._errors import Conflict, Disconnected, Error, KeyEmpty, KeyExists, NotFound, TimedOut
from ._kestrune import *  # noqa: F401,F403  (constants and classes)
from ._kestrune import Cursor, Database, Environment, Transaction, env_create, remote_env_create, strerror, version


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


class Server:
    """Where a kestrune_db_svc server is reached: a host (its port mapper finds
    the server) or the server's Unix socket, and the waits. Each environment
    opened through it has a connection of its own."""

    def __init__(self, host="localhost", call_timeout_ms=0, server_timeout_s=0, socket_path=None):
        self.host = host
        self.call_timeout_ms = call_timeout_ms
        self.server_timeout_s = server_timeout_s
        self.socket_path = socket_path

    def create_env(self):
        """An environment handle on the server, not yet open."""
        return remote_env_create(self.host, self.call_timeout_ms, self.server_timeout_s, self.socket_path)

    def open_env(self, home="default", flags=0, mode=0):
        """An environment open on one of the server's homes (the last
        component of a path names it)."""
        return _opened(self.create_env(), home, flags, mode)

    def __repr__(self):
        if self.socket_path is not None:
            return f"kestrune.connect_socket({self.socket_path!r})"
        return f"kestrune.Server({self.host!r})"


def connect(host="localhost", call_timeout_ms=0, server_timeout_s=0):
    """The server at host. Nothing is sent until an environment is made:
    a missing server shows as Error (KDB_CLIENT_NOSERVER) from open_env.

    call_timeout_ms: the wait for each call (0: 30 s); server_timeout_s: how
    long the server keeps this client's unused transactions and cursors (0:
    the server's default)."""
    return Server(host, call_timeout_ms, server_timeout_s)


def connect_socket(path, call_timeout_ms=0, server_timeout_s=0):
    """The server whose Unix socket is at path (such as
    "/run/kestrune_db_svc/socket"): no port mapper is asked, and the server
    knows this process by its user id. Nothing is sent until an environment
    is made: a missing socket shows as Error (KDB_CLIENT_NOSERVER) from
    open_env. The waits are those of connect."""
    return Server(path, call_timeout_ms, server_timeout_s, socket_path=path)
