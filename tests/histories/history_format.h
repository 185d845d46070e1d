// Reading and writing the history text format (history.h describes it).
#ifndef KESTRUNE_TESTS_HISTORIES_HISTORY_FORMAT_H
#define KESTRUNE_TESTS_HISTORIES_HISTORY_FORMAT_H

#include <string>
#include <string_view>
#include <vector>

#include "history.h"

namespace kestrune::histories {

// Parses `text`, appending its events to *events with `file` as their file
// index. `name` is how messages name the input ("" for "line N").
// Returns 0, or EINVAL with *error giving the line and what is wrong with it
// (the events parsed before it stay appended).
int parse_history(std::string_view text, int file, const std::string& name, std::vector<Event>* events,
                  std::string* error);

// Reads and parses each file and merges their events into one history
// ordered by time (events of equal times keep their file order), so that
// histories written on several test hosts are checked together. A process
// may appear in one file only.
// Returns 0; errno when a file cannot be read; EINVAL with *error for a
// parse error or a process found in two files.
int read_history_files(const std::vector<std::string>& paths, std::vector<Event>* events, std::string* error);

// The operation as the format writes it ("write x 5", "txn append y 1; read y [1]").
std::string format_op(const Op& op);
// One line of the format, without its newline.
std::string format_event(const Event& event);
// The whole history, one line per event.
std::string format_history(const std::vector<Event>& events);

}  // namespace kestrune::histories

#endif
