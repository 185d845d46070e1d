// Ctrl-C and SIGTERM during a long command. While an InterruptCatcher
// lives, SIGINT and SIGTERM only set a flag (and cut short a blocking read
// or sleep), so that the command can abort its transaction and say so
// instead of dying with it half done. The handlers in place before come
// back when it ends.
#ifndef KESTRUNE_TOOLS_INTERRUPT_H
#define KESTRUNE_TOOLS_INTERRUPT_H

#include <signal.h>

namespace kestrune::tools {

class InterruptCatcher {
 public:
  InterruptCatcher();  // clears the flag
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  struct sigaction old_int_{}, old_term_{};
};

// The signal caught since the last InterruptCatcher began; 0 for none.
int interrupted();

// The exit status of a command stopped by signal: 128 + its number.
inline int interrupted_status(int signal_number) { return 128 + signal_number; }

}  // namespace kestrune::tools

#endif
