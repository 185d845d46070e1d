// A fresh home directory for one test, removed with everything in it.
#ifndef KESTRUNE_TESTS_UNIT_STORE_TEMP_HOME_H
#define KESTRUNE_TESTS_UNIT_STORE_TEMP_HOME_H

#include <cstdlib>
#include <filesystem>
#include <string>

// Creates a uniquely named directory under the system's temporary directory on construction and
// deletes it with all its contents on destruction; copying is disabled because two owners would
// remove the same tree.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune_store_XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    // mkdtemp returns null on failure; path_ then stays empty and the destructor removes nothing.
    if (made != nullptr) path_ = made;
  }
  ~TempHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const char* c_str() const { return path_.c_str(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#endif
