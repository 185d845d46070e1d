"""The store's behaviour through the module, every scenario against the
embedded library and against a server."""

import pytest

import kestrune as k


def test_put_get_delete(env, name):
    db = env.open_db(name)
    db.put(b"alpha", b"1")
    db[b"beta"] = bytearray(b"2")  # any bytes-like object goes in
    db[memoryview(b"gamma")] = b"\x00\xff"
    assert db.get(b"alpha") == b"1"
    assert db[b"beta"] == b"2"
    assert db[b"gamma"] == b"\x00\xff"
    assert db.get(b"missing") is None
    assert db.get(b"missing", b"fallback") == b"fallback"
    assert b"alpha" in db and b"missing" not in db
    db[b"alpha"] = b"replaced"
    assert db[b"alpha"] == b"replaced"
    del db[b"alpha"]
    assert b"alpha" not in db
    with pytest.raises(k.NotFound) as missing:
        db[b"alpha"]
    assert isinstance(missing.value, KeyError)
    assert missing.value.code == k.KDB_NOTFOUND
    assert missing.value.message == k.strerror(k.KDB_NOTFOUND)
    with pytest.raises(KeyError):
        db.delete(b"alpha")


def test_nooverwrite_raises_key_exists_and_keeps_the_data(env, name):
    db = env.open_db(name)
    db[b"k"] = b"first"
    with pytest.raises(k.KeyExists) as exists:
        db.put(b"k", b"second", flags=k.KDB_NOOVERWRITE)
    assert exists.value.code == k.KDB_KEYEXIST
    assert db[b"k"] == b"first"


def test_with_block_commits_on_success_and_aborts_on_raise(env, name):
    db = env.open_db(name)
    with env.begin() as txn:
        db.put(b"kept", b"1", txn=txn)
    assert db[b"kept"] == b"1" and not txn.active
    with pytest.raises(RuntimeError):
        with env.begin() as txn:
            db.put(b"dropped", b"1", txn=txn)
            raise RuntimeError("leave the block")
    assert b"dropped" not in db
    explicit = env.begin()
    db.put(b"aborted", b"1", txn=explicit)
    explicit.abort()
    assert b"aborted" not in db
    with env.begin() as txn:  # ended inside the block: the exit has nothing to do
        db.put(b"early", b"1", txn=txn)
        txn.commit()
    assert db[b"early"] == b"1"


def test_transaction_sees_its_writes_and_others_see_them_at_commit(env, name):
    db = env.open_db(name)
    db[b"old"] = b"0"
    writer = env.begin()
    reader = env.begin()
    db.put(b"new", b"1", txn=writer)
    assert db.get(b"new", txn=writer) == b"1"
    assert db.get(b"new", txn=reader) is None
    assert b"new" not in db
    writer.commit()
    assert db[b"new"] == b"1"
    assert db.get(b"new", txn=reader) is None  # its snapshot was taken at begin
    reader.abort()


def test_nested_transactions(env, name):
    db = env.open_db(name)
    with env.begin() as parent:
        with parent.begin() as child:
            db.put(b"from-child", b"1", txn=child)
        assert db.get(b"from-child", txn=parent) == b"1"
        child = parent.begin()
        db.put(b"aborted-child", b"1", txn=child)
        child.abort()
        assert db.get(b"aborted-child", txn=parent) is None
        orphan = parent.begin()
        db.put(b"orphan", b"1", txn=orphan)
    # The parent's commit committed and freed the open nested one with it.
    assert not orphan.active
    with pytest.raises(k.Error) as closed:
        orphan.commit()
    assert closed.value.code == 22  # EINVAL
    assert db[b"from-child"] == b"1" and db[b"orphan"] == b"1"
    assert b"aborted-child" not in db
    with pytest.raises(RuntimeError):
        with env.begin() as parent:
            with parent.begin() as child:
                db.put(b"undone", b"1", txn=child)
            raise RuntimeError("abort the parent")
    assert b"undone" not in db


def test_cursor_walks_in_key_order(env, name):
    db = env.open_db(name)
    keys = [b"delta", b"alpha", b"echo", b"charlie", b"bravo"]
    for key in keys:
        db[key] = key.upper()
    with db.cursor() as cursor:
        assert list(cursor) == [(key, key.upper()) for key in sorted(keys)]
        assert cursor.set_range(b"c") == (b"charlie", b"CHARLIE")
        assert cursor.next() == (b"delta", b"DELTA")
        assert cursor.set(b"bravo") == (b"bravo", b"BRAVO")
        assert cursor.last() == (b"echo", b"ECHO")
        assert cursor.prev() == (b"delta", b"DELTA")
        with pytest.raises(k.NotFound):
            cursor.set_range(b"zulu")
        assert cursor.current() == (b"delta", b"DELTA")  # a failed step leaves it in place
        cursor.delete()
        with pytest.raises(k.KeyEmpty):
            cursor.current()
    assert cursor.closed
    assert b"delta" not in db


def test_cursor_over_sorted_duplicates(env, name):
    db = env.open_db(name, db_flags=k.KDB_DUPSORT)
    for data in (b"3", b"1", b"2"):
        db.put(b"dup", data)
    db.put(b"single", b"x")
    with db.cursor() as cursor:
        assert cursor.set(b"dup") == (b"dup", b"1")
        assert cursor.count() == 3
        assert cursor.next_dup() == (b"dup", b"2")
        assert cursor.get_both_range(b"dup", b"25") == (b"dup", b"3")
        with pytest.raises(k.NotFound):
            cursor.next_dup()
        assert cursor.next_nodup() == (b"single", b"x")
        cursor.first()
        assert [pair for pair in cursor] == [(b"dup", b"2"), (b"dup", b"3"), (b"single", b"x")]
    with pytest.raises(k.KeyExists):
        db.put(b"dup", b"2", flags=k.KDB_NODUPDATA)


def test_cursor_in_a_transaction(env, name):
    db = env.open_db(name)
    with env.begin() as txn:
        with db.cursor(txn=txn) as cursor:
            cursor.put(b"a", b"1")
            cursor.put(b"b", b"2")
            assert list(db.cursor(txn=txn)) == [(b"a", b"1"), (b"b", b"2")]
        assert b"a" not in db
    assert db[b"b"] == b"2"


def test_recno_keys_are_record_numbers(env, name):
    db = env.open_db(name, type=k.KDB_RECNO)
    assert [db.append(data) for data in (b"one", b"two", b"three")] == [1, 2, 3]
    assert db.put(None, b"four", flags=k.KDB_APPEND) == 4
    assert db[2] == b"two"
    assert db.get((3).to_bytes(4, "little")) == b"three"  # the raw 4-byte form goes in too
    del db[2]
    assert db.get(2, b"gone") == b"gone"
    with pytest.raises(k.KeyEmpty) as empty:
        db[2]
    assert isinstance(empty.value, KeyError) and empty.value.code == k.KDB_KEYEMPTY
    with db.cursor() as cursor:
        assert list(cursor) == [(1, b"one"), (3, b"three"), (4, b"four")]
        cursor.set_recno(3)
        assert cursor.get_recno() == 3
    assert db.stat()["bt_last_recno"] == 4


def test_queue_consume_takes_records_in_order(env, name):
    db = env.open_db(name, type=k.KDB_QUEUE, re_len=4)
    assert db.append(b"a") == 1
    assert db.append(b"bb") == 2
    assert db.consume() == (1, b"a   ")  # padded with re_pad, a space by default
    with env.begin() as txn:
        assert db.consume(txn=txn) == (2, b"bb  ")
        txn.abort()
    assert db.consume() == (2, b"bb  ")  # the aborted consume left it queued
    with pytest.raises(k.NotFound):
        db.consume()
    assert db.append(b"c") == 3  # numbers are never handed out twice


def test_second_writer_of_a_key_raises_conflict(env, name):
    db = env.open_db(name)
    first = env.begin()
    second = env.begin()
    db.put(b"contended", b"first", txn=first)
    with pytest.raises(k.Conflict) as conflict:
        db.put(b"contended", b"second", txn=second)
    assert conflict.value.code == k.KDB_LOCK_DEADLOCK
    second.abort()
    first.commit()
    with env.begin() as retry:
        db.put(b"contended", b"retried", txn=retry)
    assert db[b"contended"] == b"retried"


@pytest.mark.parametrize("type_, options, counts", [
    (k.KDB_BTREE, {"db_flags": k.KDB_DUP}, {"bt_magic": 0x053162, "bt_nkeys": 2, "bt_ndata": 3, "bt_metaflags": k.KDB_DUP}),
    (k.KDB_HASH, {}, {"hash_magic": 0x061561, "hash_nkeys": 2, "hash_ndata": 2}),
    (k.KDB_RECNO, {}, {"bt_magic": 0x053162, "bt_nkeys": 3, "bt_last_recno": 3}),
    (k.KDB_QUEUE, {"re_len": 8}, {"qs_magic": 0x042253, "qs_nkeys": 3, "qs_re_len": 8, "qs_cur_recno": 4}),
])
def test_stat_counts_by_type(env, name, type_, options, counts):
    db = env.open_db(name, type=type_, **options)
    if type_ in (k.KDB_RECNO, k.KDB_QUEUE):
        for data in (b"x", b"y", b"z"):
            db.append(data)
    else:
        db[b"a"] = b"1"
        db[b"b"] = b"1"
        db.put(b"b", b"2")
    assert db.get_type() == type_
    stat = db.stat()
    assert {field: stat[field] for field in counts} == counts


def test_key_range_and_join(env, name):
    primary = env.open_db(name)
    colour = env.open_db(name, "colour", db_flags=k.KDB_DUPSORT)
    size = env.open_db(name, "size", db_flags=k.KDB_DUPSORT)
    for fruit, c, s in [(b"apple", b"red", b"small"), (b"cherry", b"red", b"tiny"), (b"plum", b"red", b"small"),
                        (b"lime", b"green", b"small")]:
        primary[fruit] = c + b" " + s
        colour.put(c, fruit)
        size.put(s, fruit)
    assert primary.key_range(b"cherry") == (0.25, 0.25, 0.5)
    red = colour.cursor()
    small = size.cursor()
    red.set(b"red")
    small.set(b"small")
    with primary.join([red, small]) as joined:
        assert sorted(joined) == [(b"apple", b"red small"), (b"plum", b"red small")]


def test_closing_the_environment_ends_what_hangs_off_it(env, name):
    db = env.open_db(name)
    db[b"committed"] = b"1"
    cursor = db.cursor()
    txn = env.begin()
    db.put(b"never", b"1", txn=txn)
    env.close()
    for handle, use in [(db, lambda: db[b"committed"]), (cursor, cursor.first), (txn, txn.commit)]:
        with pytest.raises(k.Error) as closed:
            use()
        assert closed.value.code == 22, handle  # EINVAL, not a use of freed memory
    assert db.closed and cursor.closed and not txn.active and env.closed


def test_closing_a_database_closes_its_cursors(env, name):
    db = env.open_db(name)
    db[b"a"] = b"1"
    cursor = db.cursor()
    copy = cursor.dup()
    db.close()
    assert cursor.closed and copy.closed
    with pytest.raises(k.Error):
        cursor.first()
    again = env.open_db(name)
    assert again[b"a"] == b"1"


def test_wrong_argument_types_raise_before_any_call(env, name):
    db = env.open_db(name)
    recno = env.open_db(name, "numbers", type=k.KDB_RECNO)
    cases = [
        (TypeError, lambda: db.put("text", b"1")),
        (TypeError, lambda: db.put(b"k", 7)),
        (TypeError, lambda: db.get(1)),  # record numbers are for recno and queue only
        (ValueError, lambda: recno.get(-1)),
        (ValueError, lambda: recno.get(2**32)),
    ]
    for error, call in cases:
        with pytest.raises(error):
            call()


def test_transaction_of_another_environment_raises(env, name, tmp_path):
    other_home = tmp_path / "other"
    other_home.mkdir()
    with k.open_env(str(other_home), flags=k.KDB_CREATE) as other:
        db = env.open_db(name)
        with other.begin() as foreign:
            with pytest.raises(k.Error) as wrong:
                db.put(b"k", b"v", txn=foreign)
            assert wrong.value.code == 22


def test_library_errors_carry_code_and_text(env, name):
    db = env.create_database()
    with pytest.raises(k.Error) as refused:
        db.open(name, type=k.KDB_QUEUE, flags=k.KDB_CREATE)  # a new queue needs re_len
    assert type(refused.value) is k.Error
    assert refused.value.code == 22 and refused.value.message == k.strerror(22)
    with pytest.raises(k.Error) as missing:
        env.open_db(name, "absent", flags=0)
    assert missing.value.code == 2  # ENOENT


def test_partial_records_read_and_replace_a_window(env, name):
    db = env.open_db(name)
    db[b"k"] = b"0123456789"
    assert db.get(b"k", partial=(2, 3)) == b"234"
    assert db.get(b"k", partial=(20, 3)) == b""  # past the end: empty
    db.put(b"k", b"abc", partial=(8, 2))
    assert db[b"k"] == b"01234567abc"
    db.put(b"short", b"xy", partial=(3, 0))  # a record shorter than doff is padded with zeros
    assert db[b"short"] == b"\0\0\0xy"
    with db.cursor() as cursor:
        cursor.set(b"k")
        assert cursor.get(k.KDB_CURRENT, partial=(0, 2)) == (b"k", b"01")
        cursor.put(None, b"ZZ", flags=k.KDB_CURRENT, partial=(0, 2))
    assert db[b"k"] == b"ZZ234567abc"


def test_rename_and_remove_end_the_handle_that_did_them(env, name):
    db = env.open_db(name, "old")
    db[b"k"] = b"v"
    db.close()
    renamer = env.create_database()
    renamer.rename(name, "old", "new")
    assert renamer.closed
    assert env.open_db(name, "new", flags=0)[b"k"] == b"v"
    with pytest.raises(k.Error) as gone:
        env.open_db(name, "old", flags=0)
    assert gone.value.code == 2  # ENOENT
    remover = env.create_database()
    remover.remove(name, "new")
    assert remover.closed
    with pytest.raises(k.Error) as removed:
        env.open_db(name, "new", flags=0)
    assert removed.value.code == 2


def test_environment_remove_deletes_the_home_files(tmp_path):
    env = k.open_env(str(tmp_path), flags=k.KDB_CREATE)
    db = env.open_db("gone.db")
    db[b"k"] = b"v"
    env.remove(str(tmp_path))
    assert env.closed and db.closed
    with pytest.raises(k.Error) as missing:
        k.open_env(str(tmp_path))
    assert missing.value.code == 2  # no files there and no KDB_CREATE
