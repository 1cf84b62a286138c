// The counters' chat commands: reading "!<command> <argument>", who may
// change a value, the cooldown of value replies and the replies.
#include <charconv>

#include "core/text.h"
#include "services/counter/service.h"

namespace qelm::counter {

namespace {

// These are the six ASCII blanks. Every one of them is removed from a counter's argument, so "+ 5"
// reads as "+5".
bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

// A decimal integer that fits in int64_t, with an optional sign.
std::optional<int64_t> parseNumber(std::string_view s) {
  // from_chars takes no leading "+", so the sign is removed here. A second sign after it fails, so
  // "++5" and "+-5" are refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text or a value outside int64_t fails. For example, "5x" and "99999999999999999999"
  // both give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// After "+" or "-": a number that may carry "+" but no "-".
std::optional<int64_t> parseUnsigned(std::string_view s) {
  // Without this, "--5" would parse as -5 and be negated back to an add of 5.
  if (!s.empty() && s.front() == '-') return std::nullopt;
  return parseNumber(s);
}

// What follows "!<command>" in text, lower case, when text is that
// command: the word ends the text or is followed by a blank, a tab, "+",
// "-" or "=" (so "!таймер+5м" names "таймер").
std::optional<std::string> commandRest(std::string_view text, std::string_view command) {
  if (command.empty()) return std::nullopt;
  // The text is lowered but command is not, so command must already be lower case to match.
  std::string lowered = LowerUnicode(TrimUnicodeSpace(text));
  std::string_view t = lowered;
  if (t.empty() || t.front() != '!') return std::nullopt;
  t.remove_prefix(1);
  if (!t.starts_with(command)) return std::nullopt;
  t.remove_prefix(command.size());
  // "!таймерx" does not name "таймер", but "!таймер+5м" does and leaves "+5м".
  if (!t.empty() && t.front() != ' ' && t.front() != '\t' && t.front() != '+' && t.front() != '-' && t.front() != '=')
    return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<Command> parseCommand(std::string_view text, std::string_view command, int64_t step) {
  using A = Command::Action;
  auto after = commandRest(text, command);
  if (!after) return std::nullopt;
  std::string arg;
  for (char ch : *after)
    if (!isBlank(ch)) arg += ch;

  // A bare command shows the value. A bare "+" or "-" moves it by the counter's step. The reset
  // words set it to 0.
  if (arg.empty()) return Command{A::Show, 0};
  if (arg == "=" || arg == "reset" || arg == "сброс" || arg == "сбросить" || arg == "обнулить") return Command{A::Set, 0};
  if (arg == "+") return Command{A::Add, step};
  if (arg == "-") return Command{A::Add, -step};
  std::string_view rest = std::string_view(arg).substr(1);
  switch (arg.front()) {
    case '+':
      if (auto n = parseUnsigned(rest)) return Command{A::Add, *n};
      return std::nullopt;
    case '-':
      // n is at most INT64_MAX, so -n always fits.
      if (auto n = parseUnsigned(rest)) return Command{A::Add, -*n};
      return std::nullopt;
    case '=':
      if (auto n = parseNumber(rest)) return Command{A::Set, *n};
      return std::nullopt;
    default:
      // Only an argument that starts with a digit is a plain set. For example, "5" sets 5, while
      // "abc" is no command.
      if (arg.front() >= '0' && arg.front() <= '9')
        if (auto n = parseNumber(arg)) return Command{A::Set, *n};
      return std::nullopt;
  }
}

// The broadcaster may always change a value. "vip" also lets mods through. "broadcaster" shuts out
// everyone else. Any other role, "mod" included, allows only mods.
bool canChange(std::string_view role, const chat::Incoming& msg) {
  if (msg.IsBroadcaster) return true;
  if (role == "everyone") return true;
  if (role == "vip") return msg.IsVIP || msg.IsMod;
  if (role == "broadcaster") return false;
  return msg.IsMod;
}

namespace {

// A single left-to-right pass: the inserted text is not scanned again, so a name containing
// "{value}" stays as written. Example: "{name}: {value}" with "Смерти" and "3" gives "Смерти: 3".
std::string renderText(std::string_view tmpl, std::string_view name, std::string_view value) {
  constexpr std::string_view kName = "{name}", kValue = "{value}";
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with(kName)) {
      out += name;
      i += kName.size();
    } else if (tmpl.substr(i).starts_with(kValue)) {
      out += value;
      i += kValue.size();
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace

std::string render(std::string_view tmpl, std::string_view name, int64_t value) {
  return renderText(tmpl, name, std::to_string(value));
}

std::string renderTimer(std::string_view tmpl, int64_t seconds, const Counter& c) {
  return renderText(tmpl, c.Name, FormatSeconds(seconds, c.Timer.Format));
}

std::optional<TimerCommand> parseTimerCommand(std::string_view text, std::string_view command) {
  auto rest = commandRest(text, command);
  if (!rest) return std::nullopt;
  // Unlike a counter's argument, only the ends are trimmed, so the words must match exactly.
  std::string arg(TrimUnicodeSpace(*rest));
  if (arg.empty()) return TimerCommand{.Show = true};
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"start", "start"}, {"пуск", "start"},  {"старт", "start"}, {"продолжить", "start"},
      {"pause", "pause"}, {"stop", "pause"},  {"пауза", "pause"}, {"стоп", "pause"},
      {"reset", "reset"}, {"сброс", "reset"}, {"сбросить", "reset"},
  };
  for (const auto& [word, action] : kWords)
    if (arg == word) return TimerCommand{.Action = std::string(action)};
  const char sign = arg.front();
  if (sign != '+' && sign != '-' && sign != '=') return std::nullopt;
  // For example, "+5м" hands "5м" to parseDuration.
  auto seconds = parseDuration(std::string_view(arg).substr(1));
  if (!seconds) return std::nullopt;
  if (sign == '=') return TimerCommand{.SetSec = *seconds, .HasSet = true};
  // A duration is never negative, so its negation always fits.
  return TimerCommand{.Add = sign == '-' ? -*seconds : *seconds};
}

// This returns true for any text that is this timer's command, even when nothing was done, so
// onChat looks no further.
bool Service::timerCommand(const counter::Commands& cmds, const Counter& c, const chat::Incoming& msg) {
  auto cmd = parseTimerCommand(msg.Text, c.Command);
  if (!cmd) return false;
  runTimerCommand(cmds, c, *cmd, msg);
  return true;
}

void Service::runTimerCommand(const counter::Commands& cmds, const Counter& c, const TimerCommand& cmd,
                              const chat::Incoming& msg) {
  if (cmd.Show) {
    if (!cmds.ShowValue) return;
    // The cooldown holds back only replies to a show, never changes.
    if (showAllowed(c.ID, cmds.CooldownSec)) reply(renderTimer(cmds.Template, Value(c.ID), c), msg);
    return;
  }
  if (!canChange(cmds.Role, msg)) return;
  // The display name is trimmed, and the login stands in when that name is blank.
  std::string by(TrimUnicodeSpace(msg.User));
  if (by.empty()) by = msg.Login;
  qelm::Status st;
  if (!cmd.Action.empty()) {
    if (auto view = ControlTimer(c.ID, cmd.Action); !view) st = Fail(view.error());
  } else {
    std::function<int64_t(int64_t)> fn;
    // A set ignores the old value. An add saturates instead of overflowing.
    if (cmd.HasSet) fn = [set = cmd.SetSec](int64_t) { return set; };
    else fn = [add = cmd.Add](int64_t old) { return saturatingAdd(old, add); };
    st = change(c.ID, by, kReasonChat, fn).second;
  }
  if (!st) {
    setError(st.error().Message());
    return;
  }
  if (cmds.Reply) reply(renderTimer(cmds.Template, Value(c.ID), c), msg);
}

// The counters are tried in settings order, and the first whose command matches handles the
// message. A timer uses only the timer syntax.
void Service::onChat(const chat::Incoming& msg) {
  auto cfg = config();
  if (!cfg || !cfg->Commands.Enabled) return;
  for (const auto& c : cfg->Counters) {
    if (c.Kind == "timer") {
      if (timerCommand(cfg->Commands, c, msg)) return;
      continue;
    }
    if (auto cmd = parseCommand(msg.Text, c.Command, c.Step)) {
      runCommand(cfg->Commands, c, *cmd, msg);
      return;
    }
  }
}

void Service::runCommand(const counter::Commands& cmds, const Counter& c, const Command& cmd,
                         const chat::Incoming& msg) {
  if (cmd.action == Command::Action::Show) {
    if (!cmds.ShowValue) return;
    if (showAllowed(c.ID, cmds.CooldownSec)) reply(render(cmds.Template, c.Name, Value(c.ID)), msg);
    return;
  }
  if (!canChange(cmds.Role, msg)) return;
  std::string by(TrimUnicodeSpace(msg.User));
  if (by.empty()) by = msg.Login;
  const int64_t amount = cmd.amount;
  std::function<int64_t(int64_t)> fn;
  if (cmd.action == Command::Action::Add) fn = [amount](int64_t old) { return saturatingAdd(old, amount); };
  else fn = [amount](int64_t) { return amount; };
  // change applies fn to the stored value and returns the new value and the status.
  auto [value, st] = change(c.ID, by, kReasonChat, fn);
  if (!st) {
    setError(st.error().Message());
    return;
  }
  // Also when nothing changed (at a bound): the viewer learns the value.
  if (cmds.Reply) reply(render(cmds.Template, c.Name, value), msg);
}

// The check and the update happen under mu_. A time is stored only when the show is allowed, so
// refused tries do not stretch the wait. With a cooldown of 30: shown at 0, refused at 29, allowed
// at 30. A cooldown of 0 or less always allows.
bool Service::showAllowed(const std::string& id, int64_t cooldownSec) {
  std::lock_guard lock(mu_);
  Time now = now_();
  if (cooldownSec > 0) {
    if (auto it = shownAt_.find(id); it != shownAt_.end() && now - it->second < std::chrono::seconds(cooldownSec))
      return false;
  }
  shownAt_[id] = now;
  return true;
}

void Service::reply(const std::string& text, const chat::Incoming& msg) {
  std::string line(TrimUnicodeSpace(text));
  // Text that trims to nothing, or no bus, sends nothing.
  if (line.empty() || !bus_) return;
  chat::SendRequest req{.As = "auto", .Kind = "message", .Text = line, .ReplyToID = msg.ID, .ReplyToUser = msg.User};
  // The bus limits a send to 8 s of its own.
  if (auto st = bus_->Send(Context::Background(), req); !st) {
    std::lock_guard lock(mu_);
    // A failed send is recorded under mu_ as the last error.
    run_.LastError = st.error().Message();
  }
}

}  // namespace qelm::counter
