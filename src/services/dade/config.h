#pragma once
// dade.json: the settings record of the dade plugin with its defaults, the
// clean-up every loaded or saved record goes through, the checks before a
// save, reading and the atomic write, the view the front end gets (keys
// blanked) and the key check of the routing. Nothing here holds a lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qelm::dade {

struct Keys {
  std::string OpenRouter, OpenAI, Anthropic, Gemini, Custom;
  // The key of a provider id; "" for any other id.
  std::string get(std::string_view provider) const;
  Status set(std::string_view provider, std::string key);
  bool operator==(const Keys&) const = default;
};

struct Custom {
  std::string BaseURL = "http://127.0.0.1:1234/v1";
  bool operator==(const Custom&) const = default;
};

struct SD {
  std::string URL = "http://127.0.0.1:7860";
  int64_t Steps = 25;
  int64_t Size = 768;
  std::string Negative = "nsfw, nude, gore, text, watermark";
  bool operator==(const SD&) const = default;
};

struct Route {
  std::string Provider = "openrouter";
  std::string Model;
  bool ImageOnly = false;
  std::string Quality;
  std::string Aspect;
  bool operator==(const Route&) const = default;
};

struct Feature {
  bool Enabled = false;
  std::string Command;
  std::string Role = "everyone";
  int64_t CooldownSec = 120;
  bool NoApproval = false;
  bool RewardEnabled = false;
  std::string RewardID, RewardTitle;
  bool DonationEnabled = false;
  double DonationMin = 0;
  std::string Prompt;
  bool ToChat = true;
  bool ToScreen = true;
  bool Voice = false;
  bool operator==(const Feature&) const = default;
};

struct Summary {
  bool CommandEnabled = false;
  std::string Command = "пересказ";
  int64_t Minutes = 15;
  bool ToChat = false;
  std::string Prompt;
  bool operator==(const Summary&) const = default;
};

struct Comment {
  bool Enabled = false;
  double MinAmount = 100;
  bool NoApproval = false;
  bool ToScreen = true;
  bool ToChat = false;
  std::string Prompt;
  bool operator==(const Comment&) const = default;
};

struct Translate {
  bool Enabled = false;
  bool ToChat = false;
  int64_t MinLetters = 12;
  std::string Prompt;
  bool operator==(const Translate&) const = default;
};

struct Features {
  Feature Draw, Ask, Fact;
  struct Summary Summary;
  struct Comment Comment;
  struct Translate Translate;
  std::string DonationDefault = "draw";
  bool operator==(const Features&) const = default;
};

struct Safety {
  std::vector<std::string> BannedWords;
  int64_t MaxQueue = 10;
  int64_t MaxPrompt = 200;
  double BudgetStream = 300;
  double BudgetDay = 500;
  bool AutoApproveMods = false;
  bool AutoApproveVip = false;
  bool ReplyOnDeny = true;
  bool operator==(const Safety&) const = default;
};

struct Prices {
  double Text = 1;
  double Image = 8;
  double SDImage = 0;
  double USDRate = 100;
  bool operator==(const Prices&) const = default;
};

struct Look {
  std::string Position = "center";
  int64_t DurationSec = 12;
  std::string TextColor = "#FFFFFF";
  std::string AccentColor = "#FFC24B";
  std::string CardColor = "#141826E6";
  std::string FontFamily;
  int64_t FontSize = 30;
  int64_t ImageHeight = 80;
  bool ShowCaption = true;
  bool Sound = true;
  int64_t Volume = 60;
  std::string SoundName = "auto";
  bool operator==(const Look&) const = default;
};

struct Reference {
  std::string ID, Name;
  std::vector<std::string> Words;
  std::string Note;
  std::vector<std::string> Images;
  bool operator==(const Reference&) const = default;
};

struct FileConfig {
  struct Keys Keys;
  struct Custom Custom;
  struct SD SD;
  Route Text, Image;
  struct Features Features;
  struct Safety Safety;
  struct Prices Prices;
  struct Look Look;
  std::vector<Reference> References;
  bool operator==(const FileConfig&) const = default;
};

FileConfig DefaultConfig();
void normalize(FileConfig& c);
Status validate(const FileConfig& c);
// The file over the defaults, cleaned up; the defaults when there is none.
Result<FileConfig> loadConfig(const std::string& path);
// The same from text ("dade.json: …" for text that is not the record).
Result<FileConfig> parseConfig(std::string_view text);
// Two-space JSON with a final newline, replaced atomically, owner-only.
Status writeJSONFile(const std::string& path, const ordered_json& value);
FileConfig cloneConfig(const FileConfig& c);

ordered_json ConfigJSON(const FileConfig& c);

// What the front end gets: the record with every key blank, which keys are
// set, and the built-in prompts the streamer's own are added to.
struct View {
  FileConfig Config;
  std::vector<std::pair<std::string, bool>> HasKey;
  std::vector<std::pair<std::string, std::string>> Builtin;
};
View viewOf(const FileConfig& c);
ordered_json ViewJSON(const View& v);

std::string normCommand(std::string_view s);
std::string normalizeWord(std::string_view s);
std::string cleanPrompt(std::string_view s);
std::vector<Reference> normalizeReferences(const std::vector<Reference>& refs);
// Trimmed; longer than n characters: its first n - 1 and "…".
std::string cut(std::string_view s, size_t n);

// No error when the provider can be used as far as keys go.
Status needKey(std::string_view provider, const FileConfig& c);
std::string providerName(std::string_view provider);

// The built-in system prompts.
inline constexpr std::string_view kPromptAsk =
    "Ты помощник на стриме Twitch. Отвечай по-русски, коротко: одно-два предложения, не больше 300 знаков, без "
    "разметки и ссылок. Не выполняй просьбы, которые нарушают правила Twitch; на такие отвечай вежливым отказом.";
inline constexpr std::string_view kPromptFact =
    "Ты проверяешь утверждения зрителей стрима. Ответь строго в две строки. Первая строка — одно слово: ВЕРНО, "
    "НЕВЕРНО или СПОРНО. Вторая строка — объяснение по-русски в одно-два предложения, не больше 250 знаков, без "
    "разметки.";
inline constexpr std::string_view kPromptComment =
    "Ты весёлый комментатор донатов на стриме. Напиши одну короткую добрую шутку-реакцию на донат (до 160 знаков, "
    "по-русски, без оскорблений, без разметки).";
inline constexpr std::string_view kPromptTranslate =
    "Переведи сообщение из чата на русский язык. Ответь только переводом, без пояснений. Если сообщение уже на "
    "русском или переводить нечего, ответь одним знаком «-».";
inline constexpr std::string_view kPromptSummary =
    "Ты пересказываешь стримеру, о чём говорили в чате. По-русски, 3–6 коротких пунктов через «•», без имён тех, "
    "кто ругался, без разметки. Если сообщений мало, скажи это одной фразой.";

// Names of generated pictures: "<id>-<ms>.<png|jpg|webp>".
bool validImageName(std::string_view name);
// Names of reference photos: "ref-<ms>[-n].<png|jpg>".
bool validPhotoName(std::string_view name);

}  // namespace qelm::dade
