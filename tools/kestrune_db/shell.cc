/*
 * Runs a session of database commands: a loop reads a line, splits it into words and either
 * handles it as one of the session's own words or parses it as a tool command and runs that over a
 * connection kept between lines. Two sets of options steer this: start_, which stays fixed, and
 * settings_, which use, set and reset change and which later lines are parsed against. A failed
 * line is reported and remembered for the exit status, but the loop goes on.
 */
#include "shell.h"

#include <kestrune/client.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "command_support.h"
#include "commands.h"
#include "escape.h"
#include "interrupt.h"
#include "line_input.h"
#include "progress.h"
#include "session.h"
#include "shell_completion.h"
#include "shell_words.h"

namespace kestrune::tools {
namespace {

const char kShellHelp[] =
    "Commands, as on the command line (options on a line hold for that line):\n"
    "  ping | put KEY DATA | put KEY --value-file F | get KEY | del KEY\n"
    "  dump [FILE] | load FILE | stat | server-stat | replica-status [HOST...]\n"
    "  replica-add ID ADDRESS | replica-remove ID\n"
    "  backup FILE | restore FILE DIR | list | drop\n"
    "Settings of the session:\n"
    "  use DB [SUBDB]   the database of later lines\n"
    "  set [OPTIONS]    options for later lines (set --hex, set --home NAME);\n"
    "                   without options, show the settings\n"
    "  reset            the settings the shell began with\n"
    "  help             this text (kestrune_db --help lists every option)\n"
    "  quit, exit       end the session\n"
    "Words split as in a simple shell: 'single', \"double\" and \\ quote.\n";

const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::kHex: return "--hex";
    case Encoding::kEscaped: return "--escaped";
    default: return "--literal";
  }
}

void show_settings(const Options& o, std::FILE* out) {
  // The escaped temporaries live until the end of the whole fprintf call, so their c_str()
  // pointers stay valid while it prints.
  std::fprintf(out, "host %s\nhome %s\ndb %s\n", escape_bytes(o.host).c_str(), escape_bytes(o.home).c_str(),
               o.db.empty() ? "(none)" : escape_bytes(o.db).c_str());
  if (!o.subdb.empty()) std::fprintf(out, "subdb %s\n", escape_bytes(o.subdb).c_str());
  if (!o.socket.empty()) std::fprintf(out, "socket %s\n", escape_bytes(o.socket).c_str());
  std::fprintf(out, "encoding %s\n", encoding_name(o.encoding));
  if (o.batch != 0) std::fprintf(out, "batch %u\n", o.batch);
  if (o.timeout_ms != 0) std::fprintf(out, "timeout %u\n", o.timeout_ms);
}

std::string history_file() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; joined as it is, it would put the history in the root
  // directory.
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.kestrune_db_history";
}

// The lines of one session.
class Shell {
 public:
  Shell(const Options& start, std::FILE* in, std::FILE* out, std::FILE* err)
      : start_(start), settings_(start), in_(in), out_(out), err_(err) {
    settings_.command = Command::kNone;
    settings_.args.clear();
  }

  // 0 for a line done, else the status of its failure; *quit at quit.
  int run_line(const std::string& line, bool* quit) {
    std::vector<std::string> words;
    std::string error;
    if (!split_words(line, &words, &error)) return usage(error);
    // A blank or comment-only line has no words. It counts as done, so it does not turn a script's
    // status into a failure, and words[0] below is sure to exist.
    if (words.empty()) return kExitOk;
    const std::string& first = words[0];
    if (first == "quit" || first == "exit") {
      *quit = true;
      return kExitOk;
    }
    if (first == "help" || first == "?") {
      std::fputs(kShellHelp, out_);
      std::fflush(out_);
      return kExitOk;
    }
    if (first == "use") {
      if (words.size() < 2 || words.size() > 3) return usage("use DB [SUBDB]");
      settings_.db = words[1];
      // Without SUBDB the earlier one is cleared: after "use a b", "use c" leaves no sub-database
      // b selected.
      settings_.subdb = words.size() == 3 ? words[2] : "";
      return kExitOk;
    }
    if (first == "reset") {
      settings_ = start_;
      return kExitOk;
    }
    if (first == "set") {
      if (words.size() == 1) {
        show_settings(settings_, out_);
        std::fflush(out_);
        return kExitOk;
      }
      // Parsed into a separate object first, so that a bad option leaves settings_ as it was, even
      // when good ones stand before it.
      Options next;
      // Only the options after set are parsed. first refers into words, so it must not be used
      // past this point.
      words.erase(words.begin());
      if (parse_settings(words, settings_, &next, &error) != ParseResult::kRun) return usage(error);
      settings_ = next;
      return kExitOk;
    }
    Options o;
    // settings_ is only the base here and o takes the result, so "--hex get k" leaves the encoding
    // of the next line alone.
    switch (parse_words(words, settings_, &o, &error)) {
      case ParseResult::kHelp:
        std::fputs(kShellHelp, out_);
        std::fflush(out_);
        return kExitOk;
      case ParseResult::kUsageError:
      case ParseResult::kVersion:
        return usage(error);
      case ParseResult::kRun:
        break;
    }
    // These forms would read from the stream that holds the commands and take the following lines
    // as data.
    if ((o.command == Command::kLoad && (o.args.empty() || o.args[0] == "-")) ||
        (o.command == Command::kPut && o.value_file == "-")) {
      return fail(err_, o.command, "the shell reads its commands from standard input: name a FILE");
    }
    bool progress = o.progress || progress_by_default(records_fd_of(o, fileno(in_), fileno(out_)), fileno(err_));
    int status = run_in_session(session_, o, in_, out_, err_, progress);
    // A failure may have cost the connection; the next line then makes a
    // new one instead of failing on the dead one.
    if (status != kExitOk && session_.connected() && remote_env_ping(session_.env()) != 0) session_.disconnect();
    return status;
  }

  std::string prompt() const {
    if (settings_.db.empty()) return "kestrune_db> ";
    return "kestrune_db " + escape_bytes(settings_.db) + "> ";
  }

 private:
  int usage(const std::string& error) {
    std::fprintf(err_, "kestrune_db: %s\n", error.c_str());
    std::fflush(err_);
    return kExitUsage;
  }

  const Options start_;
  Options settings_;
  Session session_;
  std::FILE* in_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace

int run_shell(const Options& start, std::FILE* in, std::FILE* out, std::FILE* err, bool interactive) {
  Shell shell(start, in, out, err);
  std::unique_ptr<LineInput> input =
      interactive ? LineInput::editing(in, out, err, history_file(), completions_of) : LineInput::plain(in);
  bool any_failed = false;
  bool quit = false;
  std::string line;
  // quit is tested before the read, so no line after quit is taken from the input.
  while (!quit && input->read(shell.prompt(), &line)) {
    if (shell.run_line(line, &quit) != kExitOk) any_failed = true;
  }
  // At the end of input (Ctrl-D) the terminal's cursor still stands after
  // the prompt.
  if (interactive && !quit) std::fputc('\n', out);
  if (input->ending_signal() != 0) return interrupted_status(input->ending_signal());
  // A script that runs one failing get and then quit ends with kExitFailed; the same lines at a
  // terminal end with kExitOk.
  return !interactive && any_failed ? kExitFailed : kExitOk;
}

}  // namespace kestrune::tools
