#pragma once
// The one pending browser sign-in and its completion, kept in App's typed
// slot (app.service<OAuthFlow>()). Other features hand it their own kind
// of completion (the donation intake: DonationAlerts).
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/oauth_session.h"
#include "core/context.h"

namespace qelm::server {
struct Request;
class ResponseWriter;
}  // namespace qelm::server

namespace qelm::app {

class App;

// Locking: mu_ guards the session, its cancel, the expiry task and the
// DonationAlerts completion; it is never held while App, the hub or the
// browser is called.
class OAuthFlow {
 public:
  explicit OAuthFlow(App& app) : app_(app) {}
  ~OAuthFlow();
  OAuthFlow(const OAuthFlow&) = delete;
  OAuthFlow& operator=(const OAuthFlow&) = delete;

  // The one pending sign-in: begin replaces any other; the takes consume
  // it (from memory, or from oauth-pending.json after a restart).
  void begin(const std::string& kind, const std::string& state);
  std::optional<oauthSession> takeIf(const std::string& state);
  std::optional<oauthSession> take();
  // Ends the pending sign-in's expiry task and forgets the session (the
  // file stays for the next run); a later begin starts no task.
  void stop();

  // GET "/oauth/callback" with a code or a gateway token, and POST
  // "/oauth/complete".
  void handleReturn(server::Request& req, server::ResponseWriter& w);
  void handleComplete(server::Request& req, server::ResponseWriter& w);
  OAuthCompletion applyComplete(const Context& ctx, const std::string& accessToken, const std::string& gatewayToken,
                                const std::string& state, const std::string& login, const std::string& expiresIn);
  // "twitch:oauth" with the outcome, which it returns.
  OAuthResult finish(std::string kind, bool ok, std::string login, std::string error);
  // The DonationAlerts sign-in's completion, set by the donation intake.
  void setDonationAlertsOAuth(OAuthCompleteFn fn);
  void openBrowser(const std::string& url);

 private:
  void expire(Context ctx, oauthSession s);
  Time now() const;
  std::string configDir() const;

  App& app_;
  std::mutex mu_;
  std::optional<oauthSession> sess_;
  std::optional<Context> cancel_;
  // Joined when replaced, at stop and at destruction.
  std::jthread expiry_;
  bool stopped_ = false;
  // Makes each take one step, memory and file together.
  std::recursive_mutex takeMu_;
  OAuthCompleteFn donationAlertsOAuth_;
};

}  // namespace qelm::app
