/*
 * Supplies input lines through one interface with two implementations, picked by the factory
 * functions at the end. The plain one reads a stdio stream and ignores the prompt. The editing one
 * owns libedit's editor and history handles, loading the history file when it is built and saving
 * it when it is destroyed. libedit asks for the prompt through a callback, so read() stores it in
 * a member first and the callback finds the object through the client data pointer.
 */
#include "line_input.h"

#include <histedit.h>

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

class EditingInput : public LineInput {
 public:
  EditingInput(std::FILE* in, std::FILE* out, std::FILE* err, const std::string& history_file)
      : history_file_(history_file) {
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
    el_set(editor_, EL_SIGNAL, 1);
    el_source(editor_, nullptr);  // the user's ~/.editrc, as other libedit programs read it
  }

  ~EditingInput() override {
    HistEvent event;
    // The history must be saved before history_end frees it.
    if (!history_file_.empty()) history(history_, &event, H_SAVE, history_file_.c_str());
    el_end(editor_);
    history_end(history_);
  }

  // libedit holds this object's address, and a copy would also free both handles a second time.
  EditingInput(const EditingInput&) = delete;
  EditingInput& operator=(const EditingInput&) = delete;

  bool read(const std::string& prompt, std::string* line) override {
    prompt_ = prompt;
    int count = 0;
    const char* text = el_gets(editor_, &count);
    if (text == nullptr || count <= 0) return false;
    line->assign(text, static_cast<size_t>(count));
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    // Blank lines are returned to the caller but kept out of the history.
    if (line->find_first_not_of(" \t") != std::string::npos) {
      HistEvent event;
      history(history_, &event, H_ENTER, line->c_str());
    }
    return true;
  }

 private:
  static char* prompt_of(EditLine* editor) {
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<EditingInput*>(self)->prompt_.data();
  }

  std::string history_file_;
  std::string prompt_;
  History* history_ = nullptr;
  EditLine* editor_ = nullptr;
};

}  // namespace

std::unique_ptr<LineInput> LineInput::editing(std::FILE* in, std::FILE* out, std::FILE* err,
                                              const std::string& history_file) {
  return std::make_unique<EditingInput>(in, out, err, history_file);
}

std::unique_ptr<LineInput> LineInput::plain(std::FILE* in) { return std::make_unique<PlainInput>(in); }

}  // namespace kestrune::tools
