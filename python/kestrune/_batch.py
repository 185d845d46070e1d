"""Database.batch: gets and puts queued in a with block and run when it
ends, pipelined on a remote database."""

from ._errors import _KEYEMPTY, _NOTFOUND, error_for
from ._kestrune import strerror

_GET = "get"
_PUT = "put"


class Batch:
    """Calls on one database queued by get and put and run, in order, when
    the with block ends without raising (a block that raises runs none of
    them). Consecutive gets go as one get_many and consecutive puts as one
    put_many (while their flags are the same), so on a remote database each run of them is sent back to back
    without waiting for each reply.

    After the block, results holds what each call answered, in the order
    queued: a get's data (None for a key that has none), None for a put; and
    statuses each call's status (0, or KDB_NOTFOUND / KDB_KEYEMPTY for a
    missing key). Every call runs even after one fails; then the block's end
    raises Error for the first failure, with index set to its place among
    the calls and statuses and results set as above (None where a call
    failed). get and put answer the call's index into results. A run that
    cannot start (a closed handle or transaction, flags a batch refuses, a
    key that is not bytes) raises its error at once; the runs before it have
    run, and in a transaction aborting takes them back."""

    def __init__(self, db, txn=None):
        self._db = db
        self._txn = txn
        self._calls = []
        self.results = None
        self.statuses = None

    def get(self, key, flags=0):
        """Queues db.get(key, flags=flags) (flags: 0 or KDB_RMW, as get_many's)."""
        return self._queue((_GET, flags, key))

    def put(self, key, data, flags=0):
        """Queues db.put(key, data, flags=flags) (not KDB_APPEND, as put_many)."""
        return self._queue((_PUT, flags, (key, data)))

    def _queue(self, call):
        if self.results is not None:
            raise RuntimeError("this batch has already run")
        self._calls.append(call)
        return len(self._calls) - 1

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is None:
            self.run()
        else:
            self._calls = []
        return False

    def run(self):
        """Runs the queued calls (the with block's end does); see the class."""
        if self.results is not None:
            raise RuntimeError("this batch has already run")
        calls, self._calls = self._calls, []
        results, statuses = [], []
        start = 0
        while start < len(calls):
            kind, flags, _ = calls[start]
            end = start
            while end < len(calls) and calls[end][:2] == (kind, flags):
                end += 1
            many = self._db._get_many_statuses if kind == _GET else self._db._put_many_statuses
            answered, answered_statuses = many([argument for _, _, argument in calls[start:end]], txn=self._txn,
                                               flags=flags)
            results.extend(answered)
            statuses.extend(answered_statuses)
            start = end
        self.results, self.statuses = results, statuses
        for index, ((kind, _, _), status) in enumerate(zip(calls, statuses)):
            if status != 0 and not (kind == _GET and status in (_NOTFOUND, _KEYEMPTY)):
                failure = error_for(status, strerror(status))
                failure.index, failure.statuses, failure.results = index, statuses, results
                raise failure
