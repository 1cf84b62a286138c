#pragma once
// The static file server: over a folder or over embedded files, with
// content types by extension (else sniffed), byte ranges and
// modification-time conditions. Nothing outside the root is reachable.
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/embed.h"
#include "server/http.h"

namespace qelm::server {

class FileRoot {
 public:
  virtual ~FileRoot() = default;
  struct Entry {
    bool dir = false;
    uint64_t size = 0;
    std::optional<std::time_t> mtime;  // embedded files have none
  };
  // rel is slash-separated, without "." or ".." segments; "" is the root.
  virtual std::optional<Entry> Stat(const std::string& rel) const = 0;
  // Names below a folder, folders with a final "/", sorted.
  virtual std::vector<std::string> List(const std::string& rel) const = 0;
  virtual std::string ReadHead(const std::string& rel, size_t n) const = 0;
  virtual void WriteBody(ResponseWriter& w, const std::string& rel, uint64_t offset, uint64_t length) const = 0;
};

std::shared_ptr<FileRoot> FolderRoot(std::string dir);
// Files of fs whose path begins with prefix (e.g. "chat/"), prefix removed.
std::shared_ptr<FileRoot> EmbeddedRoot(const embed::FS& fs, std::string prefix);

// Serves the decoded path `rel` (what is left after the route's prefix).
void ServeFiles(const Request& req, ResponseWriter& w, const FileRoot& root, std::string_view rel);

// One embedded file for GET, uncached, with the given content type; 404
// when fs lacks it.
void ServeEmbeddedFile(const Request& req, ResponseWriter& w, const embed::FS& fs, std::string_view file,
                       const char* type);
// A file of the folder dir for GET, named by what follows `prefix` in the
// request's path, uncached. Nothing outside dir is reachable, and a blank
// dir or a path naming the folder itself is 404.
void ServeFolderBelow(const Request& req, ResponseWriter& w, std::string_view dir, std::string_view prefix);

std::string ContentTypeByExtension(std::string_view name);
// The browsers' sniffing table, for the first bytes of a file.
std::string SniffContentType(std::string_view head);

std::string FormatHTTPDate(std::time_t t);
std::optional<std::time_t> ParseHTTPDate(const std::string& s);

}  // namespace qelm::server
