#include "line_input.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>

namespace kestrune::tools {
namespace {

class PlainInput : public LineInput {
 public:
  explicit PlainInput(std::FILE* in) : in_(in) {}
  bool read(const std::string&, std::string* line) override {
    line->clear();
    int c;
    while ((c = std::fgetc(in_)) != EOF && c != '\n') *line += static_cast<char>(c);
    // An empty line still ended in a newline and counts; only the end of input with nothing read
    // answers false.
    return c != EOF || !line->empty();
  }

 private:
  std::FILE* in_;
};

volatile sig_atomic_t prompt_signal = 0;
volatile sig_atomic_t window_changed = 0;
// The signal mask outside the prompt: while the prompt waits, the prompt's
// signals are blocked except inside the wait for a key (ppoll), so that one
// which arrives while libedit draws is taken by that wait instead of being
// noted just before a read that would then never end.
sigset_t mask_outside_prompt;

extern "C" void note_prompt_signal(int signal_number) {
  if (signal_number == SIGWINCH) {
    window_changed = 1;
  } else {
    prompt_signal = signal_number;
  }
}

// While the prompt waits: the signals that would end the program (or, for
// SIGINT, the whole shell) only interrupt the wait for a key, which decides
// what they mean. libedit's own handlers stay off: they re-send the signal
// to the whole process group.
class PromptSignals {
 public:
  PromptSignals() {
    prompt_signal = 0;
    struct sigaction sa{};
    sa.sa_handler = note_prompt_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the read ends with EINTR
    sigset_t blocked;
    sigemptyset(&blocked);
    for (size_t i = 0; i < kCount; ++i) {
      sigaction(kSignals[i], &sa, &old_[i]);
      sigaddset(&blocked, kSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &blocked, &mask_outside_prompt);
  }
  ~PromptSignals() {
    // One still pending reaches note_prompt_signal, and read() looks at it.
    sigprocmask(SIG_SETMASK, &mask_outside_prompt, nullptr);
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;

 private:
  static constexpr size_t kCount = 4;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};
  struct sigaction old_[kCount]{};
};

constexpr char kCancelKey = '\x03';  // Ctrl-C

// A second open of the terminal behind fd, non-blocking, or -1. Keys are
// read through it: a Ctrl-C flushes the terminal's input, so a read that
// blocks after the wait said a key was there could wait forever, and the
// non-blocking flag on a description of its own leaves standard input as
// the programs around us know it.
int nonblocking_twin(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

class EditingInput : public LineInput {
 public:
  EditingInput(std::FILE* in, std::FILE* out, std::FILE* err, const std::string& history_file, Completer complete)
      : history_file_(history_file),
        complete_(std::move(complete)),
        in_fd_(fileno(in)),
        key_fd_(nonblocking_twin(in_fd_)),
        out_(out) {
    HistEvent event;
    history_ = history_init();
    history(history_, &event, H_SETSIZE, 1000);
    history(history_, &event, H_SETUNIQUE, 1);
    if (!history_file_.empty()) history(history_, &event, H_LOAD, history_file_.c_str());
    editor_ = el_init("kestrune_db", in, out, err);
    el_set(editor_, EL_CLIENTDATA, this);
    el_set(editor_, EL_PROMPT, &EditingInput::prompt_of);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_HIST, history, history_);
    el_set(editor_, EL_GETCFN, &EditingInput::read_char);
    // The wide form keeps our static names; the narrow one copies them into
    // blocks that el_end never frees.
    el_wset(editor_, EL_ADDFN, L"kestrune-cancel", L"Drop the line and prompt afresh", &EditingInput::cancel_line);
    el_wset(editor_, EL_ADDFN, L"kestrune-complete", L"Complete the word", &EditingInput::complete_word);
    el_source(editor_, nullptr);  // the user's ~/.editrc, as other libedit programs read it
    // Ours after the user's: Ctrl-C arrives as a key where a terminal
    // passes it on instead of signalling.
    el_set(editor_, EL_BIND, "^C", "kestrune-cancel", nullptr);
    el_set(editor_, EL_BIND, "^I", "kestrune-complete", nullptr);
  }

  ~EditingInput() override {
    if (key_fd_ >= 0) ::close(key_fd_);
    save_history();
    el_end(editor_);
    history_end(history_);
  }

  // libedit holds this object's address, and a copy would also free both handles a second time.
  EditingInput(const EditingInput&) = delete;
  EditingInput& operator=(const EditingInput&) = delete;

  bool read(const std::string& prompt, std::string* line) override {
    prompt_ = prompt;
    for (;;) {
      cancelled_ = false;
      int count = 0;
      const char* text;
      {
        PromptSignals signals;
        text = el_gets(editor_, &count);
      }
      // A signal that came as the line ended.
      if (prompt_signal == SIGTERM || prompt_signal == SIGHUP) {
        ending_signal_ = prompt_signal;
        return false;
      }
      if (cancelled_) {
        std::fputs("^C\n", out_);
        std::fflush(out_);
        continue;
      }
      if (text == nullptr || count <= 0) return false;
      line->assign(text, static_cast<size_t>(count));
      break;
    }
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    if (line->find_first_not_of(" \t") != std::string::npos) {
      HistEvent event;
      history(history_, &event, H_ENTER, line->c_str());
      // Written at once, so a shell that a signal ends while a command runs
      // keeps what was typed.
      save_history();
    }
    return true;
  }

  int ending_signal() const override { return ending_signal_; }

 private:
  static EditingInput* self_of(EditLine* editor) {
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<EditingInput*>(self);
  }

  static char* prompt_of(EditLine* editor) { return self_of(editor)->prompt_.data(); }

  // libedit's reader, but a signal caught at the prompt decides: SIGINT
  // becomes the Ctrl-C key, SIGTERM and SIGHUP the end of the input.
  static int read_char(EditLine* editor, wchar_t* out) {
    EditingInput* self = self_of(editor);
    std::mbstate_t state{};
    for (;;) {
      if (prompt_signal == 0 && window_changed == 0) {
        pollfd key{self->key_fd(), POLLIN, 0};
        if (::ppoll(&key, 1, nullptr, &mask_outside_prompt) < 0 && errno != EINTR) return -1;
      }
      if (prompt_signal == 0 && window_changed == 0) {
        char byte = 0;
        ssize_t n = ::read(self->key_fd(), &byte, 1);
        if (n == 1) {
          size_t used = std::mbrtowc(out, &byte, 1, &state);
          if (used == static_cast<size_t>(-2)) continue;  // a character of several bytes
          if (used == static_cast<size_t>(-1)) *out = static_cast<unsigned char>(byte);
          return 1;
        }
        if (n == 0) return 0;
        if (errno != EINTR && errno != EAGAIN) return -1;
        continue;
      }
      if (window_changed != 0) {
        window_changed = 0;
        el_resize(editor);
      }
      int caught = prompt_signal;
      prompt_signal = 0;
      if (caught == SIGINT) {
        *out = static_cast<wchar_t>(kCancelKey);
        return 1;
      }
      if (caught != 0) {
        self->ending_signal_ = caught;
        return 0;
      }
    }
  }

  static unsigned char cancel_line(EditLine* editor, int) {
    self_of(editor)->cancelled_ = true;
    return CC_NEWLINE;
  }

  static unsigned char complete_word(EditLine* editor, int) {
    EditingInput* self = self_of(editor);
    const LineInfo* info = el_line(editor);
    std::string before(info->buffer, static_cast<size_t>(info->cursor - info->buffer));
    std::vector<std::string> candidates = self->complete_ ? self->complete_(before) : std::vector<std::string>{};
    if (candidates.empty()) return CC_ERROR;
    size_t word_start = before.find_last_of(" \t");
    size_t typed = word_start == std::string::npos ? before.size() : before.size() - word_start - 1;
    std::string insert = candidates[0] + " ";
    if (candidates.size() > 1) {
      // The longest prefix they share.
      insert = candidates[0];
      for (const std::string& c : candidates) {
        size_t n = 0;
        while (n < insert.size() && n < c.size() && insert[n] == c[n]) ++n;
        insert.resize(n);
      }
    }
    if (insert.size() > typed) {
      el_insertstr(editor, insert.substr(typed).c_str());
      return CC_REFRESH;
    }
    // Nothing more to add: show the choices under the line.
    std::fputc('\n', self->out_);
    for (const std::string& c : candidates) std::fprintf(self->out_, "%s  ", c.c_str());
    std::fputc('\n', self->out_);
    std::fflush(self->out_);
    return CC_REDISPLAY;
  }

  void save_history() {
    HistEvent event;
    if (!history_file_.empty()) history(history_, &event, H_SAVE, history_file_.c_str());
  }

  std::string history_file_;
  Completer complete_;
  int key_fd() const { return key_fd_ >= 0 ? key_fd_ : in_fd_; }

  int in_fd_;
  int key_fd_;  // nonblocking_twin of in_fd_, or -1
  std::FILE* out_;
  std::string prompt_;
  bool cancelled_ = false;
  int ending_signal_ = 0;
  History* history_ = nullptr;
  EditLine* editor_ = nullptr;
};

}  // namespace

std::unique_ptr<LineInput> LineInput::editing(std::FILE* in, std::FILE* out, std::FILE* err,
                                              const std::string& history_file, Completer complete) {
  return std::make_unique<EditingInput>(in, out, err, history_file, std::move(complete));
}

std::unique_ptr<LineInput> LineInput::plain(std::FILE* in) { return std::make_unique<PlainInput>(in); }

}  // namespace kestrune::tools
