"""Database.get, Database.put and iterating a cursor, in every form their
arguments take: the common forms skip the general argument handling, and
must answer and fail exactly as the rest do."""

import threading

import pytest

import kestrune as k


def test_results_stay_valid_after_later_calls_and_the_transaction_end(env, name):
    db = env.open_db(name)
    with env.begin() as txn:
        for i in range(50):
            db.put(b"k%02d" % i, b"%d" % i * 40, txn=txn)
        db.put(b"empty", b"", txn=txn)
        inside = [db.get(b"k%02d" % i, txn=txn) for i in range(50)]
    outside = [db.get(b"k%02d" % i) for i in range(50)]
    with db.cursor() as cursor:
        walked = list(cursor)
    with env.begin() as txn:  # the store's memory is used again by these
        for i in range(50):
            db.put(b"k%02d" % i, b"x" * 300, txn=txn)
    expected = [b"%d" % i * 40 for i in range(50)]
    assert inside == expected and outside == expected
    assert db.get(b"empty") == b""
    assert walked[0] == (b"empty", b"") and walked[1:] == [(b"k%02d" % i, v) for i, v in enumerate(expected)]


def test_argument_forms_answer_as_the_general_form(env, name):
    db = env.open_db(name)
    db[b"k"] = b"v"
    txn = env.begin()
    keyword = "".join(["t", "x", "n"])  # a name that is not interned
    cases = [
        (lambda: db.get(b"k"), b"v"),
        (lambda: db.get(b"missing", b"fallback"), b"fallback"),
        (lambda: db.get(b"missing", default=b"fallback", txn=txn), b"fallback"),
        (lambda: db.get(key=b"k", txn=txn, flags=0), b"v"),
        (lambda: db.get(b"k", None, txn, 0), b"v"),
        (lambda: db.get(b"k", **{keyword: txn}), b"v"),
        (lambda: db.get(bytearray(b"k")), b"v"),
        (lambda: db.get(b"k", data=b"v", flags=k.KDB_GET_BOTH), b"v"),
        (lambda: db.get(b"k", partial=(0, 0)), b""),
        (lambda: db.put(b"p", b"1", txn=txn, flags=0), None),
        (lambda: db.put(key=b"q", data=memoryview(b"2"), **{keyword: txn}), None),
        (lambda: db.get(b"q", txn=txn), b"2"),
    ]
    for call, answer in cases:
        assert call() == answer
    txn.commit()
    assert db[b"p"] == b"1" and db[b"q"] == b"2"


def test_bad_calls_raise_what_the_general_form_raises(env, name, tmp_path):
    db = env.open_db(name)
    db[b"k"] = b"v"
    ended = env.begin()
    ended.commit()
    other_home = tmp_path / "other"
    other_home.mkdir()
    other = k.open_env(str(other_home), flags=k.KDB_CREATE | k.KDB_INIT_TXN)
    foreign = other.begin()
    closed = env.open_db(name)
    closed.close()
    cases = [
        (TypeError, None, lambda: db.get()),
        (TypeError, None, lambda: db.get(b"k", None, None, 0, None, None, None)),
        (TypeError, None, lambda: db.get(b"k", txn=None, **{"t" + "xn": None})),
        (TypeError, None, lambda: db.get(b"k", b"d", default=b"d")),
        (TypeError, None, lambda: db.get(b"k", colour=1)),
        (TypeError, None, lambda: db.get(b"k", txn=b"not a transaction")),
        (TypeError, None, lambda: db.put(b"k")),
        (TypeError, None, lambda: db.put(b"k", "text")),
        (k.Error, 22, lambda: db.get(b"k", txn=ended)),
        (k.Error, 22, lambda: db.put(b"k", b"v", txn=ended)),
        (k.Error, 22, lambda: db.get(b"k", txn=foreign)),
        (k.Error, 22, lambda: closed.get(b"k")),
        (k.Error, 22, lambda: closed.put(b"k", b"v")),
        (k.KeyExists, k.KDB_KEYEXIST, lambda: db.put(b"k", b"w", flags=k.KDB_NOOVERWRITE)),
    ]
    try:
        for error, code, call in cases:
            with pytest.raises(error) as raised:
                call()
            if code is not None:
                assert raised.value.code == code, call
    finally:
        foreign.abort()
        other.close()
    assert db[b"k"] == b"v"


def test_iterating_a_closed_or_finished_cursor(env, name):
    db = env.open_db(name)
    db[b"a"] = b"1"
    cursor = db.cursor()
    assert next(cursor) == (b"a", b"1")
    with pytest.raises(StopIteration):
        next(cursor)
    cursor.close()
    with pytest.raises(k.Error) as closed:
        next(cursor)
    assert closed.value.code == 22


def test_threads_mixing_fast_and_waiting_calls_all_finish(env, name):
    # Commits and writes without a transaction give up the GIL while they
    # hold the environment; the others keep it: none may wait for the other.
    db = env.open_db(name)
    errors = []

    def worker(n):
        try:
            for i in range(300):
                key = b"%d-%03d" % (n, i)
                with env.begin() as txn:
                    db.put(key, key, txn=txn)
                    assert db.get(key, txn=txn) == key
                db.put(key + b"-auto", key)
                assert db.get(key + b"-auto") == key
                with db.cursor() as cursor:
                    assert len(next(cursor)) == 2
        except Exception as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads), "a thread never finished: the calls wait on each other"
    assert errors == []
    assert sum(1 for _ in db.cursor()) == 4 * 300 * 2
