#pragma once
// A plugin's overlay page behind the real local server, asked with curl:
// the server with the page's handler mounted as the program mounts it, and
// the checks every page's routes share (its files with their types, and
// the methods refused on any path). Header-only: only the tests that link
// the server include it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "server/server.h"
#include "testing/curl.h"

namespace qelm::testing {

// A server on a free loopback port with h at base and below it; shut down
// when it goes. An error the server reports fails the test.
class PageServer {
 public:
  PageServer(const std::string& base, server::Handler h) : srv_(std::make_shared<server::Server>(0, "")) {
    EXPECT_TRUE(srv_->Mount(base, h));
    EXPECT_TRUE(srv_->Mount(base + "/", std::move(h)));
    srv_->Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
  }
  ~PageServer() { (void)srv_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(3))); }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string URL(const std::string& path) const { return "http://" + srv_->Addr() + path; }
  // curl's answer to path, with its arguments before the address.
  CurlResult Get(const std::string& path, std::vector<std::string> extra = {}) const {
    extra.push_back(URL(path));
    return Curl(extra);
  }

 private:
  std::shared_ptr<server::Server> srv_;
};

struct PageFile {
  std::string path;
  int status;
  std::string type;  // empty: an error answer, no type checked
  std::string bodyHas;
};

// Each path's status and body; a file's type, never cached.
inline void ExpectPageFiles(const PageServer& s, const std::vector<PageFile>& files) {
  for (const auto& f : files) {
    auto r = s.Get(f.path);
    EXPECT_EQ(r.status, f.status) << f.path;
    if (!f.type.empty()) {
      EXPECT_EQ(r.Header("content-type"), f.type) << f.path;
      EXPECT_EQ(r.Header("cache-control"), "no-cache") << f.path;
    }
    EXPECT_NE(r.body.find(f.bodyHas), std::string::npos) << f.path << ": " << r.body;
  }
}

// Each method on each path: 405 "method not allowed".
inline void ExpectMethodsRefused(const PageServer& s, const std::vector<std::string>& methods,
                                 const std::vector<std::string>& paths) {
  for (const auto& method : methods) {
    for (const auto& path : paths) {
      auto r = s.Get(path, {"-X", method});
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.body, "method not allowed\n") << method << " " << path;
    }
  }
}

}  // namespace qelm::testing
