"""Remote gets from Python: one call at a time against get_many and a
batch of the same keys, on one server, side by side.

Run on a test host of its own, with Release builds of the server and the
module:

    tests/isolated/run /usr/bin/python3 python/bench/get_many.py \\
        build/rel/server/kestrune_db_svc build/rel/python [rounds] [keys]

Each round times every form once over the same keys, in an order that
turns with the round; the medians of the rounds are printed as gets/s.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

server_binary, module_dir = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
count = int(sys.argv[4]) if len(sys.argv) > 4 else 20_000
if os.environ.get("KESTRUNE_ISOLATED") != "1":
    sys.exit("run on a test host of its own: tests/isolated/run /usr/bin/python3 " + " ".join(sys.argv))
sys.path.insert(0, module_dir)
import kestrune  # noqa: E402


def wait_ready(process, home):
    deadline = time.monotonic() + 20
    while True:
        try:
            kestrune.connect(call_timeout_ms=1000).open_env(home).close()
            return
        except kestrune.Error:
            if process.poll() is not None or time.monotonic() > deadline:
                sys.exit("the server did not start")
            time.sleep(0.05)


def one_at_a_time(db, keys):
    for key in keys:
        db.get(key)


def get_many_in(size):
    def run(db, keys):
        for start in range(0, len(keys), size):
            db.get_many(keys[start:start + size])
    run.__name__ = f"get_many({size})"
    return run


def batch_of(size):
    def run(db, keys):
        for start in range(0, len(keys), size):
            with db.batch() as b:
                for key in keys[start:start + size]:
                    b.get(key)
    run.__name__ = f"batch({size})"
    return run


with tempfile.TemporaryDirectory() as top:
    home = pathlib.Path(top) / "bench"
    home.mkdir()
    server = subprocess.Popen([server_binary, "-h", str(home)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_ready(server, home.name)
        env = kestrune.connect("localhost").open_env(home.name, flags=kestrune.KDB_CREATE | kestrune.KDB_INIT_TXN)
        db = env.open_db("bench.db")
        keys = [b"key%08d" % i for i in range(count)]
        with env.begin() as txn:
            db.put_many([(key, b"v" * 64) for key in keys], txn=txn)
        forms = [one_at_a_time, get_many_in(100), get_many_in(1000), batch_of(100)]
        rates = {form.__name__: [] for form in forms}
        for r in range(rounds):
            for form in forms[r % len(forms):] + forms[:r % len(forms)]:
                start = time.perf_counter()
                form(db, keys)
                rates[form.__name__].append(count / (time.perf_counter() - start))
        base = statistics.median(rates["one_at_a_time"])
        print(f"{count} gets of 64-byte records over TCP on loopback, {rounds} rounds, medians")
        for name, values in rates.items():
            median = statistics.median(values)
            print(f"{name:>16}: {median:>10.0f} gets/s  {median / base:5.2f}x")
        env.close()
    finally:
        server.terminate()
        server.wait(10)
