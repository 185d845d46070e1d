"""Fixtures: an open environment on either backend (a fresh embedded home, or
a home of a kestrune_db_svc server this session starts), and databases
named after the running test, since remote tests share one server home."""

import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

import kestrune

# The server's home is named "default", so that the session of
# docs/python.md, which opens "default" on localhost, runs against it as
# written.
SERVER_HOME = "default"
# Where the server started here listens for local clients: its default.
SERVER_SOCKET = "/run/kestrune_db_svc/socket"
ENV_FLAGS = kestrune.KDB_CREATE | kestrune.KDB_INIT_TXN
# The operator's script that makes the certificates of RPC over TLS.
MAKE_CERTIFICATES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "tls" / "make-certificates"


def server_environment():
    """The environment for a server process: without the interpreter's
    sanitizer preload and options, which are for this process only."""
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "ASAN_OPTIONS"):
        env.pop(name, None)
    return env


class ServerProcess:
    """kestrune_db_svc -h <home>, started on this test host and stopped with
    the fixture that made it. It offers TLS without requiring it, with
    certificates made by the operator's script: tls is what connect takes
    to reach it over TLS as the client app.example.org."""

    def __init__(self, home, log_path):
        binary = os.environ.get("KESTRUNE_SERVER")
        if not binary or os.environ.get("KESTRUNE_ISOLATED") != "1":
            pytest.skip("remote tests run on a test host of their own (tests/isolated/run) with KESTRUNE_SERVER set")
        home.mkdir()
        certs = home.parent / "certs"
        subprocess.run(["/bin/sh", str(MAKE_CERTIFICATES), str(certs), "localhost", "app.example.org"],
                       check=True, capture_output=True)
        self.tls = {"ca": str(certs / "ca.crt"), "cert": str(certs / "app.example.org.crt"),
                    "key": str(certs / "app.example.org.key")}
        config = home.parent / "server.conf"
        config.write_text(f'[tls]\ncertificate = "{certs / "server.crt"}"\nkey = "{certs / "server.key"}"\n'
                          f'client_ca = "{certs / "ca.crt"}"\nrequired = false\n')
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.home_name = home.name
        self.process = subprocess.Popen([binary, "-c", str(config), "-h", str(home)], stdout=self.log,
                                        stderr=self.log, env=server_environment())
        self.wait_ready()

    def wait_ready(self, limit=20.0):
        deadline = time.monotonic() + limit
        while True:
            try:
                kestrune.connect(call_timeout_ms=1000).open_env(self.home_name).close()
                return
            except kestrune.Error:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    with open(self.log_path) as log:
                        pytest.fail(f"the server did not start: {log.read()}")
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    process = ServerProcess(tmp_path_factory.mktemp("server") / SERVER_HOME,
                            tmp_path_factory.getbasetemp() / "server.log")
    yield process
    process.stop()


@pytest.fixture(params=["embedded", "remote", "remote-tls", "socket"])
def env(request, tmp_path):
    if request.param == "embedded":
        environment = kestrune.open_env(str(tmp_path), flags=ENV_FLAGS)
    elif request.param in ("remote", "remote-tls"):
        server = request.getfixturevalue("server")
        tls = server.tls if request.param == "remote-tls" else None
        environment = kestrune.connect("localhost", tls=tls).open_env(server.home_name, flags=ENV_FLAGS)
    else:
        server = request.getfixturevalue("server")
        environment = kestrune.connect_socket(SERVER_SOCKET).open_env(server.home_name, flags=ENV_FLAGS)
    yield environment
    if not environment.closed:
        environment.close()


@pytest.fixture
def name(request):
    """A database file name unique to the running test and backend."""
    return re.sub(r"[^A-Za-z0-9_]", "_", request.node.name) + ".db"
