// A program built against the installed client library only: stores one
// record on the server at HOST, in its home HOME, and reads it back.
#include <kestrune/client.h>

#include <cstdio>

using namespace kestrune;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Environment* env = nullptr;
  Database* db = nullptr;
  char k[] = "installed", v[] = "remote";
  Datum key{k, sizeof k - 1, 0, 0, 0, 0, 0}, data{v, sizeof v - 1, 0, 0, 0, 0, 0}, found{};
  int rc = remote_env_create(&env, argv[1], 0);
  if (rc == 0) rc = env->open(argv[2], KDB_CREATE | KDB_INIT_TXN, 0);
  if (rc == 0) rc = db_create(&db, env, 0);
  if (rc == 0) rc = db->open("consumer.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
  if (rc == 0) rc = db->put(nullptr, &key, &data, 0);
  if (rc == 0) rc = db->get(nullptr, &key, &found, 0);
  if (rc == 0) std::printf("%.*s\n", static_cast<int>(found.size), static_cast<const char*>(found.data));
  else std::fprintf(stderr, "client_consumer: %s\n", client_strerror(rc));
  if (db != nullptr) db->close(0);
  if (env != nullptr) env->close(0);
  return rc == 0 ? 0 : 1;
}
