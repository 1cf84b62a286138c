#pragma once
// The open-file dialog as the application asks for it, whichever window back
// end shows it.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace qelm::desktop {

struct FileFilter {
  std::string displayName;  // "Шрифт (ttf, otf, woff, woff2)"
  std::string pattern;      // "*.ttf;*.otf;*.woff;*.woff2"
};

// What the dialog picks: an existing file, an existing folder, or the path
// of a file to write.
enum class FileDialogMode { Open, Folder, Save };

struct OpenFileOptions {
  std::string title;
  std::vector<FileFilter> filters;  // not for a folder
  FileDialogMode mode = FileDialogMode::Open;
  std::string defaultName;  // the suggested file name of a save dialog
};

// "open", "folder" or "save", as the browser back end names the mode.
inline const char* FileDialogModeName(FileDialogMode m) {
  return m == FileDialogMode::Folder ? "folder" : m == FileDialogMode::Save ? "save" : "open";
}

// The chosen path; "" when the user cancelled.
using OpenFileFn = std::function<Result<std::string>(const OpenFileOptions&)>;

// The dialog of tests: gives the scripted answers in order (a path, "" for
// a cancel, or an error), then cancels; remembers what it was asked.
class ScriptedFileDialog {
 public:
  void Answer(Result<std::string> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  OpenFileFn Fn() {
    return [this](const OpenFileOptions& o) -> Result<std::string> {
      std::lock_guard lock(mu_);
      asked_.push_back(o);
      if (answers_.empty()) return std::string();
      auto a = std::move(answers_.front());
      answers_.pop_front();
      return a;
    };
  }
  std::vector<OpenFileOptions> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::deque<Result<std::string>> answers_;
  std::vector<OpenFileOptions> asked_;
};

}  // namespace qelm::desktop
