#pragma once
// The table of bound operations: every operation of App the front end may
// call, by name, with how its arguments (a JSON array) and its result travel
// as JSON. Both window back ends and the tests call operations only through
// it, so they all see the same contract:
//   request  {"name": "<Operation>", "args": [ ... ]}
//   reply    {"ok": true, "result": <value or null>} or
//            {"ok": false, "error": "<text>", "kind": "<kind>", "subject": "<name>",
//             "reason": "<text of the kind's own link>"}
// where kind, subject and reason come only with an error of a window kind
// (core/window_kinds.h). Error texts pass the log's redaction first: a
// service's answer quoted in an error may hold a key.
//
// Each feature file (app_<feature>.cpp) registers its own operations, free
// functions whose first parameter is App& (the shell's own are members):
//   Result<chat::State> GetChatState(App& app);
//   const OpsRegistration kChatOps([](Ops& ops) {
//     ops.Add("GetChatState", &GetChatState);
//   });
// A function is bound by its signature: each further parameter is read from
// the argument at its position, and the return type decides the result:
// void or Status give null, Result<T> or a plain T give T as JSON,
// std::pair<T, Status> gives T unless the Status failed. Types travel through JSONCodec<T> below: strings, booleans
// and numbers are read by type, any other argument type through its
// ReadJSON(const JSONReader&, T&) (found by argument-dependent lookup), and
// results leave through the type's nlohmann to_json. An argument of the wrong
// type is answered with "argument N: <key path>: expected …, got …", a
// missing or null one with "argument N: missing", before the function runs:
// an absent record is never taken for an empty one.
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"

namespace qelm::app {

class App;

// How one type becomes JSON and is read back. Specialise it for a type
// whose JSON form is not its ReadJSON/to_json.
template <class T>
struct JSONCodec {
  static Result<T> Decode(const json& v) {
    JSONReader r(v);
    T out{};
    if constexpr (std::is_same_v<T, std::string>) {
      out = r.AsStr();
    } else if constexpr (std::is_same_v<T, bool>) {
      out = r.AsBool();
    } else if constexpr (std::is_integral_v<T>) {
      int64_t n = r.AsInt();
      if (std::cmp_less(n, std::numeric_limits<T>::min()) || std::cmp_greater(n, std::numeric_limits<T>::max()))
        r.Bad("number out of range");
      else
        out = static_cast<T>(n);
    } else if constexpr (std::is_floating_point_v<T>) {
      out = static_cast<T>(r.AsNum());
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (r.Expect(JSONKind::Array)) out = r.AsStrs();
    } else {
      ReadJSON(r, out);
    }
    if (!r.Ok()) return Fail(r.Err());
    return out;
  }
  static ordered_json Encode(const T& v) { return ordered_json(v); }
};

template <>
struct JSONCodec<config::AppConfig> {
  static Result<config::AppConfig> Decode(const json& v) { return config::AppConfigFromJSON(v); }
  static ordered_json Encode(const config::AppConfig& v) { return config::ToJSON(v); }
};

using OpFn = std::function<Result<ordered_json>(App&, const json& args)>;

class Ops {
 public:
  // The process's table, filled by the OpsRegistration objects.
  static Ops& Table();

  // Adds an operation taking the raw argument array; it reads its own
  // arguments, so only a null one is refused for it.
  void AddRaw(std::string name, OpFn fn);
  // Adds a member function of App under name.
  template <class R, class... A>
  void Add(std::string name, R (App::*method)(A...));
  // Adds a free function whose first parameter is the App.
  template <class R, class... A>
  void Add(std::string name, R (*fn)(App&, A...));

  bool Has(std::string_view name) const;
  // Names in sorted order.
  std::vector<std::string> Names() const;
  // How many arguments the operation reads; nullopt for a raw one.
  std::optional<size_t> Arity(std::string_view name) const;

  // Runs the operation: its result as JSON, or its error.
  Result<ordered_json> Invoke(App& app, std::string_view name, const json& args) const;
  // The reply envelope for a request object {"name", "args"}.
  ordered_json Call(App& app, const json& request) const;
  // The same for the request's JSON text, giving the reply's JSON text.
  std::string CallText(App& app, std::string_view request) const;

 private:
  struct Entry {
    OpFn fn;
    std::optional<size_t> arity;
  };
  void add(std::string name, OpFn fn, std::optional<size_t> arity);

  std::map<std::string, Entry, std::less<>> ops_;
};

// The front end's module of the operations it may call, generated by the
// build from this table (frontend/src/lib/ops.names.ts): adding an
// operation here is all it takes to make it callable from the page.
std::string OpNamesModule(const Ops& ops);

// The members a failure carries to the window, in call answers and
// "app:error" events: {"error": <redacted text>, "kind", "subject", "reason"}.
ordered_json ErrorMembers(const Error& err);

// A static object of this type in a feature file adds that file's
// operations to the table before main runs.
struct OpsRegistration {
  explicit OpsRegistration(const std::function<void(Ops&)>& add) { add(Ops::Table()); }
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class T>
struct IsPair<std::pair<T, Status>> : std::true_type {};

template <class T>
Result<std::decay_t<T>> Arg(const json& args, size_t i) {
  using V = std::decay_t<T>;
  // Invoke has refused a missing or null argument already.
  auto r = JSONCodec<V>::Decode(args[i]);
  if (!r) return Fail(Error::WithCause(fmt::format("argument {}: {}", i + 1, r.error().Message()), r.error()));
  return r;
}

template <class R>
Result<ordered_json> Reply(R&& r) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, Status>) {
    if (!r) return Fail(r.error());
    return ordered_json(nullptr);
  } else if constexpr (IsResult<V>::value) {
    if (!r) return Fail(r.error());
    return JSONCodec<typename V::value_type>::Encode(*r);
  } else if constexpr (IsPair<V>::value) {
    if (!r.second) return Fail(r.second.error());
    return JSONCodec<std::decay_t<decltype(r.first)>>::Encode(r.first);
  } else {
    return JSONCodec<V>::Encode(r);
  }
}

template <class R, class... A, class F, size_t... I>
Result<ordered_json> InvokeFn(F&& call, const json& args, std::index_sequence<I...>) {
  std::tuple<Result<std::decay_t<A>>...> parsed{Arg<A>(args, I)...};
  Error bad;
  bool ok = true;
  (
      [&] {
        if (ok && !std::get<I>(parsed)) ok = false, bad = std::get<I>(parsed).error();
      }(),
      ...);
  if (!ok) return Fail(bad);
  if constexpr (std::is_void_v<R>) {
    call(*std::get<I>(parsed)...);
    return ordered_json(nullptr);
  } else {
    return Reply(call(*std::get<I>(parsed)...));
  }
}

template <class R, class... A, size_t... I>
Result<ordered_json> InvokeMember(App& app, R (App::*method)(A...), const json& args, std::index_sequence<I...>) {
  return InvokeFn<R, A...>([&](auto&&... a) -> decltype(auto) { return (app.*method)(std::forward<decltype(a)>(a)...); },
                           args, std::index_sequence<I...>{});
}

template <class R, class... A, size_t... I>
Result<ordered_json> InvokeFree(App& app, R (*fn)(App&, A...), const json& args, std::index_sequence<I...>) {
  return InvokeFn<R, A...>([&](auto&&... a) -> decltype(auto) { return fn(app, std::forward<decltype(a)>(a)...); },
                           args, std::index_sequence<I...>{});
}

}  // namespace detail

template <class R, class... A>
void Ops::Add(std::string name, R (App::*method)(A...)) {
  add(
      std::move(name),
      [method](App& app, const json& args) {
        return detail::InvokeMember(app, method, args, std::index_sequence_for<A...>{});
      },
      sizeof...(A));
}

template <class R, class... A>
void Ops::Add(std::string name, R (*fn)(App&, A...)) {
  add(
      std::move(name),
      [fn](App& app, const json& args) { return detail::InvokeFree(app, fn, args, std::index_sequence_for<A...>{}); },
      sizeof...(A));
}

}  // namespace qelm::app
