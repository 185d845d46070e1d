"""Handles dropped without closing, and threads sharing an environment."""

import gc
import threading

import kestrune as k


def test_dropped_handles_close_and_abort_in_any_order(tmp_path):
    env = k.open_env(str(tmp_path), flags=k.KDB_CREATE)
    db = env.open_db("dropped.db")
    db[b"kept"] = b"1"
    txn = env.begin()
    nested = txn.begin()
    db.put(b"uncommitted", b"1", txn=nested)
    cursor = db.cursor(txn=nested)
    cursor.first()
    # The environment goes first, while everything made from it lives on.
    del env, db
    gc.collect()
    del txn
    gc.collect()
    del nested, cursor
    gc.collect()
    with k.open_env(str(tmp_path)) as env:
        db = env.open_db("dropped.db", flags=0)
        assert list(db.cursor()) == [(b"kept", b"1")]


def test_threads_share_one_environment(env, name):
    db = env.open_db(name)
    errors = []

    def writer(n):
        try:
            for i in range(100):
                key = b"%d-%03d" % (n, i)
                with env.begin() as txn:
                    db.put(key, key, txn=txn)
                assert db[key] == key
                with db.cursor() as cursor:
                    assert cursor.set(key) == (key, key)
        except Exception as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert db.stat()["bt_nkeys"] == 400
