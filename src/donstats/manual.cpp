// Changes of the stored donations on the streamer's request: manual
// donations, exclusion, deletion of manual ones, paging, and the history
// import of the connected donation services.
#include <cmath>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "donations/format.h"
#include "donstats/service.h"
#include "storage/db.h"
#include "storage/donations_store.h"

namespace qelm::donstats {

namespace {

// Nanoseconds since the epoch, used to make manual donation ids.
int64_t unixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ordered_json ToJSON(const ImportProgress& p) {
  ordered_json o{{"provider", p.Provider}, {"label", p.Label}, {"loaded", p.Loaded},
                 {"added", p.Added},       {"done", p.Done},   {"finished", p.Finished}};
  if (!p.Error.empty()) o["error"] = p.Error;
  return o;
}

// Reads the manual-donation form, stopping at the first mistyped member. Absent members keep the
// struct's defaults, and an empty "at" leaves At unchanged.
Result<ManualDonation> ManualFromJSON(const json& j) {
  if (!j.is_object()) return Fail("ожидался объект доната");
  ManualDonation m;
  JSONReader r(j);
  // Absent and null keep the default; another type is refused in the words
  // the form shows.
  auto str = [&](const char* k, std::string& out) -> Status {
    JSONReader v = r.Member(k);
    if (!v.Present()) return {};
    if (!v.IsString()) return Failf("{}: ожидалась строка", v.Path());
    out = v.AsStr();
    return {};
  };
  auto flag = [&](const char* k, bool& out) -> Status {
    JSONReader v = r.Member(k);
    if (!v.Present()) return {};
    if (!v.Value()->is_boolean()) return Failf("{}: ожидалось true или false", v.Path());
    out = v.AsBool();
    return {};
  };
  // Pairs each form key with the string field it fills, and returns the first failure.
  for (auto [k, out] : {std::pair{"id", &m.ID}, {"user", &m.User}, {"currency", &m.Currency}, {"message", &m.Message}})
    if (auto st = str(k, *out); !st) return std::unexpected(st.error());
  if (JSONReader v = r.Member("amount"); v.Present()) {
    if (!v.IsNumber()) return Fail("amount: ожидалось число");
    m.Amount = v.AsNum();
  }
  std::string at;
  if (auto st = str("at", at); !st) return std::unexpected(st.error());
  if (!at.empty()) {
    // "at" must be an RFC 3339 time, and a parse error is returned after the prefix "at: ".
    auto t = ParseRFC3339(at);
    if (!t) return Failf("at: {}", t.error().Message());
    m.At = *t;
  }
  if (auto st = flag("recordOnly", m.RecordOnly); !st) return std::unexpected(st.error());
  if (auto st = flag("excluded", m.Excluded); !st) return std::unexpected(st.error());
  return m;
}

// rates_ is read under clockMu_, and the returned shared pointer keeps that table alive for the
// caller.
std::shared_ptr<Rates> Service::rates() const {
  std::lock_guard lock(clockMu_);
  return rates_;
}

// A non-blank trimmed id edits the stored donation, keeping its id, provider and source. A blank
// id inserts a new row with source and provider "manual" and an id from the current time.
// changed() runs only after the database write succeeds.
Result<storage::DonationRow> Service::SaveManual(const ManualDonation& m) {
  // A sum the statistics cannot hold (not finite, or too large for its
  // kopecks) is refused like a sum of zero, as the intake refuses it.
  if (!(m.Amount > 0) || !donations::CheckAmount(m.Amount)) return Fail("сумма должна быть больше нуля");
  if (!db_) return Fail("database is closed");
  donations::Donation d;
  d.User = std::string(TrimUnicodeSpace(m.User));
  if (d.User.empty()) d.User = std::string(kDefaultAnonymousName);
  d.Message = std::string(TrimUnicodeSpace(m.Message));
  d.Amount = m.Amount;
  d.Currency = m.Currency;
  d.CreatedAt = IsZero(m.At) ? now() : m.At;
  storage::DonationRow row;
  if (!TrimSpace(m.ID).empty()) {
    auto stored = db_->Donation(std::string(TrimSpace(m.ID)));
    if (!stored) return FailWrap("донат не найден", stored.error());
    d.ID = stored->ID;
    d.Provider = stored->Provider;
    // The stored rouble value is reused only when currency and amount are unchanged and it was
    // positive. The currency is upper-cased, and blank means RUB. For example, a stored 10 USD row
    // edited to 12 USD does not carry its old rouble value over.
    std::string code = AsciiUpper(TrimSpace(m.Currency));
    if (code.empty()) code = "RUB";
    if (stored->Currency == code && stored->Amount == m.Amount && stored->AmountMain > 0)
      d.AmountMain = stored->AmountMain;
    row = rowFrom(stored->Source, d);
    row.RecordOnly = m.RecordOnly;
    row.Excluded = m.Excluded;
    if (auto st = db_->UpdateDonation(row); !st) return std::unexpected(st.error());
    // Set on the returned row after the update call, so the caller sees the stored receive time
    // and missed flag.
    row.ReceivedAt = stored->ReceivedAt;
    row.Missed = stored->Missed;
  } else {
    d.ID = fmt::format("manual:{}", unixNanos(now()));
    d.Provider = "manual";
    row = rowFrom("manual", d);
    row.RecordOnly = m.RecordOnly;
    row.Excluded = m.Excluded;
    if (auto added = db_->InsertDonation(row); !added) return std::unexpected(added.error());
  }
  changed();
  return row;
}

Status Service::SetExcluded(std::string_view id, bool excluded) {
  if (!db_) return Fail("database is closed");
  if (auto st = db_->SetDonationExcluded(id, excluded); !st) return st;
  changed();
  return {};
}

Status Service::DeleteManual(std::string_view id) {
  if (!db_) return Fail("database is closed");
  auto row = db_->Donation(id);
  if (!row) return std::unexpected(row.error());
  // Only rows whose source is "manual" may be deleted. Received donations are refused with a hint
  // to exclude them instead.
  if (row->Source != "manual")
    return Fail("удалить можно только донат, добавленный вручную; полученный донат можно исключить");
  if (auto st = db_->DeleteDonation(id); !st) return st;
  changed();
  return {};
}

Result<storage::DonationPage> Service::Query(const storage::DonationQuery& q) {
  if (!db_) return Fail("database is closed");
  return db_->QueryDonations(q);
}

bool Service::Importing() {
  std::lock_guard lock(importMu_);
  return importing_;
}

void Service::SetImportDeadline(std::chrono::milliseconds d) {
  std::lock_guard lock(importMu_);
  importDeadline_ = d;
}

// Waits until importing_ clears. The thread is then moved out under the lock so only one waiter
// takes it, and joined after the lock is released.
void Service::WaitImport() {
  std::unique_lock lock(importMu_);
  importDone_.wait(lock, [&] { return !importing_; });
  if (importTask_.joinable()) {
    std::jthread t = std::move(importTask_);
    lock.unlock();
    t.join();
  }
}

Status Service::ImportHistory(std::shared_ptr<HistoryImporter> importer, std::vector<std::string> providers,
                              Time since) {
  // importing_ is set inside the first lock, so a second call made before the thread starts is
  // already refused. The previous, finished thread is joined outside the lock.
  if (providers.empty()) return Fail("сначала подключите сервис донатов в настройках");
  std::jthread previous;
  {
    std::lock_guard lock(importMu_);
    if (importing_) return Fail("история уже загружается");
    importing_ = true;
    previous = std::move(importTask_);
  }
  if (previous.joinable()) previous.join();  // a finished task, joined before the next starts
  std::lock_guard lock(importMu_);
  importTask_ = core::StartThread([this, importer, providers = std::move(providers), since] {
    runImport(importer, providers, since);
  });
  return {};
}

// Runs on the import thread, handling each provider in turn. Each fetched donation is stored as a
// missed history row, with progress broadcast after every page and when the provider ends. Loaded
// counts every donation seen, while Added counts only inserts that report a new row. Afterwards it
// fills missing rouble values, signals a change and broadcasts a final progress with Finished set.
void Service::runImport(std::shared_ptr<HistoryImporter> importer, std::vector<std::string> providers, Time since) {
  // The flag clears however the task ends.
  struct Clear {
    Service* s;
    ~Clear() {
      std::lock_guard lock(s->importMu_);
      s->importing_ = false;
      s->importDone_.notify_all();
    }
  } clear{this};
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(importMu_);
    limit = importDeadline_;
  }
  // A single deadline covers all providers together.
  Context ctx = Context::Background().WithTimeout(limit);
  for (const auto& provider : providers) {
    ImportProgress p{provider, ProviderLabel(provider)};
    Status st = importer ? importer->FetchHistory(ctx, provider, since,
                                                  [&](const std::vector<donations::Donation>& page) {
                                                    for (auto d : page) {
                                                      ++p.Loaded;
                                                      d.Missed = true;
                                                      auto row = rowFrom("history", d);
                                                      // With no database, a donation still counts as
                                                      // loaded but not as added.
                                                      if (!db_) continue;
                                                      auto added = db_->InsertDonation(row);
                                                      if (added && *added) ++p.Added;
                                                    }
                                                    broadcast("donstats:import", json(ToJSON(p)));
                                                  })
                         : Status(Fail("no history source"));
    p.Done = true;
    if (!st) p.Error = st.error().Message();
    broadcast("donstats:import", json(ToJSON(p)));
  }
  fixMissingRates();
  changed();
  ImportProgress fin;
  fin.Finished = true;
  broadcast("donstats:import", json(ToJSON(fin)));
}

// Fills a rouble value for each row whose effective value is not positive, using the current
// rates, rounded to kopecks. Rows the rates cannot convert stay as they are, and update errors are
// ignored.
void Service::fixMissingRates() {
  auto r = rates();
  if (!r || !db_) return;
  auto rows = db_->DonationsBetween(Time{}, Time{});
  if (!rows) return;
  for (auto row : *rows) {
    if (EffectiveRUB(row) > 0) continue;
    auto [v, ok] = r->ToRUB(row.Amount, row.Currency);
    if (!ok) continue;
    row.AmountMain = donations::RoundKopecks(v);
    (void)db_->UpdateDonation(row);
  }
}

}  // namespace qelm::donstats
