"""Remote gets from Python beside redis-py: one call at a time against
redis-py's GET, and get_many and a batch against redis-py's pipeline of
GETs, each side on its own server on loopback.

Run on a test host of its own, with Release builds of the server and the
module (bench/compare/install-deps installs redis-server and python3-redis):

    tests/isolated/run /usr/bin/python3 python/bench/beside_redis.py \\
        build/rel/server/kestrune_db_svc build/rel/python [rounds] [keys]

Both stores hold the same keys (11 bytes) with 100-byte values; every round
times each form on both sides over all the keys, in an order that turns
with the round; the medians of the rounds are printed as gets/s, with the
ratio of redis-py's rate to ours (<= 1 where ours is as fast or faster).
redis-py is a benchmark peer only; the module does not use it.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

server_binary, module_dir = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
count = int(sys.argv[4]) if len(sys.argv) > 4 else 20_000
if os.environ.get("KESTRUNE_ISOLATED") != "1":
    sys.exit("run on a test host of its own: tests/isolated/run /usr/bin/python3 " + " ".join(sys.argv))
sys.path.insert(0, module_dir)
import kestrune  # noqa: E402
import redis  # noqa: E402

REDIS_PORT = 6399
VALUE = b"v" * 100
KEYS = [b"key%08d" % i for i in range(count)]


def wait_until(ready, process, what):
    deadline = time.monotonic() + 20
    while True:
        try:
            return ready()
        except (kestrune.Error, redis.exceptions.ConnectionError):
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"{what} did not start")
            time.sleep(0.05)


def ours_one(db):
    for key in KEYS:
        db.get(key)


def ours_get_many(size):
    def run(db):
        for start in range(0, count, size):
            db.get_many(KEYS[start:start + size])
    return run


def ours_batch(size):
    def run(db):
        for start in range(0, count, size):
            with db.batch() as b:
                for key in KEYS[start:start + size]:
                    b.get(key)
    return run


def redis_one(client):
    for key in KEYS:
        client.get(key)


def redis_pipeline(size):
    def run(client):
        for start in range(0, count, size):
            pipe = client.pipeline(transaction=False)
            for key in KEYS[start:start + size]:
                pipe.get(key)
            pipe.execute()
    return run


# (form, ours, redis-py's)
FORMS = [
    ("one at a time", ours_one, redis_one),
    ("get_many / pipeline, 100", ours_get_many(100), redis_pipeline(100)),
    ("get_many / pipeline, 1000", ours_get_many(1000), redis_pipeline(1000)),
    ("batch / pipeline, 100", ours_batch(100), redis_pipeline(100)),
]


def rate(call, handle):
    start = time.perf_counter()
    call(handle)
    return count / (time.perf_counter() - start)


with tempfile.TemporaryDirectory() as top:
    home = pathlib.Path(top) / "bench"
    home.mkdir()
    ours_server = subprocess.Popen([server_binary, "-h", str(home)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
    redis_server = subprocess.Popen(["redis-server", "--port", str(REDIS_PORT), "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--dir", top], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: kestrune.connect(call_timeout_ms=1000).open_env(home.name).close(), ours_server,
                   "kestrune_db_svc")
        client = redis.Redis(host="127.0.0.1", port=REDIS_PORT)
        wait_until(client.ping, redis_server, "redis-server")
        env = kestrune.connect("localhost").open_env(home.name, flags=kestrune.KDB_CREATE | kestrune.KDB_INIT_TXN)
        db = env.open_db("bench.db")
        with env.begin() as txn:
            db.put_many([(key, VALUE) for key in KEYS], txn=txn)
        client.mset({key: VALUE for key in KEYS})
        rates = {label: ([], []) for label, _, _ in FORMS}
        for r in range(rounds):
            turned = FORMS[r % len(FORMS):] + FORMS[:r % len(FORMS)]
            for label, ours, theirs in turned:
                sides = [(0, ours, db), (1, theirs, client)]
                for side, call, handle in sides if r % 2 == 0 else sides[::-1]:
                    rates[label][side].append(rate(call, handle))
        print(f"{count} gets of 100-byte values over TCP on loopback, {rounds} rounds, medians")
        print(f"{'form':<26} {'kestrune gets/s':>15} {'redis-py gets/s':>15} {'redis/ours':>10}")
        for label, (ours, theirs) in rates.items():
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"{label:<26} {a:>15.0f} {b:>15.0f} {b / a:>9.2f}x")
        env.close()
        client.close()
    finally:
        for process in (ours_server, redis_server):
            process.terminate()
            process.wait(10)
