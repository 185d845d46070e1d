// Stores one record and reads it back, in the embedded library or on a
// server: the two differ only in how the environment is made.
//   put_get --embedded HOME_DIR        a directory of this machine
//   put_get --server HOST HOME_NAME    a home the server at HOST serves
#include <kestrune/client.h>

#include <cstdio>
#include <cstring>

using namespace kestrune;

int main(int argc, char** argv) {
  bool remote = argc == 4 && std::strcmp(argv[1], "--server") == 0;
  if (!remote && !(argc == 3 && std::strcmp(argv[1], "--embedded") == 0)) {
    std::fprintf(stderr, "usage: put_get --embedded HOME_DIR | --server HOST HOME_NAME\n");
    return 2;
  }
  Environment* env = nullptr;
  int rc = remote ? remote_env_create(&env, argv[2], 0) : db_env_create(&env, 0);
  Database* db = nullptr;
  if (rc == 0) rc = env->open(argv[argc - 1], KDB_CREATE | KDB_INIT_MPOOL | KDB_INIT_TXN, 0);
  if (rc == 0) rc = db_create(&db, env, 0);
  if (rc == 0) rc = db->open("example.db", nullptr, KDB_BTREE, KDB_CREATE, 0);

  char key_bytes[] = "greeting", data_bytes[] = "hello, world";
  Datum key{key_bytes, sizeof key_bytes - 1, 0, 0, 0, 0, 0};
  Datum data{data_bytes, sizeof data_bytes - 1, 0, 0, 0, 0, 0};
  Datum found{};
  if (rc == 0) rc = db->put(nullptr, &key, &data, 0);
  if (rc == 0) rc = db->get(nullptr, &key, &found, 0);
  if (rc == 0) std::printf("%.*s\n", static_cast<int>(found.size), static_cast<const char*>(found.data));
  if (rc != 0) std::fprintf(stderr, "put_get: %s\n", client_strerror(rc));

  if (db != nullptr) db->close(0);
  if (env != nullptr) env->close(0);
  return rc == 0 ? 0 : 1;
}
