/*
 * Routes environment creation through a replaceable function pointer.
 */
#include "platform/library.h"

namespace kestrune {
namespace {
EnvCreateFunction env_factory = nullptr;
}  // namespace

int library_env_create(Environment** envp, uint32_t flags) {
  // Null selects db_env_create, so creation works before any factory is set.
  return env_factory != nullptr ? env_factory(envp, flags) : db_env_create(envp, flags);
}

void library_set_env_factory(EnvCreateFunction factory) { env_factory = factory; }

}  // namespace kestrune
