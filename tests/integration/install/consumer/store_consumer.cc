// A program built against the installed embedded library only: stores one
// record in the directory it is given and reads it back.
#include <kestrune/store.h>

#include <cstdio>

using namespace kestrune;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Environment* env = nullptr;
  Database* db = nullptr;
  char k[] = "installed", v[] = "embedded";
  Datum key{k, sizeof k - 1, 0, 0, 0, 0, 0}, data{v, sizeof v - 1, 0, 0, 0, 0, 0}, found{};
  int rc = db_env_create(&env, 0);
  if (rc == 0) rc = env->open(argv[1], KDB_CREATE | KDB_INIT_TXN, 0);
  if (rc == 0) rc = db_create(&db, env, 0);
  if (rc == 0) rc = db->open("consumer.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
  if (rc == 0) rc = db->put(nullptr, &key, &data, 0);
  if (rc == 0) rc = db->get(nullptr, &key, &found, 0);
  if (rc == 0) std::printf("%.*s\n", static_cast<int>(found.size), static_cast<const char*>(found.data));
  else std::fprintf(stderr, "store_consumer: %s\n", db_strerror(rc));
  if (db != nullptr) db->close(0);
  if (env != nullptr) env->close(0);
  return rc == 0 ? 0 : 1;
}
