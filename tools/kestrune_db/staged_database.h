// The database that a load makes. The store makes a database at once, in a
// step of its own that no transaction takes back, so a load that made the
// database under its final name and then failed would leave it behind,
// empty. A load makes it under a name of its own instead, beside the target
// ("DB.load-XXXXXXXXXXXXXXXX", or "SUBDB.load-..." inside DB for a
// sub-database), and renames it to the target once its first transaction
// has committed; a load that fails before then removes it. Only a load
// killed outright (SIGKILL) or cut off from its server between the two can
// leave the staged name behind; the target is then still absent.
#ifndef KESTRUNE_TOOLS_STAGED_DATABASE_H
#define KESTRUNE_TOOLS_STAGED_DATABASE_H

#include <string>

#include "options.h"
#include "session.h"

namespace kestrune::tools {

class StagedDatabase {
 public:
  // target names the database to make (its db and subdb).
  StagedDatabase(Session& session, const Options& target) : session_(session), target_(target) {}
  ~StagedDatabase() { discard(); }
  StagedDatabase(const StagedDatabase&) = delete;
  StagedDatabase& operator=(const StagedDatabase&) = delete;

  // Makes the database with fresh's settings under a new name and leaves it
  // open as the session's database. 0 or the store's status.
  int create(const NewDatabase& fresh);
  // Renames it to the target (the session's handle stays usable). 0;
  // EEXIST when another client made the target meanwhile; or the store's
  // status. Once it answers 0, discard leaves the database alone.
  int publish();
  // Removes the database unless it was published (best effort: over a lost
  // connection it stays). The session's database is closed.
  void discard();

  bool made() const { return made_ && !published_; }

 private:
  Session& session_;
  Options target_;
  Options staged_;  // target_ with the staged names
  bool made_ = false;
  bool published_ = false;
};

}  // namespace kestrune::tools

#endif
