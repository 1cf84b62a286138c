/*
 * Wraps the Twitch OAuth and Helix HTTP services: public methods build URLs or form fields, send
 * them through requestJSON, and decode the JSON answers into Token, DeviceCode, TokenValidation or
 * User values. Token calls go through postForm and Helix calls through helix, and both end in
 * requestJSON, the only place that talks to the HTTP client. Any status outside 2xx becomes an
 * error: 409 becomes the subscription-exists error, and every other status becomes an apiError
 * whose RetryAfter comes from RetryDelay. The constructor fixes all Client state, and every method
 * is const, so calls need no order. Every query or form string is sorted by key before it is sent.
 */
#include "twitch/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "core/base64.h"
#include "net/endpoints.h"
#include "twitch/util.h"

namespace qelm::twitch {

Error ErrSubscriptionExists() { return Error(std::string(kSubscriptionExists), "eventsub subscription already exists"); }
Error ErrAuthorizationPending() { return Error(std::string(kAuthorizationPending), "authorization pending"); }
Error ErrSlowDown() { return Error(std::string(kSlowDown), "slow down"); }

std::string apiError::Text() const { return fmt::format("Twitch returned {}: {}", Status, Message); }
// The apiError rides along as the error's detail, so callers such as PollDeviceToken can recover
// it with As<apiError>.
Error apiError::ToError() const { return Error(Text()).WithDetail(*this); }

namespace {

// Strict decimal parse: at most one sign, then digits only, with no spaces allowed. An empty
// string or a bare sign gives nullopt. Because the sign is applied last, "-9223372036854775808" is
// rejected.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // The overflow test runs before the multiply. With v = 922337203685477580 and digit 8,
    // (INT64_MAX - 8) / 10 is 922337203685477579, which is below v, so the parse stops; digit 7
    // still fits and yields exactly INT64_MAX.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// The three date forms HTTP/1.1 accepts.
std::optional<Time> ParseHTTPDate(const std::string& s) {
  // Each layout is tried in turn. A layout counts only if strptime consumes the whole string, and
  // timegm reads the parsed fields as UTC.
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end == nullptr || *end != '\0') continue;
    return Clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

// An empty list gives an empty string. Items are joined with single spaces, which is the OAuth
// scope-list form.
std::string JoinSpace(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

Token TokenFrom(const JSONReader& j) {
  Token t;
  t.AccessToken = Str(j, "access_token");
  t.RefreshToken = Str(j, "refresh_token");
  t.ExpiresIn = Int<std::int64_t>(j, "expires_in");
  t.TokenType = Str(j, "token_type");
  t.Scope = StrList(j, "scope");
  return t;
}

// Failures are wrapped with "decode token" so the caller's own wrap reads as a chain.
Result<Token> DecodeToken(const json& j) {
  auto t = Decode<Token>(j, TokenFrom);
  if (!t) return FailWrap("decode token", t.error());
  return t;
}

}  // namespace

// Uses the same keys that TokenFrom reads, so a Token written here reads back unchanged through
// ReadJSON.
void to_json(json& j, const Token& t) {
  j = json{{"access_token", t.AccessToken}, {"refresh_token", t.RefreshToken}, {"expires_in", t.ExpiresIn},
           {"token_type", t.TokenType}, {"scope", t.Scope}};
}
void ReadJSON(const JSONReader& r, Token& t) { t = TokenFrom(r); }
void to_json(json& j, const User& u) {
  j = json{{"id", u.ID}, {"login", u.Login}, {"display_name", u.DisplayName}, {"profile_image_url", u.ProfileImageURL}};
}
void ReadJSON(const JSONReader& j, User& u) {
  // The brace order must follow User's field order: ID, Login, DisplayName, ProfileImageURL.
  u = {Str(j, "id"), Str(j, "login"), Str(j, "display_name"), Str(j, "profile_image_url")};
}

// Example: Retry-After "120" with Ratelimit-Reset 30 s ahead gives 120 s, since the larger wait
// wins. Retry-After "-5" clamps to 0, and "7200" clamps to one hour.
std::chrono::nanoseconds RetryDelay(const net::Headers& headers, Time now) {
  // Whole seconds, clamped before any conversion: a peer's huge number
  // must not overflow the nanosecond count.
  const std::int64_t maxSecs = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryDelay).count();
  // Truncated to whole seconds, so the reset window checks below compare like units.
  const std::int64_t nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto clampSecs = [&](std::int64_t secs) { return std::clamp<std::int64_t>(secs, 0, maxSecs); };
  std::chrono::nanoseconds delay{0};
  // A missing header trims to empty and is skipped. The integer form is tried before the date
  // form.
  std::string after = std::string(TrimSpace(net::HeaderValue(headers, "Retry-After")));
  if (!after.empty()) {
    if (auto secs = ParseInt(after)) {
      delay = std::chrono::seconds(clampSecs(*secs));
    } else if (auto when = ParseHTTPDate(after)) {
      // A past date makes this negative; the final clamp turns that into zero.
      delay = *when - now;
    }
  }
  std::string reset = std::string(TrimSpace(net::HeaderValue(headers, "Ratelimit-Reset")));
  // Example with nowSecs 1000 and maxSecs 3600: a reset of 1030 gives about 30 s, a reset of 4600
  // or more gives the cap, and a reset of 400 or less leaves until at 0.
  if (auto secs = ParseInt(reset)) {
    // Compared in seconds first, so a far-off reset cannot overflow either.
    std::chrono::nanoseconds until{0};
    if (*secs >= nowSecs + maxSecs) {
      until = kMaxRetryDelay;
    } else if (*secs > nowSecs - maxSecs) {
      until = Time(std::chrono::seconds(*secs)) - now;
    }
    // A reset can only lengthen the wait, never shorten a Retry-After.
    if (until > delay) delay = until;
  }
  // Also catches small negatives, because now carries sub-second precision that the whole-second
  // reset lacks.
  return std::clamp<std::chrono::nanoseconds>(delay, std::chrono::nanoseconds(0), kMaxRetryDelay);
}

// Only one case-sensitive prefix is removed: " oauth:abc " gives "abc", and "oauth:oauth:x" gives
// "oauth:x".
std::string BareToken(std::string_view token) {
  std::string_view t = TrimSpace(token);
  if (t.starts_with("oauth:")) t.remove_prefix(6);
  return std::string(t);
}

std::string IRCToken(std::string_view token) {
  std::string bare = BareToken(token);
  // Both "abc" and "oauth:abc" come out as "oauth:abc", and an all-space token stays empty rather
  // than becoming a bare "oauth:".
  return bare.empty() ? bare : "oauth:" + bare;
}

Result<std::string> NewState() {
  unsigned char buf[16];
  // RAND_bytes returns 1 only on success. Any other result is treated as a failure, and no partial
  // state is returned.
  if (RAND_bytes(buf, sizeof buf) != 1) {
    return FailWrap("generate oauth secret", Error("random source failed"));
  }
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string RedirectURI(int port) { return fmt::format("http://localhost:{}/oauth/callback", port <= 0 ? 8080 : port); }

std::string SortedQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorting makes the same set of pairs always encode to the same string. stable_sort keeps
  // repeated keys in the order the caller gave them. pairs is a by-value copy, so the caller's
  // vector is left as it was.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return net::EncodeQuery(pairs);
}

Client::Client(std::string clientID, std::string clientSecret, std::string redirectURL,
               std::shared_ptr<const net::HTTPClient> httpClient, ClientEndpoints endpoints)
    : clientID_(TrimSpace(clientID)),
      clientSecret_(TrimSpace(clientSecret)),
      redirectURL_(TrimSpace(redirectURL)),
      httpClient_(std::move(httpClient)),
      oauthBase_(endpoints.OAuth.empty() ? net::Endpoint("TWITCH_OAUTH") : endpoints.OAuth),
      helixBase_(endpoints.Helix.empty() ? net::Endpoint("HELIX") : endpoints.Helix) {
  while (oauthBase_.ends_with('/')) oauthBase_.pop_back();
  while (helixBase_.ends_with('/')) helixBase_.pop_back();
  // Paths carry "/helix/" themselves; a base written with it still works.
  if (helixBase_.ends_with("/helix")) helixBase_.resize(helixBase_.size() - 6);
}

Client NewConfidentialClient(std::string clientID, std::string clientSecret, std::string redirectURL,
                             std::shared_ptr<const net::HTTPClient> httpClient) {
  return Client(std::move(clientID), std::move(clientSecret), std::move(redirectURL), std::move(httpClient));
}

// A client with no secret and no redirect URL: AppAccessToken fails at once, and token exchanges
// send no client_secret.
Client NewClient(std::string clientID) { return NewConfidentialClient(std::move(clientID), "", ""); }

Status Client::requestJSON(const Context& ctx, std::string_view method, const std::string& url, std::string_view token,
                           const RequestBody& body, std::string_view contentType, json* out) const {
  net::HTTPRequest req;
  req.method = std::string(method);
  req.url = url;
  // A caller without a deadline still gets an end: a stalled peer would
  // otherwise hold the calling thread for as long as it keeps the socket.
  req.timeout = std::chrono::seconds(30);
  // 1 << 20 is 1048576 bytes.
  req.maxBody = 1 << 20;
  std::string type(contentType);
  // None sends no body and sets no default type. Bytes are sent as given under the caller's type.
  // JSON gets application/json only when the caller named no type.
  if (body.kind == RequestBody::Kind::Bytes) {
    req.body = body.bytes;
  } else if (body.kind == RequestBody::Kind::JSON) {
    req.body = body.value.dump();
    if (type.empty()) type = "application/json";
  }
  // Each header is set only when its value is non-empty, so OAuth calls, which pass an empty
  // token, carry no Authorization header.
  if (!clientID_.empty()) req.SetHeader("Client-Id", clientID_);
  if (!token.empty()) req.SetHeader("Authorization", "Bearer " + std::string(token));
  if (!type.empty()) req.SetHeader("Content-Type", type);

  // A client built without an HTTP client falls back to the process-wide default.
  const net::HTTPClient& http = httpClient_ ? *httpClient_ : net::HTTPClient::Default();
  auto resp = http.Do(ctx, req);
  // A transport failure is passed on unchanged and gets no apiError.
  if (!resp) return Fail(resp.error());

  if (resp->statusCode >= 200 && resp->statusCode <= 299) {
    // A 2xx answer with an empty body, or with out null, succeeds without parsing and leaves *out
    // untouched.
    if (out != nullptr && !resp->body.empty()) {
      auto parsed = ParseJSON(resp->body);
      if (!parsed) return Fail(parsed.error());
      *out = std::move(*parsed);
    }
    return {};
  }
  std::string message(TrimSpace(resp->body));
  if (resp->statusCode == 409) {
    // The cause lets err.Is match the subscription-exists kind while the text keeps Twitch's body.
    // No apiError is built here, so a 409 carries no retry hint.
    return Fail(Error::WithCause(fmt::format("{}: {}", ErrSubscriptionExists().Message(), message), ErrSubscriptionExists()));
  }
  apiError e;
  e.StatusCode = resp->statusCode;
  // Falls back to the standard reason text when the transport reported none.
  e.Status = resp->status.empty() ? net::StatusText(resp->statusCode) : resp->status;
  e.Message = message;
  e.RetryAfter = RetryDelay(resp->headers, Clock::now());
  return Fail(e.ToError());
}

std::string Client::helixURL(std::string_view path, Query query) const {
  std::string url = helixBase_ + std::string(path);
  // An empty query adds no "?". Otherwise the pairs are sorted by key before encoding.
  if (!query.empty()) url += "?" + SortedQuery(std::move(query));
  return url;
}

Status Client::helix(const Context& ctx, std::string_view method, std::string_view path, Query query,
                     std::string_view token, const RequestBody& body, json* out) const {
  // The token goes through BareToken, so a token in the IRC "oauth:" form works here too.
  return requestJSON(ctx, method, helixURL(path, std::move(query)), BareToken(token), body, "", out);
}

Result<Token> Client::postForm(const Context& ctx, std::string_view path, Query fields) const {
  json out;
  // The fields are sent as a sorted form body with no bearer token, and the answer is always
  // decoded as a Token.
  auto st = requestJSON(ctx, "POST", oauthBase_ + std::string(path), "", RequestBody::Bytes(SortedQuery(std::move(fields))),
                        "application/x-www-form-urlencoded", &out);
  if (!st) return Fail(st.error());
  return DecodeToken(out);
}

std::string Client::AuthorizeURL(const std::string& redirectURI, const std::string& state,
                                 const std::vector<std::string>& scopes) const {
  // Implicit flow (response_type token): the redirectURI is used as given, with no fallback to the
  // configured redirect URL.
  return oauthBase_ + "/oauth2/authorize?" +
         SortedQuery({{"client_id", clientID_}, {"force_verify", "true"}, {"redirect_uri", redirectURI},
                      {"response_type", "token"}, {"scope", JoinSpace(scopes)}, {"state", state}});
}

std::string Client::AuthorizationCodeURL(const std::string& redirectURI, const std::string& state,
                                         const std::vector<std::string>& scopes) const {
  // An empty redirectURI falls back to the configured one, as in ExchangeAuthCode, so the same
  // empty argument yields the same URI in both steps.
  return oauthBase_ + "/oauth2/authorize?" +
         SortedQuery({{"client_id", clientID_}, {"force_verify", "true"},
                      {"redirect_uri", redirectURI.empty() ? redirectURL_ : redirectURI}, {"response_type", "code"},
                      {"scope", JoinSpace(scopes)}, {"state", state}});
}

Result<Token> Client::ExchangeAuthCode(const Context& ctx, const std::string& code, const std::string& redirectURI,
                                       const std::string& codeVerifier) const {
  Query f = {{"client_id", clientID_}, {"code", code}, {"grant_type", "authorization_code"},
             {"redirect_uri", redirectURI.empty() ? redirectURL_ : redirectURI}};
  // Appending here is harmless to order, because postForm sorts the fields.
  if (!clientSecret_.empty()) f.emplace_back("client_secret", clientSecret_);
  // The verifier is sent only when the caller used a PKCE challenge in the authorize step.
  if (!codeVerifier.empty()) f.emplace_back("code_verifier", codeVerifier);
  auto t = postForm(ctx, "/oauth2/token", std::move(f));
  if (!t) return FailWrap("exchange authorization code", t.error());
  return t;
}

Result<Token> Client::RefreshToken(const Context& ctx, const std::string& refreshToken) const {
  Query f = {{"client_id", clientID_}, {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
  if (!clientSecret_.empty()) f.emplace_back("client_secret", clientSecret_);
  auto t = postForm(ctx, "/oauth2/token", std::move(f));
  if (!t) return FailWrap("refresh access token", t.error());
  return t;
}

Result<Token> Client::AppAccessToken(const Context& ctx) const {
  // Fails before any request is made when no secret is set.
  if (clientSecret_.empty()) return Fail("twitch client secret is not configured");
  auto t = postForm(ctx, "/oauth2/token",
                    {{"client_id", clientID_}, {"client_secret", clientSecret_}, {"grant_type", "client_credentials"}});
  if (!t) return FailWrap("get app access token", t.error());
  return t;
}

Result<DeviceCode> Client::RequestDeviceCode(const Context& ctx, const std::vector<std::string>& scopes) const {
  if (clientID_.empty()) return Fail("twitch client id is not configured");
  Query f = {{"client_id", clientID_}};
  // The key is "scopes", and it is sent only when at least one scope is requested.
  if (!scopes.empty()) f.emplace_back("scopes", JoinSpace(scopes));
  json out;
  auto st = requestJSON(ctx, "POST", oauthBase_ + "/oauth2/device", "", RequestBody::Bytes(SortedQuery(std::move(f))),
                        "application/x-www-form-urlencoded", &out);
  if (!st) return FailWrap("request device code", st.error());
  auto code = Decode<DeviceCode>(out, [](const JSONReader& out) {
    DeviceCode d;
    d.DeviceCode = Str(out, "device_code");
    d.ExpiresIn = Int<int>(out, "expires_in");
    d.Interval = Int<int>(out, "interval");
    d.UserCode = Str(out, "user_code");
    d.VerificationURI = Str(out, "verification_uri");
    // A missing or non-positive interval becomes 5 seconds, so a caller polling at Interval never
    // loops with no wait.
    if (d.Interval <= 0) d.Interval = 5;
    return d;
  });
  if (!code) return FailWrap("request device code", code.error());
  return code;
}

Result<Token> Client::PollDeviceToken(const Context& ctx, const std::string& deviceCode) const {
  auto t = postForm(ctx, "/oauth2/token",
                    {{"client_id", clientID_}, {"device_code", deviceCode},
                     {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  if (t) return t;
  // Only refused answers are inspected. The trimmed body is parsed as JSON, and the fields
  // message, status and error are all checked for the flow's state words.
  if (const apiError* api = t.error().As<apiError>()) {
    auto body = ParseJSON(api->Message);
    if (body && body->is_object()) {
      JSONReader r(*body);
      std::vector<std::string> values;
      for (const char* key : {"message", "status", "error"}) values.push_back(r.Str(key));
      // An answer with any of them of another type is no known state.
      if (r.Ok()) {
        // Pending is checked first, so an answer naming both states reads as pending.
        if (std::ranges::find(values, "authorization_pending") != values.end()) return Fail(ErrAuthorizationPending());
        if (std::ranges::find(values, "slow_down") != values.end()) return Fail(ErrSlowDown());
      }
    }
  }
  // Any other failure, including a body that is not JSON, is wrapped as is.
  return FailWrap("poll device token", t.error());
}

Result<TokenValidation> Client::Validate(const Context& ctx, std::string_view accessToken) const {
  json out;
  // GET with the bare token and no body.
  auto st = requestJSON(ctx, "GET", oauthBase_ + "/oauth2/validate", BareToken(accessToken), RequestBody::None(), "", &out);
  if (!st) return FailWrap("validate access token", st.error());
  auto v = Decode<TokenValidation>(out, [](const JSONReader& out) {
    TokenValidation v;
    v.ClientID = Str(out, "client_id");
    v.Login = Str(out, "login");
    v.UserID = Str(out, "user_id");
    v.ExpiresIn = Int<std::int64_t>(out, "expires_in");
    v.Scopes = StrList(out, "scopes");
    return v;
  });
  if (!v) return FailWrap("validate access token", v.error());
  return v;
}

namespace {
Result<std::vector<User>> DecodeUsers(const json& out) {
  return Decode<std::vector<User>>(out, [](const JSONReader& out) {
    std::vector<User> users;
    // Each element of "data" fills one new User, in the order it appears.
    for (const JSONReader& u : List(out, "data")) ReadJSON(u, users.emplace_back());
    return users;
  });
}
}  // namespace

Result<User> Client::GetCurrentUser(const Context& ctx, std::string_view accessToken) const {
  json out;
  auto st = helix(ctx, "GET", "/helix/users", {}, accessToken, RequestBody::None(), &out);
  if (!st) return FailWrap("get current Twitch user", st.error());
  auto users = DecodeUsers(out);
  if (!users) return FailWrap("get current Twitch user", users.error());
  // With no id or login key, the request depends on the token alone. Any count other than exactly
  // one, including several, is an error.
  if (users->size() != 1) return Fail("get current Twitch user: Twitch returned no user");
  return users->front();
}

Result<std::vector<User>> Client::GetUsers(const Context& ctx, std::string_view accessToken,
                                           const std::vector<std::string>& ids,
                                           const std::vector<std::string>& logins) const {
  Query keys;
  std::set<std::string> seenIDs, seenLogins;
  for (const auto& raw : ids) {
    // Ids are trimmed and duplicates dropped. Blank entries send nothing.
    std::string id(TrimSpace(raw));
    if (!id.empty() && seenIDs.insert(id).second) keys.emplace_back("id", id);
  }
  for (const auto& raw : logins) {
    // Logins are lowercased before the duplicate check, so "Foo" and "foo" count as one key.
    std::string login = AsciiLower(TrimSpace(raw));
    if (!login.empty() && seenLogins.insert(login).second) keys.emplace_back("login", login);
  }
  std::vector<User> all;
  // Batches hold at most 100 keys of both kinds together. Example: 150 ids plus 60 logins make 210
  // keys, sent as 0–99, 100–199 (50 ids, 50 logins) and 200–209. No keys means no request and an
  // empty result.
  for (size_t start = 0; start < keys.size(); start += 100) {
    Query batch(keys.begin() + start, keys.begin() + std::min(keys.size(), start + 100));
    json out;
    auto st = helix(ctx, "GET", "/helix/users", std::move(batch), accessToken, RequestBody::None(), &out);
    // One failed batch discards the users already gathered.
    if (!st) return FailWrap("get users", st.error());
    auto users = DecodeUsers(out);
    if (!users) return FailWrap("get users", users.error());
    all.insert(all.end(), users->begin(), users->end());
  }
  return all;
}

Result<User> Client::GetUsersByLogin(const Context& ctx, std::string_view accessToken, const std::string& login) const {
  auto users = GetUsers(ctx, accessToken, {}, {login});
  if (!users) return Fail(users.error());
  // The login is lowercased inside GetUsers. An empty result is reported with the caller's
  // spelling, and otherwise the first match is returned.
  if (users->empty()) return Failf("user {} not found", Quote(login));
  return users->front();
}

}  // namespace qelm::twitch
