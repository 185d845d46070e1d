"""The exceptions the kestrune module raises in place of the library's statuses."""


# Status codes, as in store.h and client.h.
_NOTFOUND = -30901
_KEYEXIST = -30902
_KEYEMPTY = -30903
_LOCK_DEADLOCK = -30904
_CLIENT_DISCONNECTED = -30960
_CLIENT_TIMEDOUT = -30961


class Error(Exception):
    """A call failed. code: the library's status (a KDB_* code or an errno
    value); message: its text, as db_strerror and client_strerror give it.
    Raised by get_many, put_many or a batch for one item: index, that
    item's place in the batch, and statuses, every item's status (0 for
    those that succeeded); get_many and a batch also set results, what
    every item answered (None where it failed). They are None for any
    other call."""

    index = None
    statuses = None
    results = None

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        return self.message


class NotFound(Error, KeyError):
    """KDB_NOTFOUND: no such key, pair or record, or a walk ran off its end."""

    __str__ = Error.__str__


class KeyEmpty(NotFound):
    """KDB_KEYEMPTY: a record number whose record was deleted or never written."""


class KeyExists(Error):
    """KDB_KEYEXIST: the key or pair exists and overwriting was refused."""


class Conflict(Error):
    """KDB_LOCK_DEADLOCK: another transaction wrote the key first; abort and retry."""


class Disconnected(Error):
    """The connection to the server is lost; the handle can no longer reach it."""


class TimedOut(Error):
    """No reply within the call timeout; the connection is closed, and whether
    the call took effect is unknown."""


_CLASSES = {
    _NOTFOUND: NotFound,
    _KEYEMPTY: KeyEmpty,
    _KEYEXIST: KeyExists,
    _LOCK_DEADLOCK: Conflict,
    _CLIENT_DISCONNECTED: Disconnected,
    _CLIENT_TIMEDOUT: TimedOut,
}


def error_for(code, message):
    """The exception for a status code."""
    return _CLASSES.get(code, Error)(code, message)


__all__ = ["Error", "NotFound", "KeyEmpty", "KeyExists", "Conflict", "Disconnected", "TimedOut"]
