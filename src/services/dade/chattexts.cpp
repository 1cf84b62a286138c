// Texts for the streamer and the chat that are no viewer's request: the
// chat summary, the writing helper and translations. Each is one call of
// the text route, recorded as a row so that it shows in the log and counts
// against the budgets; none of them waits for approval.
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <fmt/format.h>

#include <map>

#include "core/chat/text.h"
#include "core/text.h"
#include "services/dade/service.h"
#include "storage/db.h"

namespace qelm::dade {

using namespace std::chrono_literals;

namespace {

// Each direct call gets a 90-second timeout and at most 4000 answer tokens.
constexpr auto kDirectFor = 90s;
constexpr int64_t kDirectTokens = 4000;
// The row keeps only the first 500 characters of the prompt and 2000 of the result; the model
// still receives the whole prompt.
constexpr size_t kRowPromptChars = 500;
constexpr size_t kRowResultChars = 2000;
// A summary reads at most 800 stored messages and fits the transcript into 12000 bytes, with each
// message cut to 200 characters.
constexpr int kSummaryMessages = 800;
constexpr size_t kTranscriptBytes = 12000;
constexpr size_t kLineChars = 200;
constexpr size_t kTopicChars = 500;
constexpr size_t kTranslationChars = 400;
constexpr std::string_view kHintLine =
    "\n\nУказания стримера (следуй им, но не нарушай формат ответа выше и правила Twitch):\n";
constexpr std::string_view kHelperSystem =
    "Ты помощник стримера Twitch. Пиши по-русски, живо и коротко, без разметки Markdown.";

// Every template holds exactly one %s, which Helper replaces with the topic. A key missing from
// this map is how Helper refuses a task.
const std::map<std::string, std::string, std::less<>>& writingTasks() {
  static const std::map<std::string, std::string, std::less<>> tasks = {
      {"title", "Придумай 5 вариантов названия стрима (до 100 знаков каждое), каждое с новой строки, без нумерации. "
                "Тема: %s"},
      {"post", "Напиши короткий пост для соцсетей (Telegram, VK) о стриме, 2–4 предложения, с призывом зайти. Тема: %s"},
      {"poll", "Придумай 3 идеи опроса для зрителей стрима. Для каждой: вопрос и 2–4 варианта ответа (до 25 знаков). "
               "Тема: %s"},
      {"clip", "Придумай 5 коротких названий для клипа (до 60 знаков), каждое с новой строки. Что было в клипе: %s"},
  };
  return tasks;
}

// The hint is trimmed first, so a hint of only spaces leaves the built-in prompt unchanged.
std::string withHint(std::string_view builtin, std::string_view hint) {
  std::string h = trimmed(hint);
  std::string out(builtin);
  if (!h.empty()) out += std::string(kHintLine) + h;
  return out;
}

}  // namespace

// Letters are counted by Unicode category, and the Cyrillic ones among them. Text is foreign when
// it has at least minLetters letters and Cyrillic makes up under a tenth of them. With 22 letters
// and 1 Cyrillic, 22 > 10 holds; with 14 letters and 2 Cyrillic, 14 > 20 fails. Text with no
// letters is never foreign.
bool foreign(std::string_view text, int64_t minLetters) {
  int64_t letters = 0, cyrillic = 0;
  for (char32_t ch : chat::CodePoints(text)) {
    auto c = static_cast<UChar32>(ch);
    if ((U_GET_GC_MASK(c) & U_GC_L_MASK) == 0) continue;
    ++letters;
    UErrorCode err = U_ZERO_ERROR;
    if (uscript_getScript(c, &err) == USCRIPT_CYRILLIC) ++cyrillic;
  }
  return letters >= minLetters && letters > 10 * cyrillic;
}

// Walks back from the newest message, skipping blank ones and commands starting with "!". It stops
// at the first line that would overflow budget, so older lines are dropped even if a shorter one
// would fit. Each kept line costs one extra byte for its line feed, but the check leaves that byte
// out, since the last line needs none. Lines come back oldest first, with their count.
std::pair<std::string, int> chatTranscript(const std::vector<storage::ChatMessageRow>& messages, size_t budget) {
  std::vector<std::string> taken;
  size_t used = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string text = trimmed(it->Text);
    if (text.empty() || text.starts_with('!')) continue;
    std::string line = it->User + ": " + cut(text, kLineChars);
    if (used + line.size() > budget) break;
    used += line.size() + 1;
    taken.push_back(std::move(line));
  }
  std::string out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (!out.empty()) out.push_back('\n');
    out += *it;
  }
  return {out, static_cast<int>(taken.size())};
}

// A refused call is written as a denied row and never reaches the provider. If no provider can be
// made, nothing is written at all. Otherwise the row is stored before the call and updated to
// failed or done after it.
Result<std::string> Service::direct(const std::string& feature, const std::string& source, const std::string& user,
                                    const std::string& prompt, const FileConfig& c, const std::string& system) {
  storage::DadeRequestRow row{.Feature = feature, .Source = source, .User = user, .Prompt = cut(prompt, kRowPromptChars),
                              .Provider = c.Text.Provider, .Model = c.Text.Model, .CreatedAt = now_()};
  if (std::string reason = budgetDenied(price(feature, c), c); !reason.empty()) {
    row.Status = "denied";
    row.Error = reason;
    insert(std::move(row));
    return Fail(reason);
  }
  auto provider = textProvider(c);
  if (!provider) return std::unexpected(provider.error());
  row = insert(std::move(row));
  Context ctx = Context().WithTimeout(kDirectFor);
  auto res = (*provider)->Text(ctx, c.Text.Model, {.System = system, .Prompt = prompt, .MaxTokens = kDirectTokens});
  ctx.Cancel();
  if (!res) {
    row.Status = "failed";
    row.Error = res.error().Message();
    update(row);
    return std::unexpected(res.error());
  }
  // costRUB gives both the amount and whether it is real. A blank model name in the answer keeps
  // the configured one.
  std::tie(row.Cost, row.CostReal) = costRUB(feature, res->CostUSD, res->CostKnown, c);
  if (!TrimUnicodeSpace(res->Model).empty()) row.Model = res->Model;
  row.Result = cut(res->Text, kRowResultChars);
  row.Status = "done";
  update(row);
  return res->Text;
}

Result<std::string> Service::Summarize(int64_t minutes) {
  auto c = config();
  if (!c) return std::unexpected(c.error());
  // Zero or negative minutes mean the configured window.
  if (minutes <= 0) minutes = c->Features.Summary.Minutes;
  if (!db_) return Fail("база недоступна");
  auto messages = db_->ChatMessagesSince(now_() - std::chrono::minutes(minutes), kSummaryMessages);
  if (!messages) return std::unexpected(messages.error());
  auto [transcript, lines] = chatTranscript(*messages, kTranscriptBytes);
  // With nothing to summarize, this returns before direct, so there is no budget check, no call
  // and no row.
  if (lines == 0) return fmt::format("За последние {} мин. в чате никто не писал.", minutes);
  std::string prompt = fmt::format("Сообщения чата за последние {} минут ({} шт.):\n{}", minutes, lines, transcript);
  return direct("summary", "panel", "Панель", prompt, *c, withHint(kPromptSummary, c->Features.Summary.Prompt));
}

Result<std::string> Service::Helper(const std::string& task, const std::string& topic) {
  auto c = config();
  if (!c) return std::unexpected(c.error());
  auto it = writingTasks().find(task);
  if (it == writingTasks().end()) return Failf("неизвестная задача {}", Quote(task));
  std::string t = trimmed(topic);
  if (t.empty()) return Fail("напишите, о чём стрим");
  std::string prompt = it->second;
  // The topic is trimmed and cut to 500 characters before it replaces the %s.
  prompt.replace(prompt.find("%s"), 2, cut(t, kTopicChars));
  return direct("helper", "panel", "Панель", prompt, *c, std::string(kHelperSystem));
}

void Service::translate(const std::string& user, const FileConfig& c, const chat::Incoming& msg) {
  auto text = direct("translate", "chat", user, msg.Text, c, withHint(kPromptTranslate, c.Features.Translate.Prompt));
  // A failed translation is dropped silently, since direct has already recorded it.
  if (!text) return;
  std::string answer = trimmed(*text);
  // A blank answer, or a lone dash bare or in guillemets, means there was nothing to translate.
  if (answer.empty() || answer == "-" || answer == "«-»") return;
  broadcast("dade-panel:translation", json{{"user", user}, {"text", answer}, {"orig", msg.Text}});
  // The streamer still sees it; the chat never gets a banned word from the bot.
  if (c.Features.Translate.ToChat && bannedWord(answer, c.Safety.BannedWords).empty())
    reply("[перевод] " + user + ": " + cut(answer, kTranslationChars), Request{});
}

}  // namespace qelm::dade
