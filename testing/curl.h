#pragma once
// curl as the HTTP peer of server-side tests: one request, the final
// answer's status, headers and body.
#include <string>
#include <vector>

namespace qelm::testing {

struct CurlResult {
  int status = 0;
  std::string headers;  // of the final answer, lower-cased names
  std::string body;
  std::string Header(const std::string& name) const;
};

// Runs `curl -s -i --path-as-is --max-time 10 <args…>`.
CurlResult Curl(const std::vector<std::string>& args);

}  // namespace qelm::testing
