"""RPC over TLS from Python: connect's tls argument, and what a server that
requires a client certificate answers to a client without one."""

import pytest

import kestrune as k


def test_tls_reaches_the_server_as_its_certificate_says(server):
    with k.connect("localhost", tls=server.tls).open_env(server.home_name, flags=k.KDB_CREATE) as env:
        env.ping()
        with env.open_db("tls.db", flags=k.KDB_CREATE) as db:
            db[b"k"] = b"over tls"
    # The record is the server's, whichever way it is read.
    with k.connect("localhost").open_env(server.home_name) as env:
        assert env.open_db("tls.db")[b"k"] == b"over tls"
    assert repr(k.connect("localhost", tls={"ca": "ca.crt"})) == "kestrune.Server('localhost', tls={'ca': 'ca.crt'})"


def test_refused_handshakes_raise_client_tls(server):
    cases = [
        ("no client certificate", {"ca": server.tls["ca"]}),
        ("a server the CA did not sign", {"ca": server.tls["cert"], "cert": server.tls["cert"],
                                          "key": server.tls["key"]}),
    ]
    for label, tls in cases:
        with pytest.raises(k.Error) as refused:
            k.connect("localhost", tls=tls).open_env(server.home_name)
        assert refused.value.code == k.KDB_CLIENT_TLS, label
        assert "TLS handshake" in str(refused.value), label


@pytest.mark.parametrize("tls, error, says", [
    ("ca.crt", TypeError, "tls must be a dict"),
    ({"ca": "ca.crt", "verify": False}, ValueError, "not 'verify'"),
    ({}, ValueError, "tls needs ca"),
    ({"ca": "ca.crt", "cert": "app.crt"}, ValueError, "cert and key together"),
])
def test_bad_tls_arguments_are_refused_before_anything_is_sent(tls, error, says):
    with pytest.raises(error, match=says):
        k.connect("localhost", tls=tls)
