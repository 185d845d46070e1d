// The server's view of the database library. Procedure bodies reach the
// library through the handles' interfaces (kestrune/store.h); the one entry
// that is not behind an interface, making an environment, goes through this
// seam so that a test can put a recording fake in the library's place.
#ifndef KESTRUNE_PLATFORM_LIBRARY_H
#define KESTRUNE_PLATFORM_LIBRARY_H

#include <kestrune/store.h>

namespace kestrune {

using EnvCreateFunction = int (*)(Environment** envp, uint32_t flags);

// Makes an environment handle through the current factory (db_env_create
// unless a test replaced it). Answers what the factory answers.
int library_env_create(Environment** envp, uint32_t flags);

// Test hook: replaces the factory; null restores db_env_create.
void library_set_env_factory(EnvCreateFunction factory);

}  // namespace kestrune

#endif
