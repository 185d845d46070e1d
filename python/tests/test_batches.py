"""get_many and put_many: many records a call, pipelined on a remote
database, with the results and failures single calls would give."""

import errno

import pytest

import kestrune as k


def test_results_match_single_calls_and_missing_keys_are_none(env, name):
    db = env.open_db(name)
    pairs = [(b"a", b"1"), (bytearray(b"b"), b""), (b"c", b"\x00" * 5000)]
    assert db.put_many(pairs) is None
    db.put(b"d", b"single")
    keys = [b"d", b"missing", b"a", memoryview(b"c"), b"b", b"a"]
    got = db.get_many(keys)
    assert got == [db.get(bytes(key)) for key in keys]
    assert got == [b"single", None, b"1", b"\x00" * 5000, b"", b"1"]
    assert db.get_many(iter([b"a"])) == [b"1"]  # any iterable of keys
    db.put_many({b"a": b"from a dict"})
    assert db[b"a"] == b"from a dict"


@pytest.mark.parametrize("call, argument", [("get_many", []), ("put_many", []), ("put_many", {})])
def test_empty_batches(env, name, call, argument):
    db = env.open_db(name)
    assert getattr(db, call)(argument) == ([] if call == "get_many" else None)


def test_a_failing_put_names_its_index_and_the_rest_still_run(env, name):
    db = env.open_db(name)
    db[b"taken"] = b"first"
    with pytest.raises(k.KeyExists) as failed:
        db.put_many([(b"x", b"1"), (b"taken", b"second"), (b"y", b"2"), (b"taken", b"third")],
                    flags=k.KDB_NOOVERWRITE)
    assert failed.value.index == 1
    assert failed.value.code == k.KDB_KEYEXIST
    assert failed.value.statuses == [0, k.KDB_KEYEXIST, 0, k.KDB_KEYEXIST]
    assert db.get_many([b"x", b"taken", b"y"]) == [b"1", b"first", b"2"]
    # Single calls keep their attributes unset.
    with pytest.raises(k.KeyExists) as single:
        db.put(b"taken", b"again", flags=k.KDB_NOOVERWRITE)
    assert single.value.index is None and single.value.statuses is None


def test_a_failing_get_names_its_index_and_carries_every_result(env, name):
    db = env.open_db(name)
    db.put_many([(b"a", b"1"), (b"b", b"2")])
    too_long = b"x" * 600  # over the store's key limit: EINVAL for this key alone
    with pytest.raises(k.Error) as failed:
        db.get_many([b"a", b"missing", too_long, b"b", too_long])
    assert failed.value.code == errno.EINVAL and failed.value.index == 2
    assert failed.value.statuses == [0, k.KDB_NOTFOUND, errno.EINVAL, 0, errno.EINVAL]
    assert failed.value.results == [b"1", None, None, b"2", None]
    with pytest.raises(k.Error) as put_failed:
        db.put_many([(too_long, b"v"), (b"c", b"3")])
    assert put_failed.value.index == 0 and put_failed.value.statuses == [errno.EINVAL, 0]
    assert db[b"c"] == b"3"


def test_in_a_transaction_abort_takes_back_the_batch(env, name):
    db = env.open_db(name)
    db[b"k1"] = b"before"
    txn = env.begin()
    db.put_many([(b"k1", b"inside"), (b"k2", b"inside")], txn=txn)
    assert db.get_many([b"k1", b"k2"], txn=txn) == [b"inside", b"inside"]
    txn.abort()
    assert db.get_many([b"k1", b"k2"]) == [b"before", None]
    with env.begin() as txn:
        db.put_many([(b"k2", b"committed")], txn=txn)
    assert db.get_many([b"k2"]) == [b"committed"]
    with pytest.raises(k.Error) as ended:
        db.get_many([b"k1"], txn=txn)
    assert ended.value.code == errno.EINVAL


def test_record_numbers_as_keys(env, name):
    db = env.open_db(name, type=k.KDB_RECNO)
    for data in (b"one", b"two"):
        db.append(data)
    db.put_many([(3, b"three")])
    assert db.get_many([1, 3, 2, 9]) == [b"one", b"three", b"two", None]


@pytest.mark.parametrize("call, argument, flags, error", [
    ("put_many", [(b"k", b"v")], k.KDB_APPEND, k.Error),  # numbers must come back one at a time
    ("get_many", [b"k"], k.KDB_CONSUME, k.Error),  # answers a key, which get_many does not
    ("get_many", [b"k"], k.KDB_GET_BOTH, k.Error),  # takes data in
    ("get_many", ["str"], 0, TypeError),
    ("put_many", [(b"k", "str")], 0, TypeError),
    ("put_many", [(b"k", b"v", b"extra")], 0, TypeError),
    ("put_many", [b"kv"], 0, TypeError),
    ("get_many", [1], 0, TypeError),  # record numbers are for recno and queue
])
def test_bad_input_runs_nothing(env, name, call, argument, flags, error):
    db = env.open_db(name)
    with pytest.raises(error) as raised:
        getattr(db, call)(argument, flags=flags)
    if error is k.Error:
        assert raised.value.code == errno.EINVAL and raised.value.index is None
    assert b"k" not in db


def test_closed_database_raises(env, name):
    db = env.open_db(name)
    db.close()
    for call, argument in (("get_many", [b"k"]), ("put_many", [(b"k", b"v")])):
        with pytest.raises(k.Error) as closed:
            getattr(db, call)(argument)
        assert closed.value.code == errno.EINVAL


def test_large_batches(env, name):
    db = env.open_db(name)
    count = 10_000
    pairs = [(b"key%05d" % i, b"value%d" % i * (i % 7)) for i in range(count)]
    with env.begin() as txn:
        db.put_many(pairs, txn=txn)
    keys = [key for key, _ in pairs] + [b"key%05d" % count]
    got = db.get_many(keys)
    assert got[:-1] == [data for _, data in pairs] and got[-1] is None
    assert db.get(b"key09999") == got[9999]


def test_batch_runs_calls_in_order_with_results_and_statuses(env, name):
    db = env.open_db(name)
    db[b"old"] = b"0"
    with db.batch() as b:
        assert b.get(b"new") == 0
        b.put(b"new", b"1")
        b.get(b"new")
        b.put(b"old", b"2")
        b.put(b"third", b"3", flags=k.KDB_NOOVERWRITE)
        b.get(b"old")
        b.get(b"none")
    assert b.results == [None, None, b"1", None, None, b"2", None]
    assert b.statuses == [k.KDB_NOTFOUND, 0, 0, 0, 0, 0, k.KDB_NOTFOUND]
    with pytest.raises(RuntimeError):
        b.get(b"new")  # a batch runs once


def test_batch_failure_raises_after_every_call_ran(env, name):
    db = env.open_db(name)
    db[b"taken"] = b"first"
    with pytest.raises(k.KeyExists) as failed:
        with db.batch() as b:
            b.put(b"taken", b"second", flags=k.KDB_NOOVERWRITE)
            b.put(b"after", b"1")
            b.get(b"taken")
    assert failed.value.index == 0
    assert failed.value.statuses == b.statuses == [k.KDB_KEYEXIST, 0, 0]
    assert failed.value.results == b.results == [None, None, b"first"]
    assert db[b"after"] == b"1"


def test_batch_block_that_raises_runs_nothing(env, name):
    db = env.open_db(name)
    with pytest.raises(ValueError):
        with db.batch() as b:
            b.put(b"k", b"v")
            raise ValueError("leave the block")
    assert b"k" not in db and b.results is None


def test_batch_in_a_transaction(env, name):
    db = env.open_db(name)
    txn = env.begin()
    with db.batch(txn=txn) as b:
        b.put(b"k", b"v")
        b.get(b"k")
    assert b.results == [None, b"v"]
    txn.abort()
    assert b"k" not in db
