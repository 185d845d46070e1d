"""The embedded module beside Debian's python3-lmdb, over the same LMDB:
five lines of 100,000 keys (11 bytes) with 100-byte values, each timed on
both sides in an order that turns with the round; best of the rounds.

    /usr/bin/python3 python/bench/beside_lmdb.py build/rel/python [rounds] [keys]

Lines:
  load        every key put in one write transaction, then the commit
  scan        a cursor over all of them, in one transaction
  get, txn    every key read in one (read) transaction, in shuffled order
  get, each   every key read on its own: db.get(key) without a transaction
              (a read transaction of its own inside the store) beside one
              read transaction per get in python3-lmdb
  put, auto   every key put on its own, committed at once, without waiting
              for the disk (KDB_ENV_NOSYNC; lmdb.open(sync=False))

Both sides open their environment the way a user would, with the same
durability: the first four lines wait for the disk at commit, the last does
not. python3-lmdb is a benchmark peer only (bench/compare/install-deps
installs it); the module does not use it.
"""

import pathlib
import random
import shutil
import sys
import tempfile
import time

module_dir = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
count = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
sys.path.insert(0, module_dir)
import kestrune  # noqa: E402
import lmdb  # noqa: E402

MAP_SIZE = 1 << 30
VALUE = b"v" * 100
KEYS = [b"key%08d" % i for i in range(count)]
SHUFFLED = random.Random(7).sample(KEYS, len(KEYS))


class Ours:
    name = "kestrune"

    def __init__(self, home, nosync):
        flags = kestrune.KDB_CREATE | kestrune.KDB_INIT_TXN | (kestrune.KDB_ENV_NOSYNC if nosync else 0)
        self.env = kestrune.open_env(str(home), flags=flags)
        self.db = self.env.open_db("bench.db")

    def load(self):
        db = self.db
        with self.env.begin() as txn:
            for key in KEYS:
                db.put(key, VALUE, txn=txn)

    def scan(self):
        with self.env.begin() as txn, self.db.cursor(txn=txn) as cursor:
            for key, value in cursor:
                pass

    def get_txn(self):
        db = self.db
        with self.env.begin() as txn:
            for key in SHUFFLED:
                db.get(key, txn=txn)

    def get_each(self):
        db = self.db
        for key in SHUFFLED:
            db.get(key)

    def put_auto(self):
        db = self.db
        for key in KEYS:
            db.put(key, VALUE)

    def close(self):
        self.db.close()
        self.env.close()


class Lmdb:
    name = "python3-lmdb"

    def __init__(self, home, nosync):
        self.env = lmdb.open(str(home), map_size=MAP_SIZE, sync=not nosync)

    def load(self):
        with self.env.begin(write=True) as txn:
            for key in KEYS:
                txn.put(key, VALUE)

    def scan(self):
        with self.env.begin() as txn, txn.cursor() as cursor:
            for key, value in cursor:
                pass

    def get_txn(self):
        with self.env.begin() as txn:
            for key in SHUFFLED:
                txn.get(key)

    def get_each(self):
        env = self.env
        for key in SHUFFLED:
            with env.begin() as txn:
                txn.get(key)

    def put_auto(self):
        env = self.env
        for key in KEYS:
            with env.begin(write=True) as txn:
                txn.put(key, VALUE)

    def close(self):
        self.env.close()


LINES = [("load", "load", False), ("scan", "scan", False), ("get, txn", "get_txn", False),
         ("get, each", "get_each", False), ("put, auto", "put_auto", True)]


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def run_round(top, sides, r, best):
    """One round: each side in a fresh home for the lines that wait for the
    disk, then in another, no-sync, for the autocommit puts."""
    order = sides if r % 2 == 0 else sides[::-1]
    for nosync in (False, True):
        for side in order:
            home = pathlib.Path(top) / f"{side.name}-{r}-{int(nosync)}"
            home.mkdir()
            handle = side(home, nosync)
            for label, method, line_nosync in LINES:
                if line_nosync == nosync:
                    seconds = timed(getattr(handle, method))
                    key = (label, side.name)
                    best[key] = min(best.get(key, seconds), seconds)
            handle.close()
            shutil.rmtree(home)


with tempfile.TemporaryDirectory(dir="/var/tmp") as top:
    best = {}
    for r in range(rounds):
        run_round(top, [Ours, Lmdb], r, best)
    print(f"{count} keys of 11 bytes, values of 100 bytes, best of {rounds}")
    print(f"{'line':<10} {'kestrune s':>11} {'lmdb s':>9} {'ratio':>6}")
    for label, _, _ in LINES:
        ours, theirs = best[(label, "kestrune")], best[(label, "python3-lmdb")]
        print(f"{label:<10} {ours:>11.3f} {theirs:>9.3f} {ours / theirs:>5.2f}x")
