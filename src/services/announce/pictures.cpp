// The pictures of announcements: each message's picture kind turned into
// the post's picture just before delivery, the preview the screen shows
// while a message is edited, one drawn sample per "dade" message, and the
// picture files the streamer imports into the assets folder.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "core/base64.h"
#include "core/text.h"
#include "mediacheck/mediacheck.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "schedule/image.h"
#include "services/announce/service.h"

namespace qelm::announce {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSampleNote = "В расписании нет ближайшего стрима, поэтому подставлен пример.";
constexpr std::string_view kOfflineNote = "Стрим сейчас не идёт: название, игра и время подставятся при отправке.";
// How many names an import tries when the one of its millisecond is taken.
constexpr int kNameTries = 50;

bool isWebAddress(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// The file name for a picture of this kind.
std::string mimeExtension(std::string_view mime) {
  if (mime == "image/gif") return ".gif";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/webp") return ".webp";
  return ".png";
}

std::string dataAddress(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + Base64Encode(bytes);
}

// The extension of a path, from the last "." of its last element, in
// lower case ("" without one).
std::string lowerExtension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : AsciiLower(base.substr(dot));
}

// One message normalised as saving would store it.
Message normalized(Message m, Time now) {
  FileConfig one;
  one.Messages = {std::move(m)};
  normalize(one, now);
  return std::move(one.Messages.front());
}

void addNote(std::string& notes, std::string_view note) {
  if (note.empty()) return;
  notes = std::string(TrimSpace(notes + " " + std::string(note)));
}

// Copies the source into the new file, refusing it once it is found
// larger than an import takes (a file that grows while read included).
Status copyImport(platform::File& from, platform::File& to) {
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    total += static_cast<int64_t>(*n);
    if (total > kMaxImport) return Fail("картинка больше 30 МБ: выберите файл поменьше");
    if (auto st = to.Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace

void to_json(ordered_json& j, const MessagePreview& p) {
  j = ordered_json{{"text", p.Text}, {"image", p.Image}, {"note", p.Note}};
}

std::string sampleName(std::string_view messageID) {
  std::string out = "sample-";
  for (char c : AsciiLower(messageID))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  return out + ".png";
}

std::string Service::assetsDir() {
  std::lock_guard lock(mu_);
  return assetsDir_;
}

Result<std::string> Service::shoot(const Context& ctx, std::string_view page, int width, int height) {
  schedule::PictureCache::Shoot fn;
  {
    std::lock_guard lock(mu_);
    fn = shoot_;
  }
  return fn(ctx, page, width, height);
}

std::string Service::dadePrompt(const Message& m, const Post& post) {
  return fillPlaceholders(std::string(TrimUnicodeSpace(m.DadePrompt)),
                          {{"{title}", post.Title}, {"{game}", post.Game}, {"{channel}", post.Channel}});
}

Result<std::pair<std::string, std::string>> Service::pictureData(const Context& ctx, std::string_view reference) {
  const std::string ref(TrimUnicodeSpace(reference));
  if (ref.empty()) return Fail("картинка не выбрана");
  if (isWebAddress(ref)) {
    std::shared_ptr<const Sender> sender;
    {
      std::lock_guard lock(mu_);
      sender = sender_;
    }
    if (!sender) return Fail("announce: no sender");
    // One byte past the limit is read, so a larger picture is told from
    // one of exactly the limit without pulling the rest of it.
    net::HTTPRequest req{.url = ref, .timeout = kDownloadTimeout, .maxBody = kMaxDownload + 1,
                         .followRedirects = true, .truncateBody = true, .maxErrorBody = 1024};
    auto resp = sender->httpClient().Do(ctx.WithTimeout(kDownloadTimeout), req);
    if (!resp) return Fail(resp.error());
    if (resp->statusCode != 200) return Failf("ссылка на картинку ответила {}", resp->statusCode);
    const std::string type = resp->Header("Content-Type");
    std::string mime = AsciiLower(TrimSpace(type.substr(0, type.find(';'))));
    if (!mime.starts_with("image/")) return Fail("по ссылке не картинка");
    if (resp->body.size() > kMaxDownload) return Fail("картинка по ссылке больше 10 МБ");
    return std::pair{std::move(resp->body), std::move(mime)};
  }
  // Only a bare, visible name of the assets folder: nothing else of the
  // disk is reachable through a message's picture.
  const std::string dir = assetsDir();
  if (dir.empty() || ref.starts_with('.') || ref.find_first_of("/\\") != std::string::npos)
    return Fail("нет такой картинки");
  auto bytes = platform::ReadFile(platform::Join(dir, ref));
  if (!bytes) return Fail("файл картинки не найден: " + ref);
  return std::pair{std::move(*bytes), schedule::ImageMIME(ref)};
}

Result<std::string> Service::weekPicture(const Context& ctx, const std::optional<schedule::Occurrence>& occurrence,
                                         const FileConfig& c) {
  const int offset = occurrence && occurrence->Start.At >= weekStart(1, c).At ? 1 : 0;
  auto page = weekHTML(offset, c);
  if (!page) return page;
  return weekCache_.Get(ctx, *page, static_cast<int>(c.Image.Width), static_cast<int>(c.Image.Height));
}

void Service::attachPicture(const Context& ctx, const std::optional<schedule::Occurrence>& occurrence,
                            const FileConfig& c, const Message& m, Post& post) {
  auto noPicture = [&post] {
    post.Image.clear();
    post.ImageData.clear();
    post.ImageName.clear();
  };
  auto give = [&post](std::string bytes, std::string name) {
    post.Image.clear();
    post.ImageData = std::move(bytes);
    post.ImageName = std::move(name);
  };
  if (m.Picture == "file") {
    if (auto pic = pictureData(ctx, m.PictureFile)) {
      give(std::move(pic->first), "picture" + mimeExtension(pic->second));
    } else {
      noPicture();
      // The service that delivers may still reach an address we could not.
      if (isWebAddress(m.PictureFile)) post.Image = m.PictureFile;
    }
  } else if (m.Picture == "dade") {
    std::shared_ptr<Drawer> drawer;
    {
      std::lock_guard lock(mu_);
      drawer = drawer_;
    }
    noPicture();
    if (!drawer || TrimUnicodeSpace(m.DadePrompt).empty()) return;
    if (auto art = drawer->DrawImage(ctx, dadePrompt(m, post), "16:9"))
      give(std::move(art->first), "art" + mimeExtension(art->second));
  } else if (m.Picture == "week") {
    noPicture();
    if (auto png = weekPicture(ctx, occurrence, c)) give(std::move(*png), "schedule.png");
  } else if (m.Picture != "twitch") {
    noPicture();
  }
}

Service::NowPost Service::postNow(const Context& ctx, const FileConfig& c, const Message& m) {
  Time start;
  if (sources_.Current) {
    auto open = sources_.Current();
    if (open.OK) start = open.StartedAt;
  }
  const Time at = now();
  NowPost out{.post = render(ctx, sources_, start, std::chrono::nanoseconds{0}, m, at)};
  if (m.Kind != "before") return out;
  auto [next, found] = c.Schedule.Next(at);
  if (!found) {
    // Nothing planned: a made-up stream shows how the message will read.
    next = schedule::Occurrence{};
    next.Start.In = c.Schedule.Location();
    next.Start.At = std::chrono::floor<std::chrono::minutes>(at + std::chrono::minutes(m.AfterMin));
    next.End = next.Start;
    next.End.At += 3h;
    next.Title = "Название стрима";
    next.Game = "Игра";
    out.note = std::string(kSampleNote);
  }
  out.post = renderOccurrence(next, m, std::move(out.post));
  out.occurrence = std::move(next);
  return out;
}

Result<MessagePreview> Service::Preview(const Context& ctx, Message m) {
  auto c = config();
  if (!c) return Fail(c.error());
  m = normalized(std::move(m), now());
  auto [post, occurrence, note] = postNow(ctx, *c, m);
  MessagePreview out{.Text = post.Text};
  addNote(out.Note, note);
  const bool live = sources_.Stream && sources_.Stream().Live;
  if (!live && (m.Kind == "start" || m.Kind == "reminder")) addNote(out.Note, kOfflineNote);

  if (m.Picture == "file") {
    if (m.PictureFile.empty()) {
      addNote(out.Note, "Картинка не выбрана.");
    } else if (isWebAddress(m.PictureFile)) {
      out.Image = m.PictureFile;  // the screen's browser loads it itself
    } else if (auto pic = pictureData(ctx, m.PictureFile)) {
      out.Image = dataAddress(pic->second, pic->first);
    } else {
      addNote(out.Note, pic.error().Message());
    }
  } else if (m.Picture == "dade") {
    auto readSample = [&]() -> std::optional<std::string> {
      const std::string dir = assetsDir();
      if (dir.empty()) return std::nullopt;
      auto bytes = platform::ReadFile(platform::Join(dir, sampleName(m.ID)));
      return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
    };
    if (TrimUnicodeSpace(m.DadePrompt).empty()) {
      addNote(out.Note, "Напишите, что нарисовать «Музе».");
    } else if (auto sample = readSample()) {
      out.Image = dataAddress("image/png", *sample);
      addNote(out.Note, "Это пример: к каждому посту «Duva» рисует новую картинку.");
    } else {
      addNote(out.Note,
              "«Duva» нарисует картинку при отправке. Чтобы увидеть, какой она будет, нажмите «Нарисовать пример» "
              "(это платно).");
    }
  } else if (m.Picture == "week") {
    if (auto png = weekPicture(ctx, occurrence, *c)) {
      out.Image = dataAddress("image/png", *png);
    } else {
      addNote(out.Note, "Картинку недели не удалось снять: " + png.error().Message());
    }
  } else if (m.Picture == "twitch") {
    if (!post.Image.empty()) {
      out.Image = post.Image;
    } else {
      addNote(out.Note, "Кадр из Twitch появится в посте, когда стрим идёт.");
    }
  }
  return out;
}

Result<MessagePreview> Service::DrawSample(const Context& ctx, Message m) {
  std::shared_ptr<Drawer> drawer;
  {
    std::lock_guard lock(mu_);
    drawer = drawer_;
  }
  const std::string dir = assetsDir();
  if (!drawer) return Fail("«Duva» недоступна");
  if (dir.empty()) return Fail("нет папки плагина");
  if (TrimUnicodeSpace(m.DadePrompt).empty()) return Fail("напишите, что нарисовать");
  auto c = config();
  if (!c) return Fail(c.error());
  m = normalized(std::move(m), now());
  auto made = postNow(ctx, *c, m);
  auto art = drawer->DrawImage(ctx, dadePrompt(m, made.post), "16:9");
  if (!art) return Fail(art.error());
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());
  if (auto st = platform::WriteFileAtomic(platform::Join(dir, sampleName(m.ID)), art->first, 0644); !st)
    return Fail(st.error());
  m.Picture = "dade";
  return Preview(ctx, std::move(m));
}

Result<std::string> Service::importImage(const std::string& path, std::string_view prefix) {
  const std::string dir = assetsDir();
  if (dir.empty()) return Fail("нет папки плагина");
  const std::string ext = lowerExtension(path);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp" && ext != ".gif")
    return Fail("нужна картинка PNG, JPG, WEBP или GIF");
  // The size is known before anything is written, so a file too large
  // leaves nothing behind; the copy checks again as it reads.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > static_cast<uintmax_t>(kMaxImport)) return Fail("картинка больше 30 МБ: выберите файл поменьше");
  auto in = platform::File::OpenRead(path);
  if (!in) return Fail(in.error());
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());

  // Created, never replaced: a name another import took in the same
  // millisecond moves the time part on.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  std::string name, target;
  Result<platform::File> out = Fail("no name");
  for (int i = 0; i < kNameTries; ++i, ++ms) {
    name = mediacheck::WithOriginalName(std::string(prefix) + "-" + std::to_string(ms) + ext, path);
    target = platform::Join(dir, name);
    out = platform::File::CreateNew(target, 0644);
    if (out || !platform::Exists(target).value_or(false)) break;
  }
  if (!out) return Fail(out.error());
  qelm::Status copied = copyImport(*in, *out);
  qelm::Status closed = out->Close();
  if (!copied || !closed) {
    (void)platform::Remove(target);
    return Fail(!copied ? copied.error() : closed.error());
  }
  return name;
}

}  // namespace qelm::announce
