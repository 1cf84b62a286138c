#pragma once
// The donation intake: the one door through which donations enter. It keeps
// one runner (a live connection) per donation service that is enabled and
// has a token, reports each connection's state as "donation:status", and
// hands every donation, normalised and de-duplicated, to the hub
// ("donation:new") and then to every subscriber. Per service it keeps a
// cursor of the newest donation seen in donations-state.json, so a
// connector can deliver what arrived while the program was not running.
//
// Locking: mu_ guards every table; it is never held during network
// traffic, sleeps, waiting for a runner, logging, broadcasting or
// subscriber calls. deliverMu_ serialises the deliveries of the live
// services (see Emit). applyMu_ serialises Apply and Stop, so two concurrent
// calls never leave two runners for one provider.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/app_config.h"
#include "core/backoff.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task_group.h"
#include "donations/donation.h"
#include "donations/source.h"
#include "net/http.h"

namespace qelm::donations {

// Base addresses of the services; connectors join their paths onto them
// with trailing slashes removed.
struct Endpoints {
  std::string DonationAlertsAPI;
  std::string DonationAlertsSocket;
  std::string DonatePayAPI;
  std::string DonatePaySocket;
  std::string DonateXAPI;
  bool operator==(const Endpoints&) const = default;
};
// The real addresses, or their QELM_ENDPOINT_ overrides (DONATIONALERTS_API,
// DONATIONALERTS_SOCKET, DONATEPAY_API, DONATEPAY_SOCKET, DONATEX_API).
Endpoints DefaultEndpoints();

// Connection states.
inline constexpr std::string_view kStateOff = "off";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateError = "error";

// One service's connection state, the payload of "donation:status".
struct ProviderStatus {
  std::string Provider;
  std::string Label;
  std::string State;
  std::string Error;  // omitted from JSON when empty
  bool operator==(const ProviderStatus&) const = default;
};
void to_json(json& j, const ProviderStatus& s);
void to_json(ordered_json& j, const ProviderStatus& s);

// "DonationAlerts", "DonatePay", "DonateX", "Тест", else the id itself.
std::string ProviderLabel(std::string_view provider);
// The three live providers in their fixed order.
inline constexpr std::string_view kProviders[] = {kDonationAlerts, kDonatePay, kDonateX};

// The newest donation handled for one provider: the service's own id (no
// provider prefix) and its creation time.
struct Cursor {
  std::string LastID;
  Time LastAt{};
  bool empty() const { return LastID.empty() && IsZero(LastAt); }
  bool operator==(const Cursor&) const = default;
};

// Whether a donation (own id, creation time) is newer than a cursor: by
// numeric id when ids are numeric, else by time.
bool after(std::string_view id, Time t, bool numeric, const Cursor& c);

// Timings of the runners (tests shorten them).
struct Timings {
  // The first reconnect wait; it doubles after each quick failure, five
  // times at most, and never exceeds reconnectMax.
  std::chrono::milliseconds reconnectBase{2000};
  std::chrono::milliseconds reconnectMax{60000};
  // A connection that lasted longer than this starts the count afresh.
  std::chrono::milliseconds stableAfter{60000};
  // How long stopping waits for a runner to end before abandoning it.
  std::chrono::milliseconds stopWait{5000};
  // Limits of the live sockets: the opening handshake, the reply to the
  // connect frame, the silence after which a connection counts as broken,
  // and the ping interval.
  std::chrono::milliseconds handshake{15000};
  std::chrono::milliseconds connectReply{20000};
  std::chrono::milliseconds socketRead{75000};
  std::chrono::milliseconds pingEvery{20000};
  // The sleep of the reconnect waits (false when the context ended first);
  // empty: the context's own. Tests record the waits through it.
  std::function<bool(const Context&, std::chrono::steady_clock::duration)> sleep;
  // Told each request turn a key takes, with the moment the pacing counted
  // it from; empty: nothing. Tests judge the pacing by its own times.
  std::function<void(const std::string& key, std::chrono::steady_clock::time_point at)> turnTaken;
};

// The reconnect waits of a runner: 2, 4, 8, 16, 32, then 60 s for
// consecutive quick failures; a connection that lasted stableAfter starts
// them afresh.
core::BackoffPolicy ReconnectPolicy(const Timings& t);

// How many delivered ids, and how many pending keys, the state file keeps
// per provider.
inline constexpr size_t kDeliveredWindow = 1024;
// How many pages back a catch-up reads at most looking for the cursor.
inline constexpr int kCatchUpPages = 10;

// A key a connector must keep across restarts with what it delivered
// (DonatePay: a pushed donation whose transaction is not listed yet).
struct PendingKey {
  std::string Key;
  Time At{};
  bool operator==(const PendingKey&) const = default;
};

// Reads a service's list page by page (page 0 is the newest) until a page
// reaches the cursor (`reached` holds for one of its donations), a page says
// there is no more, a page brings nothing new, or kCatchUpPages were read.
// The donations come newest first, as the service lists them. A failure of
// the first page is returned; a later one ends the reading with what came.
struct CatchUpPage {
  std::vector<Donation> donations;
  bool more = false;
};
Result<std::vector<Donation>> readBack(const std::function<Result<CatchUpPage>(int page)>& page,
                                       const std::function<bool(const Donation&)>& reached);

class Service;
struct DonationAlertsUser;

// What a running connector gets: the intake and its provider id.
class RunEnv {
 public:
  // secret: the connector's token, kept out of every status text.
  RunEnv(std::shared_ptr<Service> svc, std::string provider, Context runner = {}, std::string secret = {});
  Service& svc() const { return *svc_; }
  const std::string& provider() const { return provider_; }
  // Sets the provider and hands the donation to Emit.
  void emit(Donation d) const;
  // setStatus for the provider; ignored once the runner was stopped, so a
  // runner ending late cannot overwrite the state of its successor.
  void status(std::string_view state, std::string_view error = {}) const;
  // Delivers, oldest first and marked missed, the donations of a list
  // (newest first, as services list them) that are owed (see owed) and at
  // most 12 h old, each as deliver does, then moves the cursor to the
  // newest listed one. Without a cursor nothing is delivered: the cursor is
  // only set.
  void recoverMissed(const std::vector<Donation>& list, const std::function<std::string(const Donation&)>& ownID,
                     bool numeric) const;
  // Moves the cursor to a donation just seen live, when it is newer.
  void advance(std::string_view ownID, Time t, bool numeric) const;
  // Whether a listed donation may still be owed by a catch-up: by id when
  // ids are numeric, else from the cursor's whole second on (several
  // donations share a second; the window of delivered ids drops the ones
  // handed out already).
  bool owed(std::string_view ownID, Time t, bool numeric) const;
  // Delivers one donation live: the id joins the provider's window of
  // delivered ids and the cursor moves to `at` (own id, creation time) when
  // newer, in one write of the state file made before anyone hears of the
  // donation, so no stop, however abrupt, hands it out twice. `pending`
  // joins the provider's kept keys in the same write. A donation that is
  // not delivered (a repeat, a refused sum) still moves the cursor.
  void deliver(Donation d, std::string_view ownID, Time at, bool numeric,
               std::optional<std::string> pending = std::nullopt) const;
  // A fresh reconnect schedule with the service's timings.
  core::Backoff reconnect() const;
  // The text with the connector's token masked: the token never reaches a
  // status, a page or the log, whatever a service echoes back.
  std::string scrub(std::string text) const;
  // A reconnect wait: false when ctx ended first.
  bool sleep(const Context& ctx, std::chrono::steady_clock::duration d) const;

 private:
  std::shared_ptr<Service> svc_;
  std::string provider_;
  Context runner_;
  std::string secret_;
};

// One donation service's live connection.
class Connector {
 public:
  virtual ~Connector() = default;
  // "da:", "dp:" or "dx:" followed by the token: a changed token changes
  // the key, and the intake replaces the runner.
  virtual std::string key() const = 0;
  // Runs until ctx ends or the service refuses the token.
  virtual void run(const Context& ctx, const RunEnv& env) = 0;
};

// Builds the connector of one provider for a trimmed, non-empty token.
using ConnectorFactory = std::function<std::shared_ptr<Connector>(const std::string& token)>;

// The DonationAlerts application id this build carries for the sign-in
// (the build setting QELM_DONATIONALERTS_CLIENT_ID); "" when it has none.
std::string BuiltinDonationAlertsClientID();

// <folder>/donations-state.json; "" for a blank folder.
std::string StatePath(std::string_view folder);

using BroadcastFn = std::function<void(std::string_view event, const json& payload)>;

class Service : public DonationSource, public std::enable_shared_from_this<Service> {
 public:
  // Default endpoints, an HTTP client, the cursors read from statePath
  // (empty: no state file).
  static std::shared_ptr<Service> New(BroadcastFn hub, std::string statePath);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetEndpoints(Endpoints e);
  void SetHTTPClient(std::shared_ptr<const net::HTTPClient> client);
  void SetTimings(Timings t);
  // The wall clock of the 12 h cut-off, new cursors and test donation ids.
  void SetClock(ClockFn clock);
  // Replaces the connector a provider's runner uses.
  void SetConnector(std::string_view provider, ConnectorFactory make);

  // Brings the runners in line with the settings: a provider runs while
  // it is enabled and has a token; an unchanged key leaves its runner be.
  void Apply(const config::DonationsConfig& cfg);
  // Stops the three runners, waiting up to stopWait for each.
  void Stop();
  // The three providers in fixed order; "off" for one never set.
  std::vector<ProviderStatus> Statuses() const;

  core::Subscription Subscribe(Subscriber fn) override;
  void Unsubscribe(Handle h) override;
  // The single entry of every donation: a blank id, a repeated id (among
  // the last 1024, or among a provider's delivered ids kept in the state
  // file) is dropped; a sum that is not above 0 or not a finite number within
  // kMaxAmount is refused with a warning; otherwise it is normalised, logged, broadcast as
  // "donation:new" and handed to each subscriber on this thread.
  void Emit(Donation d);
  // A test donation from the settings page: provider "test", id
  // "test:<unix ns>", RUB, 100 when amount is not above 0, "Тестовый
  // зритель" for a blank name. Returns it normalised.
  Donation SendTest(std::string_view user, double amount, std::string_view message);

  // The DonationAlerts account of an access token (the sign-in checks a
  // new token with it).
  Result<DonationAlertsUser> FetchDonationAlertsUser(const Context& ctx, std::string_view token);
  // The sign-in address at the DonationAlerts web address in use.
  std::string DonationAlertsAuthorizeURL(std::string_view clientID, std::string_view redirect,
                                         std::string_view state) const;
  // Downloads one provider's past donations back to `since` (the zero time:
  // no bound) with the tokens of cfg, handing each page's new, non-test
  // donations to callback on this thread. Touches no runner or cursor.
  Status FetchHistory(const Context& ctx, const config::DonationsConfig& cfg, std::string_view provider, Time since,
                      const std::function<void(const std::vector<Donation>&)>& callback);
  // The DonateX account name of a token, without starting a runner.
  Result<std::string> FetchDonateXAccount(const Context& ctx, std::string_view token);

  // ---- shared with the connectors ----
  void startRunner(const std::string& provider, const std::string& key, std::shared_ptr<Connector> c);
  void stopRunner(const std::string& provider);
  // Records the status and broadcasts it, only when it is new or changed.
  void setStatus(std::string_view provider, std::string_view state, std::string_view error);
  std::shared_ptr<const net::HTTPClient> httpClient() const;
  Endpoints urls() const;
  Timings timings() const;
  Time now() const;
  Cursor cursor(std::string_view provider) const;
  // Stores the cursor and rewrites the state file; an unchanged cursor
  // does nothing.
  void setCursor(std::string_view provider, std::string_view id, Time t);
  void recoverMissed(std::string_view provider, const std::vector<Donation>& list,
                     const std::function<std::string(const Donation&)>& ownID, bool numeric);
  void advance(std::string_view provider, std::string_view ownID, Time t, bool numeric);
  bool owed(std::string_view provider, std::string_view ownID, Time t, bool numeric) const;
  // See RunEnv::deliver; false when the donation was not handed out.
  bool deliver(std::string_view provider, Donation d, std::string_view ownID, Time at, bool numeric,
               std::optional<std::string> pending = std::nullopt);
  // The provider's delivered ids, oldest first (tests read them).
  std::vector<std::string> delivered(std::string_view provider) const;
  // The provider's kept keys, oldest first.
  std::vector<PendingKey> pendingKeys(std::string_view provider) const;
  // Takes the oldest kept key equal to `key` that `fits`, if any; the
  // change is written with the next cursor move.
  bool takePending(std::string_view provider, std::string_view key, const std::function<bool(const PendingKey&)>& fits);
  // Waits until the key may make its next request and reserves the slot one
  // interval later; false when ctx ended first.
  bool waitTurn(const Context& ctx, const std::string& key, std::chrono::steady_clock::duration interval);
  // Pushes the key's next slot to at least now + d.
  void delayTurn(const std::string& key, std::chrono::steady_clock::duration d);

 private:
  Service(BroadcastFn hub, std::string statePath);

  struct Done;
  struct Runner {
    std::string key;
    Context ctx;
    std::shared_ptr<Done> done;
  };

  // The ids seen last, oldest evicted first.
  class SeenSet {
   public:
    explicit SeenSet(size_t max) : max_(max) {}
    // False when the id is already held.
    bool add(const std::string& id);

   private:
    size_t max_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> set_;
  };

  // What the state file keeps of one provider.
  struct Kept {
    Cursor cursor;
    // The ids (with the provider prefix) handed out last, oldest first.
    std::deque<std::string> delivered;
    std::vector<PendingKey> pending;
  };
  // Emit's door with what a live delivery saves beside it; false when the
  // donation was dropped.
  bool emitOne(Donation in, const std::function<void(Kept&)>& save);
  // A cursor that is newer than `c`, for a donation that arrived now: a
  // time-ordered cursor never runs ahead of the clock.
  Cursor cursorFor(std::string_view ownID, Time t, bool numeric) const;
  void loadCursors();
  void writeCursors(std::map<std::string, Kept> copy, std::uint64_t generation);

  const BroadcastFn hub_;
  const std::string statePath_;

  mutable std::mutex mu_;
  std::shared_ptr<const net::HTTPClient> client_;
  Endpoints endpoints_;
  Timings timings_;
  ClockFn clock_;
  Handle next_ = 0;
  std::map<Handle, Subscriber> subs_;
  SeenSet seen_{1024};
  std::map<std::string, Runner, std::less<>> runners_;
  std::map<std::string, ProviderStatus, std::less<>> statuses_;
  std::map<std::string, Kept> cursors_;
  std::uint64_t cursorGeneration_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> turns_;
  std::map<std::string, ConnectorFactory, std::less<>> factories_;

  // The connectors' runners. Each holds the service while it runs, so a
  // runner that ignores its stop past stopWait is left to end on its own;
  // the last of them to end takes the service down with it, and the group
  // joins the rest. Its own lock.
  core::TaskGroup runnerTasks_;

  std::mutex applyMu_;
  // Held by a live provider's delivery from its check for repeats to the
  // last subscriber's return; never taken under mu_. Recursive: a
  // subscriber may hand in a donation itself.
  std::recursive_mutex deliverMu_;
  // Serialises state-file writes; the newest generation wins.
  std::mutex writeMu_;
  std::uint64_t writtenGeneration_ = 0;
};

}  // namespace qelm::donations
