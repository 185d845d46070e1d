// kestrune.Environment: a home and the databases in it, embedded or remote.
#include <kestrune/client.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "bindings.h"
#include "errors.h"

namespace py = pybind11;

namespace kestrune::python {
namespace {

using Env = std::shared_ptr<EnvHandle>;

// Answers a status instead of raising, so that close can report a handle closed twice while
// __exit__ lets it pass.
int env_close(EnvHandle& self, uint32_t flags) {
  return locked(*self.session, [&] {
    if (self.env == nullptr) return kHandleClosed;
    Environment* env = self.env;
    // release() comes before the library's close and in the same hold of the mutex, so no other
    // thread can use the handle in between. The close then works on the local copy of the pointer.
    self.release();
    return env->close(flags);
  });
}

std::shared_ptr<DbHandle> create_database(const Env& self) {
  Database* db = nullptr;
  check(locked(*self->session,
               [&] { return self->env == nullptr ? kHandleClosed : self->env->create_database(&db, 0); }));
  // Reached only when check has passed, so db is set. The handle is made outside the lambda
  // because making one takes the session's mutex.
  return std::make_shared<DbHandle>(self, db);
}

}  // namespace

std::shared_ptr<TxnHandle> begin_transaction(const Env& self, const std::shared_ptr<TxnHandle>& parent,
                                             uint32_t flags) {
  check_txn_env(parent, self);
  Transaction* txn = nullptr;
  check(locked(*self->session, [&] {
    Transaction* p;
    // p is null without a parent, which begins a top-level transaction. A parent that has already
    // ended answers kHandleClosed, so a child is never begun as top-level by mistake.
    if (self->env == nullptr || !resolve_txn(parent, &p)) return kHandleClosed;
    return self->env->begin_transaction(p, &txn, flags);
  }));
  return std::make_shared<TxnHandle>(self, parent, txn);
}

void check_txn_env(const std::shared_ptr<TxnHandle>& txn, const std::shared_ptr<EnvHandle>& env) {
  // Compares the handle objects, not the homes: two Environment objects opened on the same
  // directory still count as different. No transaction passes. As this may raise, callers run it
  // before locked releases the GIL.
  if (txn && txn->env != env) raise_status(EINVAL);
}

void bind_environment(py::module_& m) {
  // No constructor is bound, so Python code gets an Environment from the functions below and
  // cannot make one by calling the class.
  py::class_<EnvHandle, Env> cls(m, "Environment",
                                 "A home directory (or a server's home) and the databases in it.\n"
                                 "Made by kestrune.open_env, kestrune.env_create or Server.open_env.");

  m.def(
      "env_create",
      [] {
        Environment* env = nullptr;
        // There is no session to lock yet: it is reached through the EnvHandle, which is made once
        // this call has succeeded.
        check(db_env_create(&env, 0));
        return std::make_shared<EnvHandle>(env, false);
      },
      "An embedded environment handle, not yet open (configure it, then open it).");

  m.def(
      "remote_env_create",
      [](std::optional<std::string> host, uint32_t call_timeout_ms, uint32_t server_timeout_s,
         std::optional<std::string> socket_path, std::optional<std::string> tls_ca,
         std::optional<std::string> tls_certificate, std::optional<std::string> tls_key,
         std::optional<std::string> hosts) {
        RemoteOptions options;
        // The options borrow their text from the parameters, which stay alive until the lambda
        // returns and so through the call below. None becomes null.
        options.host = host ? host->c_str() : nullptr;
        options.hosts = hosts ? hosts->c_str() : nullptr;
        options.socket_path = socket_path ? socket_path->c_str() : nullptr;
        options.call_timeout_ms = call_timeout_ms;
        options.server_timeout_s = server_timeout_s;
        options.tls_ca = tls_ca ? tls_ca->c_str() : nullptr;
        options.tls_certificate = tls_certificate ? tls_certificate->c_str() : nullptr;
        options.tls_key = tls_key ? tls_key->c_str() : nullptr;
        Environment* env = nullptr;
        int rc;
        {
          // The GIL is released by hand, since locked needs a session and none exists yet. The
          // block ends before check, which needs the GIL back to raise.
          py::gil_scoped_release nogil;
          rc = remote_env_create(&env, options);
        }
        check(rc);
        // The true marks the handle as remote, which makes the fast forms of get, put and __next__
        // hand their calls to the general ones.
        return std::make_shared<EnvHandle>(env, true);
      },
      py::arg("host") = py::none(), py::arg("call_timeout_ms") = 0, py::arg("server_timeout_s") = 0,
      py::arg("socket_path") = py::none(), py::arg("tls_ca") = py::none(), py::arg("tls_certificate") = py::none(),
      py::arg("tls_key") = py::none(), py::arg("hosts") = py::none(),
      "An environment handle on the server at host (None: localhost), or on its Unix socket at socket_path,\n"
      "not yet open; over TLS when any of tls_ca, tls_certificate and tls_key (PEM file paths) is given.\n"
      "hosts: a replica set's members, separated by commas: the one that leads is found and used.");

  cls.def(
      "open",
      [](const Env& self, std::optional<std::string> home, uint32_t flags, int mode) {
        check(locked(*self->session, [&] {
          return self->env == nullptr ? kHandleClosed : self->env->open(home ? home->c_str() : nullptr, flags, mode);
        }));
      },
      py::arg("home"), py::arg("flags") = 0, py::arg("mode") = 0);

  cls.def(
      "close", [](const Env& self, uint32_t flags) { check(env_close(*self, flags)); }, py::arg("flags") = 0,
      "Closes the environment: its databases and cursors close, its live transactions abort.");

  cls.def(
      "remove",
      [](const Env& self, std::string home, uint32_t flags) {
        check(locked(*self->session, [&] {
          if (self->env == nullptr) return kHandleClosed;
          Environment* env = self->env;
          // The handle is given up before the files are removed, so it counts as closed even when
          // remove fails.
          self->release();
          return env->remove(home.c_str(), flags);
        }));
      },
      py::arg("home"), py::arg("flags") = 0, "Closes this handle, then removes the environment's files in home.");

  cls.def(
      "set_cachesize",
      [](const Env& self, uint32_t gbytes, uint32_t bytes, int ncache) {
        check(locked(*self->session, [&] {
          return self->env == nullptr ? kHandleClosed : self->env->set_cachesize(gbytes, bytes, ncache);
        }));
      },
      py::arg("gbytes"), py::arg("bytes"), py::arg("ncache") = 1);

  cls.def(
      "set_verbose",
      [](const Env& self, uint32_t which, bool on) {
        check(locked(*self->session,
                     [&] { return self->env == nullptr ? kHandleClosed : self->env->set_verbose(which, on ? 1 : 0); }));
      },
      py::arg("which"), py::arg("on") = true);

  cls.def(
      "set_errpfx",
      [](const Env& self, std::optional<std::string> prefix) {
        check(locked(*self->session, [&] {
          if (self->env == nullptr) return kHandleClosed;
          self->env->set_errpfx(prefix ? prefix->c_str() : nullptr);
          // set_errpfx gives no status to pass on, so the lambda answers 0 for success; set_quiet
          // does the same.
          return 0;
        }));
      },
      py::arg("prefix"));

  cls.def(
      "set_quiet",
      [](const Env& self, bool quiet) {
        check(locked(*self->session, [&] {
          if (self->env == nullptr) return kHandleClosed;
          // This is the C stream, so replacing sys.stderr in Python does not redirect these
          // reports.
          self->env->set_errfile(quiet ? nullptr : stderr);
          return 0;
        }));
      },
      py::arg("quiet") = true, "Whether the library's reports stay off standard error.");

  cls.def("create_database", &create_database, "A database handle, not yet open (configure it, then open it).");

  cls.def(
      "open_db",
      [](const Env& self, std::optional<std::string> file, std::optional<std::string> database, int type,
         uint32_t flags, uint32_t db_flags, uint32_t re_len) {
        // create_database has let the mutex go by the time it returns, so another thread may close
        // the environment before it is taken again. That is why the pointer is tested once more
        // below.
        std::shared_ptr<DbHandle> db = create_database(self);
        check(locked(*self->session, [&] {
          Database* d = db->db;
          if (d == nullptr) return kHandleClosed;
          int rc = 0;
          // The settings have to precede open, and the first failure skips the remaining steps.
          // With db_flags=0 and re_len=16, set_flags is skipped, set_re_len(16) runs, and open
          // follows if that answered 0.
          if (db_flags != 0) rc = d->set_flags(db_flags);
          if (rc == 0 && re_len != 0) rc = d->set_re_len(re_len);
          if (rc == 0)
            rc = d->open(file ? file->c_str() : nullptr, database ? database->c_str() : nullptr, type, flags, 0);
          if (rc == 0) {
            // Keeps the same record of the type as Database.open does; without it, keys of a recno
            // or queue database would not be treated as numbers.
            db->type = d->get_type();
            db->numbered = db->type == KDB_RECNO || db->type == KDB_QUEUE;
          }
          return rc;
        }));
        return db;
      },
      py::arg("file"), py::arg("database") = py::none(), py::arg("type") = KDB_BTREE, py::arg("flags") = KDB_CREATE,
      py::arg("db_flags") = 0, py::arg("re_len") = 0,
      "create_database, set_flags(db_flags) and set_re_len(re_len) when not 0, then open.");

  cls.def("begin_transaction", &begin_transaction, py::arg("parent") = nullptr, py::arg("flags") = 0);
  cls.def("begin", &begin_transaction, py::arg("parent") = nullptr, py::arg("flags") = 0,
          "begin_transaction: a transaction, nested in parent when given.");

  // Read without the mutex and without testing env, so it still answers after the environment is
  // closed.
  cls.def_property_readonly("is_remote", [](const Env& self) { return self->remote; });
  cls.def_property_readonly("closed", [](const Env& self) {
    return locked(*self->session, [&] { return self->env == nullptr ? 1 : 0; }) != 0;
  });

  cls.def(
      "ping",
      [](const Env& self) {
        // Runs through locked, so other Python threads go on during the wait, but calls on this
        // session queue behind it.
        check(
            locked(*self->session, [&] { return self->env == nullptr ? kHandleClosed : remote_env_ping(self->env); }));
      },
      "Calls the server's null procedure (EINVAL for an embedded environment).");

  cls.def(
      "set_timeout",
      [](const Env& self, uint32_t ms) {
        check(locked(*self->session,
                     [&] { return self->env == nullptr ? kHandleClosed : remote_env_set_timeout(self->env, ms); }));
      },
      py::arg("ms"), "The wait for each call to the server, in milliseconds.");

  cls.def("__enter__", [](const Env& self) { return self; });
  cls.def("__exit__", [](const Env& self, py::handle, py::handle, py::handle) {
    int rc = env_close(*self, 0);
    // Closing the environment inside the with block is fine, while other failures raise. Returning
    // false keeps an exception from the block going.
    if (rc != kHandleClosed) check(rc);
    return false;
  });
}

}  // namespace kestrune::python
