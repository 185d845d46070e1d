/*
 * Lists a server's homes and removes databases. The list makes one statistics call from the
 * options alone, while the drop works through the environment of a session that must already be
 * connected. Both end in the same flush check, so a result line that cannot be written gives a
 * failure status, even when the drop itself has already happened.
 */
#include "catalog_commands.h"

#include <kestrune/client.h>
#include <kestrune/server_stats.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "command_support.h"
#include "conflict_retry.h"
#include "escape.h"

namespace kestrune::tools {
namespace {

int written(std::FILE* out, std::FILE* err, Command c) {
  if (std::fflush(out) != 0 || std::ferror(out)) {
    return fail(err, c, std::string("write error: ") + std::strerror(errno));
  }
  return kExitOk;
}

}  // namespace

int run_list(const Options& o, std::FILE* out, std::FILE* err) {
  ServerStats stats;
  int rc = server_stats_get(remote_options(o), &stats);
  if (rc != 0) return fail_code(err, Command::kList, "server at " + escape_bytes(server_name(o)), rc);
  for (const ServerHomeFigures& h : stats.homes) {
    std::fprintf(out, "%s\t%s\n", escape_bytes(h.name).c_str(), escape_bytes(h.directory).c_str());
  }
  // The reply may hold fewer homes than the total it states: with 3 of 5 received, the line says 2
  // more.
  if (stats.homes.size() < stats.homes_total) {
    std::fprintf(out, "# %zu more homes not listed\n", static_cast<size_t>(stats.homes_total - stats.homes.size()));
  }
  return written(out, err, Command::kList);
}

int run_drop(const Options& o, Session& s, std::FILE* out, std::FILE* err) {
  std::string what = "database " + quoted(o.db);
  if (!o.subdb.empty()) what += " (sub-database " + quoted(o.subdb) + ")";
  else what = "every database of " + quoted(o.db);
  // Each attempt creates its own handle, because remove uses up the one it is called on.
  int rc = retry_on_conflict([&] {
    Database* handle = nullptr;
    int rc = db_create(&handle, s.env(), 0);
    if (rc != 0) return rc;
    // The handle is closed and freed whatever remove answers.
    return handle->remove(o.db.c_str(), o.subdb.empty() ? nullptr : o.subdb.c_str(), 0);
  });
  if (rc == ENOENT) {
    std::string missing = "no database " + quoted(o.db);
    if (!o.subdb.empty()) missing += " (sub-database " + quoted(o.subdb) + ")";
    return fail(err, Command::kDrop, missing + " in home " + quoted(o.home));
  }
  if (rc != 0) return fail_code(err, Command::kDrop, what, rc);
  std::fprintf(out, "dropped %s\n", what.c_str());
  return written(out, err, Command::kDrop);
}

}  // namespace kestrune::tools
