#pragma once
// Files compiled into the program (see cmake/EmbedDir.cmake).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::embed {

struct File {
  std::string_view path;  // slash-separated, relative to the embedded folder plus its prefix
  std::string_view data;
};

class FS {
 public:
  explicit FS(std::span<const File> files) : files_(files) {}
  std::optional<std::string_view> Find(std::string_view path) const {
    for (const auto& f : files_)
      if (!f.path.empty() && f.path == path) return f.data;
    return std::nullopt;
  }
  // Files whose path starts with prefix, in path order.
  std::vector<File> Under(std::string_view prefix) const {
    std::vector<File> out;
    for (const auto& f : files_)
      if (!f.path.empty() && f.path.starts_with(prefix)) out.push_back(f);
    return out;
  }
  std::span<const File> All() const { return files_.size() == 1 && files_[0].path.empty() ? std::span<const File>() : files_; }

 private:
  std::span<const File> files_;
};

}  // namespace qelm::embed
