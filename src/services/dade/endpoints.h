#pragma once
// The base addresses of the four public AI services, each ending in its
// version path. The built-in values come from the program's endpoint table
// (QELM_ENDPOINT_OPENROUTER and so on override them for a whole run); a test
// hands the service addresses of its own.
#include <string>

#include "net/endpoints.h"

namespace qelm::dade {

struct Endpoints {
  std::string OpenRouter = net::Endpoint("OPENROUTER");
  std::string OpenAI = net::Endpoint("OPENAI");
  std::string Anthropic = net::Endpoint("ANTHROPIC");
  std::string Gemini = net::Endpoint("GEMINI");
};

}  // namespace qelm::dade
