/*
 * Translates histories between text and Event values. For reading, parse_history cuts the text
 * into lines and words, takes the first three words as process, time and type, and gives the rest
 * to OpReader; read_history_files does this for several files and merges them by time. For
 * writing, format_history, format_event and format_op build the same syntax back up, so a change
 * to one direction needs the matching change in the other. OpReader's methods return an error
 * text, empty on success, to which parse_history adds the file and line.
 */
#include "history_format.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace kestrune::histories {
namespace {

// The characters that words_of splits on (blanks, brackets and ";") must stay out of this set,
// since a key holding one would never arrive as a single word.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

// Splits a line into words; "[", "]" and ";" are words of their own.
std::vector<std::string_view> words_of(std::string_view line) {
  // The words are views into the line, not copies, so they are good only as long as its text is.
  // "read y [3 7];" gives read, y, [, 3, 7, ] and ;.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '[' || c == ']' || c == ';') {
      words.push_back(line.substr(i, 1));
      ++i;
    } else {
      size_t j = i;
      // Stops at exactly the characters the branches above handle. One missing here would be
      // swallowed into a word; one that only this loop knew would give empty words forever, as i
      // would not move.
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '[' &&
             line[j] != ']' && line[j] != ';')
        ++j;
      words.push_back(line.substr(i, j - i));
      i = j;
    }
  }
  return words;
}

// Takes a word only when from_chars uses all of it without overflow. For "12x" it returns false
// although *out is already 12, so callers must check the result first. T decides about the sign:
// "-1" is a valid time (int64_t) but not a valid process (uint64_t).
template <typename T>
bool parse_number(std::string_view word, T* out) {
  if (word.empty()) return false;
  const char* begin = word.data();
  if (*begin == '+') return false;
  const auto [end, ec] = std::from_chars(begin, word.data() + word.size(), *out);
  return ec == std::errc() && end == word.data() + word.size();
}

// Reads the words of one operation, from words[at] on.
class OpReader {
 public:
  // Keeps a reference to the words, so the vector has to outlive the reader.
  OpReader(const std::vector<std::string_view>& words, size_t at) : words_(words), at_(at) {}

  // Returns "" on success, else what is wrong.
  std::string read(Op* op) {
    const std::string_view name = next();
    if (name.empty()) return "the operation is missing";
    if (name == "read") {
      op->kind = OpKind::kRead;
      if (auto e = key(&op->key); !e.empty()) return e;
      // A read without a result is legal here, as invokes look like that. That an ok read must
      // have one is checked later, by pair_operations.
      if (done()) return "";
      op->has_result = true;
      // For "absent" only has_result is set. present stays false, which relies on the caller
      // passing a fresh Op.
      if (peek() == "absent") {
        next();
      } else {
        op->present = true;
        if (auto e = number("the value read", &op->value); !e.empty()) return e;
      }
    } else if (name == "write") {
      op->kind = OpKind::kWrite;
      if (auto e = key(&op->key); !e.empty()) return e;
      if (auto e = number("the value written", &op->value); !e.empty()) return e;
    } else if (name == "cas") {
      op->kind = OpKind::kCas;
      if (auto e = key(&op->key); !e.empty()) return e;
      if (auto e = number("the expected value", &op->expected); !e.empty()) return e;
      if (auto e = number("the new value", &op->value); !e.empty()) return e;
    } else if (name == "txn") {
      op->kind = OpKind::kTxn;
      // Asks for a step first and a separator after it, so "txn" alone and a trailing ";" both
      // fail with a missing micro-operation.
      for (;;) {
        MicroOp micro;
        if (auto e = read_micro(&micro); !e.empty()) return e;
        op->micro.push_back(std::move(micro));
        if (done()) break;
        // next() has already moved past the wrong word, so the message takes it from at_ - 1.
        // There is such a word, because done() was false just above.
        if (next() != ";") return "expected \";\" between micro-operations, found \"" + std::string(words_[at_ - 1]) + "\"";
      }
    } else {
      return "unknown operation \"" + std::string(name) + "\" (read, write, cas or txn)";
    }
    // Catches leftovers such as the 6 in "write x 5 6".
    if (!done()) return "unexpected \"" + std::string(peek()) + "\" after the operation";
    return "";
  }

 private:
  bool done() const { return at_ >= words_.size(); }
  std::string_view peek() const { return done() ? std::string_view() : words_[at_]; }
  // Gives an empty view at the end instead of reading past it. words_of never makes an empty word,
  // so callers can take an empty one to mean that the line is over.
  std::string_view next() { return done() ? std::string_view() : words_[at_++]; }

  std::string key(std::string* out) {
    const std::string_view word = next();
    if (word.empty()) return "the key is missing";
    if (!std::all_of(word.begin(), word.end(), is_key_char))
      return "\"" + std::string(word) + "\" is not a key (letters, digits and _.:-)";
    *out = std::string(word);
    return "";
  }

  std::string number(const char* what, int64_t* out) {
    const std::string_view word = next();
    if (word.empty()) return std::string(what) + " is missing";
    if (!parse_number(word, out)) return std::string(what) + " \"" + std::string(word) + "\" is not an integer";
    return "";
  }

  std::string read_micro(MicroOp* micro) {
    const std::string_view name = next();
    if (name == "append") {
      micro->kind = MicroKind::kAppend;
      if (auto e = key(&micro->key); !e.empty()) return e;
      return number("the element appended", &micro->element);
    }
    if (name == "read") {
      micro->kind = MicroKind::kRead;
      if (auto e = key(&micro->key); !e.empty()) return e;
      // Without a bracket the list is unknown and has_result stays false. "[]" sets has_result and
      // leaves seen empty, which says that the read saw an empty list.
      if (peek() != "[") return "";
      next();
      micro->has_result = true;
      for (;;) {
        const std::string_view word = next();
        // This test has to come first: at the end of the line next() keeps returning an empty
        // word, and the loop would have no other way to tell a missing bracket from a bad element.
        if (word.empty()) return "the list read is missing its \"]\"";
        if (word == "]") return "";
        int64_t element = 0;
        if (!parse_number(word, &element)) return "element \"" + std::string(word) + "\" is not an integer";
        micro->seen.push_back(element);
      }
    }
    if (name.empty()) return "a micro-operation is missing";
    return "unknown micro-operation \"" + std::string(name) + "\" (append or read)";
  }

  const std::vector<std::string_view>& words_;
  // Index of the next word to read.
  size_t at_;
};

// Matches whole words in lower case only, and leaves *type alone when none fits.
bool event_type_of(std::string_view word, EventType* type) {
  static const std::pair<const char*, EventType> kTypes[] = {
      {"invoke", EventType::kInvoke}, {"ok", EventType::kOk}, {"fail", EventType::kFail}, {"info", EventType::kInfo}};
  for (const auto& [name, t] : kTypes) {
    if (word == name) {
      *type = t;
      return true;
    }
  }
  return false;
}

const char* event_type_name(EventType type) {
  switch (type) {
    case EventType::kInvoke: return "invoke";
    case EventType::kOk: return "ok";
    case EventType::kFail: return "fail";
    case EventType::kInfo: return "info";
  }
  return "?";
}

std::string trimmed(std::string_view text) {
  // Finding no such character means the text is all blanks, and there is no last one to look for
  // either. For "  a b " begin is 2 and end is 4, so 4 - 2 + 1 = 3 characters stay.
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

// Appends events as it goes, so after an error those of the earlier lines are still in *events. A
// caller that wants all or nothing passes a vector of its own, as read_history_files does.
int parse_history(std::string_view text, int file, const std::string& name, std::vector<Event>* events,
                  std::string* error) {
  size_t line_number = 0;
  bool have_previous = false;
  int64_t previous_time = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline. start then ends up one past the size, which ends the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Counted before blank lines and comments are skipped, so the numbers in messages match the
    // file.
    ++line_number;
    const auto fail = [&](const std::string& what) {
      *error = (name.empty() ? "line " : name + ":") + std::to_string(line_number) + ": " + what;
      return EINVAL;
    };

    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (line.find('\0') != std::string_view::npos) return fail("the line holds a NUL byte");
    const std::vector<std::string_view> words = words_of(line);
    // Three words are enough to get past this: OpReader reports a missing operation itself, and a
    // nemesis line may have an empty note.
    if (words.size() < 3) return fail("expected PROCESS TIME TYPE OPERATION");

    Event event;
    event.file = file;
    event.line = line_number;
    if (words[0] == "nemesis") {
      event.nemesis = true;
    } else if (!parse_number(words[0], &event.process)) {
      return fail("process \"" + std::string(words[0]) + "\" is not a non-negative integer (or \"nemesis\")");
    }
    if (!parse_number(words[1], &event.time)) return fail("time \"" + std::string(words[1]) + "\" is not an integer");
    // The flag lets the first event have any time, negative ones included. Only a smaller time is
    // an error, so events may share one.
    if (have_previous && event.time < previous_time)
      return fail("time " + std::to_string(event.time) + " is before the previous event's " +
                  std::to_string(previous_time));
    if (!event_type_of(words[2], &event.type))
      return fail("event type \"" + std::string(words[2]) + "\" is not invoke, ok, fail or info");
    if (event.nemesis) {
      // The note is the rest of the line as written, after the type word.
      const size_t type_at = static_cast<size_t>(words[2].data() - line.data());
      event.note = trimmed(line.substr(type_at + words[2].size()));
    } else {
      // The operation starts at word 3, after process, time and type.
      OpReader reader(words, 3);
      if (const std::string what = reader.read(&event.op); !what.empty()) return fail(what);
    }
    have_previous = true;
    previous_time = event.time;
    events->push_back(std::move(event));
  }
  return 0;
}

// Collects into a local vector and hands it over only at the end, so an error leaves *events as it
// was. The merge compares times across files, so they have to share a clock. Events with equal
// times keep the order of paths and, within a file, their own order, which keeps an invoke ahead
// of a completion at the same nanosecond.
int read_history_files(const std::vector<std::string>& paths, std::vector<Event>* events, std::string* error) {
  std::vector<Event> all;
  std::map<uint64_t, int> file_of_process;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::ifstream in(paths[i], std::ios::binary);
    if (!in) {
      // A failed open need not set errno. EIO stands in then, because a status of 0 would tell the
      // caller that all went well.
      const int status = errno != 0 ? errno : EIO;
      *error = paths[i] + ": " + std::strerror(status);
      return status;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      *error = paths[i] + ": read error";
      return EIO;
    }
    // Marks where this file's events begin in all, so the loop below checks only the new ones.
    const size_t first_new = all.size();
    if (const int status = parse_history(text.str(), static_cast<int>(i), paths[i], &all, error); status != 0)
      return status;
    for (size_t e = first_new; e < all.size(); ++e) {
      if (all[e].nemesis) continue;
      // emplace keeps the first file seen for a process. The same number in a second file is
      // refused, since the merge would mix two clients' events into one process and
      // pair_operations would match the wrong ones. Nemesis events have no process number and may
      // come from several files.
      const auto [it, fresh] = file_of_process.emplace(all[e].process, static_cast<int>(i));
      if (!fresh && it->second != static_cast<int>(i)) {
        *error = paths[i] + ":" + std::to_string(all[e].line) + ": process " + std::to_string(all[e].process) +
                 " also appears in " + paths[static_cast<size_t>(it->second)];
        return EINVAL;
      }
    }
  }
  // Each file is already in time order: a stable sort by time merges them.
  std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
  events->insert(events->end(), std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
  return 0;
}

std::string format_op(const Op& op) {
  std::string out;
  switch (op.kind) {
    case OpKind::kRead:
      out = "read " + op.key;
      // An invoked read has no result and ends after its key, the form OpReader accepts without
      // one.
      if (op.has_result) out += op.present ? " " + std::to_string(op.value) : std::string(" absent");
      break;
    case OpKind::kWrite:
      out = "write " + op.key + " " + std::to_string(op.value);
      break;
    case OpKind::kCas:
      out = "cas " + op.key + " " + std::to_string(op.expected) + " " + std::to_string(op.value);
      break;
    case OpKind::kTxn:
      out = "txn";
      for (size_t i = 0; i < op.micro.size(); ++i) {
        const MicroOp& m = op.micro[i];
        // The separator goes before each step but the first, since OpReader refuses a trailing
        // ";".
        out += i == 0 ? " " : "; ";
        if (m.kind == MicroKind::kAppend) {
          out += "append " + m.key + " " + std::to_string(m.element);
        } else {
          out += "read " + m.key;
          // An empty list is still written, as "[]". Leaving it out would turn a known empty
          // result into an unknown one when the text is read back.
          if (m.has_result) {
            out += " [";
            for (size_t j = 0; j < m.seen.size(); ++j) out += (j == 0 ? "" : " ") + std::to_string(m.seen[j]);
            out += "]";
          }
        }
      }
      break;
  }
  return out;
}

// A nemesis note is written as it is, so it must hold no newline: the rest would be read as
// another event.
std::string format_event(const Event& event) {
  std::string out = event.nemesis ? std::string("nemesis") : std::to_string(event.process);
  out += " " + std::to_string(event.time) + " " + event_type_name(event.type) + " ";
  out += event.nemesis ? event.note : format_op(event.op);
  return out;
}

std::string format_history(const std::vector<Event>& events) {
  std::string out;
  // The last line ends in a newline too, so one formatted history can follow another.
  for (const Event& e : events) out += format_event(e) + "\n";
  return out;
}

}  // namespace kestrune::histories
