#include <re2/re2.h>

#include <array>
#include <memory>

#include "applog/log.h"
#include "core/text.h"

namespace qelm::applog {

namespace {

// The one list of what names a secret, for attribute names and for the
// members of JSON texts alike: a name holding a mark anywhere, or ending in
// one of the endings. "oauth" covers the Twitch tokens (twitchOAuth,
// twitchBotOAuth) and "refresh" their refresh tokens (twitchUserRefresh);
// every "...key" counts (dockKey, yandexKey, key, dock_key), as those name
// access keys as often as the snake-case forms do.
constexpr std::string_view kSecretMarks[] = {"token",  "secret",     "password",  "passwd", "apikey", "api_key",
                                             "authorization", "cookie", "credential", "signature", "oauth"};
constexpr std::string_view kSecretEndings[] = {"key", "refresh"};

// A regular expression (case-insensitive use) matching exactly the names
// SecretKey accepts, from the same lists.
std::string SecretNamePattern() {
  std::string marks, endings;
  for (auto m : kSecretMarks) marks += (marks.empty() ? "" : "|") + std::string(m);
  for (auto e : kSecretEndings) endings += (endings.empty() ? "" : "|") + std::string(e);
  return "(?:[a-z0-9_-]*(?:" + marks + ")[a-z0-9_-]*|[a-z0-9_-]*(?:" + endings + "))";
}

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
        p(("(?i)(\\\\*\"" + SecretNamePattern() + "\\\\*\"\\s*:\\s*\\\\*\")[^\"]*?(\\\\*\")").c_str(),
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
  for (auto m : kSecretMarks) {
    if (k.find(m) != std::string::npos) return true;
  }
  for (auto e : kSecretEndings) {
    if (k.ends_with(e)) return true;
  }
  return false;
}

}  // namespace qelm::applog
