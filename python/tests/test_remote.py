"""What only a server can do: stall and go away."""

import signal
import threading
import time

import pytest

import kestrune as k
from conftest import SERVER_SOCKET


def test_stalled_server_times_out_then_disconnects(server):
    env = k.connect(call_timeout_ms=300).open_env(server.home_name, flags=k.KDB_CREATE)
    db = env.open_db("stalled.db")
    db[b"k"] = b"v"
    server.process.send_signal(signal.SIGSTOP)
    try:
        with pytest.raises(k.TimedOut) as timed_out:
            db[b"k"]
        assert timed_out.value.code == k.KDB_CLIENT_TIMEDOUT
    finally:
        server.process.send_signal(signal.SIGCONT)
    with pytest.raises(k.Disconnected) as lost:
        db[b"k"]
    assert lost.value.code == k.KDB_CLIENT_DISCONNECTED
    with pytest.raises(k.Disconnected):
        env.close()
    assert env.closed and db.closed  # freed although the connection is gone
    assert k.connect().open_env(server.home_name).open_db("stalled.db")[b"k"] == b"v"


def test_environment_reports_remote(server, tmp_path):
    remote = k.connect().open_env(server.home_name)
    remote.ping()
    assert remote.is_remote
    remote.close()
    with k.open_env(str(tmp_path), flags=k.KDB_CREATE) as embedded:
        assert not embedded.is_remote
        with pytest.raises(k.Error) as not_remote:
            embedded.ping()
        assert not_remote.value.code == 22


def test_socket_and_tcp_reach_the_same_server(server, tmp_path):
    over_socket = k.connect_socket(SERVER_SOCKET).open_env(server.home_name, flags=k.KDB_CREATE)
    assert over_socket.is_remote
    over_socket.open_db("socket_and_tcp.db", flags=k.KDB_CREATE)[b"k"] = b"from the socket"
    over_tcp = k.connect().open_env(server.home_name)
    assert over_tcp.open_db("socket_and_tcp.db")[b"k"] == b"from the socket"
    over_tcp.close()
    over_socket.close()
    with pytest.raises(k.Error) as missing:
        k.connect_socket(str(tmp_path / "no-socket")).open_env(server.home_name)
    assert missing.value.code == k.KDB_CLIENT_NOSERVER


def test_other_threads_run_while_a_call_waits_on_the_server(server):
    env = k.connect(call_timeout_ms=5000).open_env(server.home_name, flags=k.KDB_CREATE)
    db = env.open_db("waiting.db")
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(db.get(b"k", b"answered")))
    server.process.send_signal(signal.SIGSTOP)
    try:
        waiter.start()
        time.sleep(0.3)
        # Holding the GIL through the call, the waiter would keep this thread
        # from waking until its call gave up, 5 s from now.
        assert waiter.is_alive() and outcome == []
    finally:
        server.process.send_signal(signal.SIGCONT)
    waiter.join()
    assert outcome == [b"answered"]
    env.close()


def test_failed_opens_raise_the_open_error(server, tmp_path):
    cases = [
        (lambda: k.open_env(str(tmp_path / "missing")), 2),  # ENOENT
        (lambda: k.open_env(str(tmp_path)), 2),  # no files there and no KDB_CREATE
        (lambda: k.connect().open_env("no-such-home"), k.KDB_SERVER_UNKNOWN_HOME),
    ]
    for open_, code in cases:
        with pytest.raises(k.Error) as failed:
            open_()
        assert failed.value.code == code


def test_a_list_of_hosts_finds_the_server_that_serves(server):
    # A name that does not resolve is passed over; a server in no replica
    # set serves everything itself.
    env = k.connect("no-such-host.invalid,localhost").open_env(server.home_name, flags=k.KDB_CREATE)
    env.open_db("hosts.db", flags=k.KDB_CREATE)[b"k"] = b"v"
    env.close()
    with pytest.raises(k.Error) as none:
        k.connect("no-such-host.invalid,another.invalid", call_timeout_ms=500).open_env(server.home_name)
    assert none.value.code == k.KDB_CLIENT_NO_LEADER
