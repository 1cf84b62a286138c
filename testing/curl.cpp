/*
 * Runs the curl command line through the shell and splits what it prints into the final HTTP
 * answer's status, header block and body. Curl single-quotes each argument, reads all of curl's
 * output, skips interim 1xx heads and lower-cases header names, so Header() must be given a
 * lower-case name.
 */
#include "testing/curl.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace qelm::testing {

namespace {

// Wraps s in single quotes; each quote inside becomes '\'' (close, escaped quote, reopen), so the
// shell hands curl the argument byte for byte.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string CurlResult::Header(const std::string& name) const {
  // The leading newline (Curl puts one before the block) anchors the name at a line start, so
  // "type" cannot match inside "content-type:".
  std::string key = "\n" + name + ":";
  auto at = headers.find(key);
  if (at == std::string::npos) return "";
  // A value runs to its \r; on the last line there is none, end is npos, and substr takes the rest
  // of the block.
  auto end = headers.find('\r', at + key.size());
  std::string v = headers.substr(at + key.size(), end - at - key.size());
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

CurlResult Curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s -i --path-as-is --max-time 10";
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  CurlResult r;
  size_t pos = 0;
  // Skip interim answers (100 Continue).
  while (true) {
    auto end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) return r;
    std::string head = out.substr(pos, end - pos);
    pos = end + 4;
    if (head.rfind("HTTP/1.1 1", 0) == 0) continue;
    r.status = std::atoi(head.c_str() + 9);
    // Names lower-cased, values as sent.
    r.headers = "\n" + head;
    for (size_t i = 0; i < r.headers.size(); ++i) {
      if (r.headers[i] == '\n') {
        for (size_t j = i + 1; j < r.headers.size() && r.headers[j] != ':'; ++j)
          r.headers[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(r.headers[j])));
      }
    }
    r.body = out.substr(pos);
    return r;
  }
}

}  // namespace qelm::testing
