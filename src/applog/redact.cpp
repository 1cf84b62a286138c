#include <re2/re2.h>

#include <array>
#include <memory>

#include "applog/log.h"
#include "core/text.h"

namespace qelm::applog {

namespace {

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// A value run: up to the next separator of a query string, a header list
// or a quoted text.
#define VALUE_RUN "[^&\\s\"',;]"

const std::array<Pattern, 7>& Patterns() {
  static const std::array<Pattern, 7> patterns = [] {
    auto p = [](const char* re, const char* rewrite) {
      return Pattern{std::make_unique<RE2>(re), rewrite};
    };
    return std::array<Pattern, 7>{
        p("(?i)\\b(token|access_token|refresh_token|id_token|bot_token|client_secret|secret|apikey|api_key|password|"
          "signature|sig|key)=" VALUE_RUN "+",
          "\\1=[скрыто]"),
        // OAuth authorization codes; short "code=" values are ordinary words.
        p("\\bcode=" VALUE_RUN "{12,}", "code=[скрыто]"),
        // A JSON member, also as written inside a quoted value or a JSON
        // text (its quotes escaped once or more: \"access_token\":\"...\").
        p("(?i)(\\\\*\"(?:[a-z_]*(?:token|secret|password|key)|apikey|api_key|authorization)\\\\*\"\\s*:\\s*\\\\*\")"
          "[^\"]*?(\\\\*\")",
          "\\1[скрыто]\\2"),
        p("(?i)\\b(bearer|oauth|basic)(\\s+|:)[A-Za-z0-9._~+/=-]{8,}", "\\1\\2[скрыто]"),
        p("\\beyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]+", "[скрыто]"),
        // Secret, public and restricted keys of the AI services (OpenAI
        // "sk-", "sk-proj-", Anthropic "sk-ant-", OpenRouter "sk-or-").
        p("\\b(?:sk|pk|rk)-[A-Za-z0-9_-]{16,}", "[скрыто]"),
        // Google API keys (Gemini).
        p("\\bAIza[A-Za-z0-9_-]{30,}", "[скрыто]"),
    };
  }();
  return patterns;
}

#undef VALUE_RUN

}  // namespace

std::string Redact(std::string_view text) {
  std::string out(text);
  for (const auto& p : Patterns()) RE2::GlobalReplace(&out, *p.re, p.rewrite);
  return out;
}

bool SecretKey(std::string_view name) {
  std::string k = AsciiLower(name);
  static constexpr std::string_view marks[] = {"token",         "secret", "password", "passwd",     "apikey", "api_key",
                                               "authorization", "cookie", "credential", "signature"};
  for (auto m : marks) {
    if (k.find(m) != std::string::npos) return true;
  }
  // Every "...key" counts (dockKey, yandexKey, key, dock_key): those name
  // access keys as often as the snake-case forms do.
  return k.ends_with("key");
}

}  // namespace qelm::applog
