#include "applog/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "applog/rotator.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::applog {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Attrs(std::initializer_list<Attr> attrs) {
  std::string line = FormatLine({}, Level::Info, "m", std::span<const Attr>(attrs.begin(), attrs.size()));
  return line.substr(line.find(" msg=m") + 7, line.size() - line.find(" msg=m") - 8);
}

TEST(Log, FirstAndLastLinesAndTheLineFormat) {
  qelm::testing::TempDir dir;
  std::string logs = dir / "a/logs";
  auto close = applog::Setup(logs, "1.5.4");
  ASSERT_TRUE(close) << close.error().Message();
  Info("подключено", {{"channel", "streamer"}, {"count", 3}, {"ok", true}});
  Warn("slow answer", {{"err", qelm::Error("dial tcp: timeout")}});
  Debug("not written");
  (*close)();
  Error("after close is dropped");

  auto lines = Lines(logs + "/qelm.log");
  ASSERT_EQ(lines.size(), 4u);
  std::regex first(R"re(^time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}" level=INFO msg="QELM запущен" version=1\.5\.4 os=linux arch=\w+$)re");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_THAT(lines[1], HasSubstr(" level=INFO msg=подключено channel=streamer count=3 ok=true"));
  EXPECT_THAT(lines[2], HasSubstr(" level=WARN msg=\"slow answer\" err=\"dial tcp: timeout\""));
  EXPECT_THAT(lines[3], HasSubstr(" level=INFO msg=\"QELM завершает работу\""));
  EXPECT_TRUE(lines[3].ends_with("работу\"")) << "the last line has no attributes";
}

TEST(Log, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"Привет", "Привет"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"no\u00a0break", "\"no\u00a0break\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Attrs({{"v", c.value}}), "v=" + c.want) << c.value;
  auto t = std::chrono::system_clock::from_time_t(0);
  EXPECT_TRUE(std::regex_match(Attrs({{"time", t}}), std::regex(R"re(time="19(70|69)-\d\d-\d\d \d\d:\d\d:00\.000")re")));
  EXPECT_TRUE(std::regex_match(Attrs({{"at", t}}), std::regex(R"re(at=19(70|69)-\d\d-\d\dT\d\d:\d\d:00\.000(Z|[+-]\d\d:\d\d))re")));
}

TEST(Log, SecretAttributesAreHiddenByName) {
  for (const char* name : {"token", "access_token", "refreshTokenAt", "clientSecret", "password", "Authorization",
                           "cookie", "KEY", "dock_key", "dockKey", "yandexKey", "apiKey", "signature"}) {
    EXPECT_TRUE(SecretKey(name)) << name;
    EXPECT_EQ(Attrs({{name, "abc"}}), std::string(name) + "=[скрыто]");
  }
  EXPECT_EQ(Attrs({{"token", ""}}), "token=[скрыто]");
  for (const char* name : {"channel", "keyboard", "user", "err", "keys"}) {
    EXPECT_FALSE(SecretKey(name)) << name;
  }
}

TEST(Log, RedactionPatterns) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET /cb?token=abc&x=1", "GET /cb?token=[скрыто]&x=1"},
      {"Access_Token=eee;refresh_token=fff", "Access_Token=[скрыто];refresh_token=[скрыто]"},
      {"x-api-key=s3cr3t dock_key=stays", "x-api-key=[скрыто] dock_key=stays"},
      {"sig=abc signature=def", "sig=[скрыто] signature=[скрыто]"},
      {"code=abc123", "code=abc123"},
      {"code=abcdef123456", "code=[скрыто]"},
      {"CODE=abcdef123456", "CODE=abcdef123456"},
      {R"({"access_token": "abc", "bot_Token":"x y", "name":"n"})",
       R"({"access_token": "[скрыто]", "bot_Token":"[скрыто]", "name":"n"})"},
      {R"({"authorization":"Basic zzz"})", R"({"authorization":"[скрыто]"})"},
      {"Authorization: Bearer abcdefgh1234.-_~+/=", "Authorization: Bearer [скрыто]"},
      {"PASS oauth:abcdefgh12345678", "PASS oauth:[скрыто]"},
      {"bearer short", "bearer short"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig-nature_x end", "jwt [скрыто] end"},
      {"key sk-proj-abcdefghijklmnop1234 and sk-ant-api03-ABCDEFGHIJKLMNOPQR", "key [скрыто] and [скрыто]"},
      {"sk-short", "sk-short"},
      {"gemini AIzaSyA1234567890abcdefghijklmnopqrstuv", "gemini [скрыто]"},
      {"AIzashort", "AIzashort"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(Log, SecretsNeverReachTheFile) {
  qelm::testing::TempDir dir;
  auto close = applog::Setup(dir.Path(), "1.0.0");
  ASSERT_TRUE(close);
  Info("callback token=abc", {{"header", "Bearer abcdefgh12345678"}, {"dockKey", "dk-1"}, {"irc", "oauth:abcdefgh12345"}});
  (*close)();
  auto text = platform::ReadFile(dir / "qelm.log");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("msg=\"callback token=[скрыто]\" header=\"Bearer [скрыто]\" dockKey=[скрыто] irc=oauth:[скрыто]"));
  for (const char* secret : {"abc\"", "abcdefgh", "dk-1"}) EXPECT_THAT(*text, Not(HasSubstr(secret)));
}

// A JSON body written as an attribute value has its quotes escaped, and a
// body quoted inside another JSON text twice over; the secret must go in
// every form, from the file and from the support copy alike.
TEST(Log, SecretsInsideEscapedJSONAreHidden) {
  const std::vector<std::string> keys = {"access_token", "refresh_token", "id_token", "bot_token", "client_secret",
                                         "secret",       "password",      "apikey",   "api_key",   "authorization",
                                         "Client_Secret", "obs_password", "donatepay_key", "key"};
  qelm::testing::TempDir dir;
  auto close = applog::Setup(dir.Path(), "1.0.0");
  ASSERT_TRUE(close);
  int n = 0;
  for (const auto& key : keys) {
    std::string token = "tok" + std::to_string(n++) + "Zq9";
    std::string plain = "{\"" + key + "\":\"" + token + "\",\"status\":400}";
    std::string spaced = "{\"" + key + "\" : \"" + token + "\"}";
    std::string once = "{\\\"" + key + "\\\":\\\"" + token + "\\\"}";
    std::string twice = "{\\\\\\\"" + key + "\\\\\\\":\\\\\\\"" + token + "\\\\\\\"}";
    for (const auto& form : {plain, spaced, once, twice}) {
      std::string out = Redact(form);
      EXPECT_THAT(out, Not(HasSubstr(token))) << form;
      EXPECT_THAT(out, HasSubstr("[скрыто]")) << form;
    }
    EXPECT_EQ(Redact(once), "{\\\"" + key + "\\\":\\\"[скрыто]\\\"}");
    // Through the logger: the body as an attribute and inside an error text.
    Warn("twitch answered", {{"body", plain}, {"err", qelm::Error("refresh token: " + plain)}});
  }
  (*close)();
  auto text = platform::ReadFile(dir / "qelm.log");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"(body="{\"access_token\":\"[скрыто]\",\"status\":400}")"));
  auto support = Collect(dir.Path(), "header", 0);
  ASSERT_TRUE(support);
  for (int i = 0; i < n; ++i) {
    std::string token = "tok" + std::to_string(i) + "Zq9";
    EXPECT_THAT(*text, Not(HasSubstr(token))) << keys[static_cast<size_t>(i)];
    EXPECT_THAT(*support, Not(HasSubstr(token))) << keys[static_cast<size_t>(i)];
  }
  // Ordinary members stay readable.
  EXPECT_EQ(Redact(R"({\"login\":\"streamer\",\"keys\":\"x\"})"), R"({\"login\":\"streamer\",\"keys\":\"x\"})");
}

TEST(Rotator, RotatesBeforeALineWouldPassTheLimit) {
  qelm::testing::TempDir dir;
  std::string path = dir / "qelm.log";
  auto r = Rotator::Open(path, 10, 3);
  ASSERT_TRUE(r);
  auto size = [](const std::string& p) { return fs::exists(p) ? static_cast<int>(fs::file_size(p)) : -1; };
  ASSERT_TRUE((*r)->Write("123456"));
  ASSERT_TRUE((*r)->Write("7890"));  // exactly the limit: no rotation
  EXPECT_EQ(size(path), 10);
  EXPECT_EQ(size(dir / "qelm.1.log"), -1);
  ASSERT_TRUE((*r)->Write("a much longer chunk"));  // whole, into a fresh file
  EXPECT_EQ(size(path), 19);
  EXPECT_EQ(size(dir / "qelm.1.log"), 10);
  for (const char* chunk : {"second", "third", "fourth"}) ASSERT_TRUE((*r)->Write(chunk));
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "fourth");
  EXPECT_EQ(platform::ReadFile(dir / "qelm.1.log").value_or(""), "third");
  EXPECT_EQ(platform::ReadFile(dir / "qelm.2.log").value_or(""), "second");
  EXPECT_EQ(platform::ReadFile(dir / "qelm.3.log").value_or(""), "a much longer chunk");
  EXPECT_FALSE(fs::exists(dir / "qelm.4.log"));
  ASSERT_TRUE((*r)->Close());
  EXPECT_FALSE((*r)->Write("x"));
  EXPECT_TRUE((*r)->Close());
}

TEST(Rotator, ReopenedFileKeepsCountingItsSize) {
  qelm::testing::TempDir dir;
  ASSERT_TRUE(platform::WriteFile(dir / "qelm.log", "12345678"));
  auto r = Rotator::Open(dir / "qelm.log", 10, 3);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Write("abc"));
  EXPECT_EQ(platform::ReadFile(dir / "qelm.1.log").value_or(""), "12345678");
}

TEST(Rotator, TruncatesInPlaceWhenTheFileCannotMoveAside) {
  qelm::testing::TempDir dir;
  // Folders in the way of every older name make each rename fail.
  for (int n = 1; n <= 3; ++n) {
    std::string d = dir / fmt::format("qelm.{}.log", n);
    ASSERT_TRUE(platform::MkdirAll(d + "/full"));
  }
  auto r = Rotator::Open(dir / "qelm.log", 10, 3);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Write("0123456789"));
  ASSERT_TRUE((*r)->Write("next"));
  EXPECT_EQ(platform::ReadFile(dir / "qelm.log").value_or(""), "next");
}

TEST(Log, NineMebibytesLeaveFourFiles) {
  qelm::testing::TempDir dir;
  auto close = applog::Setup(dir.Path(), "1.0.0");
  ASSERT_TRUE(close);
  std::string payload(1000, 'x');
  for (int i = 0; i < 9 * 1024; ++i) Info("fill", {{"n", i}, {"payload", payload}});
  (*close)();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("crash.log", "qelm.1.log", "qelm.2.log", "qelm.3.log", "qelm.log"));
  for (const char* name : {"qelm.1.log", "qelm.2.log", "qelm.3.log", "qelm.log"}) {
    EXPECT_LE(fs::file_size(dir / name), 2u * 1024 * 1024) << name;
  }
  EXPECT_GT(fs::file_size(dir / "qelm.3.log"), 2u * 1024 * 1024 - 1100);
  auto last = Lines(dir / "qelm.log");
  ASSERT_FALSE(last.empty());
  EXPECT_THAT(last.back(), HasSubstr("QELM завершает работу"));
}

// Runs fn with standard error sent to a file and returns what it wrote.
template <class Fn>
std::string CaptureStderr(const std::string& file, Fn fn) {
  fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return platform::ReadFile(file).value_or("");
}

TEST(Log, StderrCopyOnlyForExactlyOne) {
  for (const char* value : {"1", "true", "1 ", ""}) {
    SCOPED_TRACE(value);
    qelm::testing::TempDir dir;
    ::setenv("QELM_LOG_STDERR", value, 1);
    std::string err = CaptureStderr(dir / "stderr", [&] {
      auto close = applog::Setup(dir / "logs", "1.0.0");
      ASSERT_TRUE(close);
      Info("hello", {{"password", "p"}, {"url", "/x?token=abc"}});
      (*close)();
    });
    ::unsetenv("QELM_LOG_STDERR");
    if (std::string_view(value) == "1") {
      EXPECT_THAT(err, HasSubstr("msg=hello password=[скрыто] url=\"/x?token=[скрыто]\""));
      EXPECT_THAT(err, HasSubstr("QELM запущен"));
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_THAT(platform::ReadFile(dir / "logs/qelm.log").value_or(""), HasSubstr("msg=hello"));
  }
}

TEST(Log, BeforeSetupAndWithoutAFolderLinesGoToStderr) {
  qelm::testing::TempDir dir;
  ASSERT_TRUE(platform::WriteFile(dir / "file", "x"));
  std::string err = CaptureStderr(dir / "stderr", [&] {
    Info("early", {{"token", "t"}});
    Plain("toolkit says hi");
    auto close = applog::Setup(dir / "file/logs", "1.0.0");
    EXPECT_FALSE(close);
    Warn("still here");
  });
  EXPECT_THAT(err, HasSubstr("level=INFO msg=early token=[скрыто]\n"));
  EXPECT_THAT(err, HasSubstr("\ntoolkit says hi\n"));
  EXPECT_THAT(err, HasSubstr("level=WARN msg=\"still here\"\n"));
}

TEST(Collect, CrashLogFirstThenOldestToNewest) {
  qelm::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text, int age) {
    ASSERT_TRUE(platform::WriteFile(dir / name, text));
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(age));
  };
  write("qelm.log", "newest token=abc\n", 0);
  write("qelm.1.log", "older\n", 1);
  write("qelm.2.log", "oldest\n", 2);
  write("crash.log", "crash report\n", 5);
  write("qelm-logs.txt", "previous copy\n", 0);
  write("other.log", "not ours\n", 0);
  write("qelm.0.log", "", 3);  // empty: left out
  ASSERT_TRUE(platform::MkdirAll(dir / "qelm.dir.log"));

  auto files = LogFiles(dir.Path());
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(fs::path(f).filename().string());
  EXPECT_THAT(names, ::testing::ElementsAre("crash.log", "qelm.2.log", "qelm.1.log", "qelm.log"));

  auto text = Collect(dir.Path(), "HEADER", 0);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "HEADER\n===== crash.log =====\ncrash report\n\n===== qelm.2.log =====\noldest\n\n"
            "===== qelm.1.log =====\nolder\n\n===== qelm.log =====\nnewest token=[скрыто]\n");
}

TEST(Collect, KeepsTheNewestWholeLinesWithinTheLimit) {
  qelm::testing::TempDir dir;
  ASSERT_TRUE(platform::WriteFile(dir / "crash.log", "old crash\n"));
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += fmt::format("line {}\n", i);
  ASSERT_TRUE(platform::WriteFile(dir / "qelm.log", big));
  auto text = Collect(dir.Path(), "H", 1024 * 1024);
  ASSERT_TRUE(text);
  const std::string marker = "H\n… (начало обрезано, полные логи в папке логов)\nline ";
  ASSERT_TRUE(text->starts_with(marker)) << text->substr(0, 100);
  EXPECT_TRUE(text->ends_with(big.substr(big.size() - 2000)));
  EXPECT_LE(text->size(), 1024u * 1024 + marker.size());
  EXPECT_THAT(*text, Not(HasSubstr("old crash")));

  // A tail without any line feed is kept as cut.
  ASSERT_TRUE(platform::WriteFile(dir / "qelm.log", std::string(100, 'z')));
  ASSERT_TRUE(platform::Remove(dir / "crash.log"));
  auto cut = Collect(dir.Path(), "H", 10);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "H\n… (начало обрезано, полные логи в папке логов)\nzzzzzzzzzz");
}

TEST(Collect, EmptyOrMissingFolder) {
  qelm::testing::TempDir dir;
  ASSERT_TRUE(platform::WriteFile(dir / "crash.log", ""));
  for (std::string folder : {dir.Path(), dir / "missing"}) {
    auto text = Collect(folder, "H", 1024);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "H\nЛоги пока пусты.\n");
  }
  ASSERT_TRUE(platform::WriteFile(dir / "plainfile", "x"));
  EXPECT_FALSE(Collect(dir / "plainfile", "H", 0));
}

}  // namespace
}  // namespace qelm::applog
