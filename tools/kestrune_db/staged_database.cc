/*
 * Builds a database under a random temporary name and renames it to the target when the caller
 * publishes it. create, publish and discard share staged_ and two flags: made_ is set once the
 * store has made the database, published_ once the rename has worked, and discard acts only
 * between the two.
 */
#include "staged_database.h"

#include <kestrune/client.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>

#include "conflict_retry.h"

namespace kestrune::tools {
namespace {

std::string staged_suffix() {
  std::random_device random;
  // Two 32-bit draws fill the 64 bits: 1 as the high half and 2 as the low give
  // .load-0000000100000002.
  const uint64_t n = (uint64_t{random()} << 32) | random();
  char text[32];
  std::snprintf(text, sizeof text, ".load-%016" PRIx64, n);
  return text;
}

const char* sub_or_null(const Options& o) { return o.subdb.empty() ? nullptr : o.subdb.c_str(); }

}  // namespace

int StagedDatabase::create(const NewDatabase& fresh) {
  NewDatabase settings = fresh;
  settings.exclusive = true;
  int rc = EEXIST;
  // A name that is taken already was some other load's: another one.
  for (int attempt = 0; attempt < 4 && rc == EEXIST; ++attempt) {
    // Each attempt starts from the target's names again, so suffixes do not pile up.
    staged_ = target_;
    if (target_.subdb.empty()) staged_.db += staged_suffix();
    else staged_.subdb += staged_suffix();
    rc = session_.open_db(staged_, Access::kCreate, settings);
  }
  made_ = rc == 0;
  return rc;
}

int StagedDatabase::publish() {
  // Within DB a sub-database is renamed; a whole staged DB (which holds
  // only this database) takes the target's name.
  const std::string& new_name = target_.subdb.empty() ? target_.db : target_.subdb;
  int rc = retry_on_conflict([&] {
    Database* handle = nullptr;
    int rc = db_create(&handle, session_.env(), 0);
    if (rc != 0) return rc;
    return handle->rename(staged_.db.c_str(), sub_or_null(staged_), new_name.c_str(), 0);
  });
  if (rc == 0) published_ = true;
  return rc;
}

void StagedDatabase::discard() {
  if (!made()) return;
  // Cleared first, so that the destructor's call after an explicit discard does nothing.
  made_ = false;
  session_.close_db();
  if (!session_.connected()) return;
  (void)retry_on_conflict([&] {
    Database* handle = nullptr;
    int rc = db_create(&handle, session_.env(), 0);
    if (rc != 0) return rc;
    return handle->remove(staged_.db.c_str(), sub_or_null(staged_), 0);
  });
}

}  // namespace kestrune::tools
