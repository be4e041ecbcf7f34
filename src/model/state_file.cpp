#include "model/state_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "model/files.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSaveFailed = "Einstellungen konnten nicht gespeichert werden: ";

std::string os_error(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::system_category().message(err));
}

// The whole file, or the error text of the first failing step.
Result<std::string> read_whole(const fs::path& file, bool& missing) {
  missing = false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return fail(os_error(file, errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(os_error(file, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string local_stamp(Timestamp t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &tm);
  return out;
}

void drop_repeated_ids(std::vector<RepoEntry>& repos) {
  std::unordered_set<std::string> seen;
  std::erase_if(repos, [&](const RepoEntry& r) { return !seen.insert(r.id).second; });
}

// One secret of the save: where it lives in memory and under which key.
struct SecretSlot {
  std::string key;
  Secret value;
  std::optional<std::string> account_id;  // an account's token
  Secret Settings::*setting = nullptr;    // else one of the secret settings
};

std::vector<SecretSlot> secret_slots(const Settings& s) {
  std::vector<SecretSlot> slots;
  slots.reserve(s.accounts.size() + 3);
  for (const Account& a : s.accounts) slots.push_back({"konto:" + a.id, a.token, a.id});
  slots.push_back({"github_token", s.github_token, std::nullopt, &Settings::github_token});
  slots.push_back({"gitlab_token", s.gitlab_token, std::nullopt, &Settings::gitlab_token});
  slots.push_back({"ai_api_key", s.ai_api_key, std::nullopt, &Settings::ai_api_key});
  return slots;
}

// Brings the store in line with one secret. An unknown secret is only read:
// what it finds becomes known; a failed read leaves it unknown and the store
// untouched. Answers what an unknown secret turned out to be.
std::optional<Secret> settle_secret(ConfirmedSecretStore& store, const SecretSlot& slot,
                                    std::set<std::string>& reported, std::vector<std::string>& warnings) {
  if (slot.value.is_unknown()) {
    SecretRead r = read_secret(store, slot.key);
    if (r.unavailable()) return std::nullopt;
    return r.found() ? Secret::of(std::move(r.value)) : Secret::absent();
  }
  std::optional<std::string> want;
  if (auto v = slot.value.get()) want.emplace(*v);
  if (auto entry = secret_entry(slot.key); entry && store.confirms(*entry, want)) return std::nullopt;
  SecretChange c = store_secret(store, slot.key, want);
  if (succeeded(c)) {
    reported.erase(slot.key);
  } else if (!want && reported.insert(slot.key).second) {
    // Once per key until it goes through: the deletion is tried at every save.
    warnings.push_back(secret_removal_warning(slot.key, c));
  }
  return std::nullopt;
}

// Secrets that became known are filled in only where memory still has them
// unknown: a change the user made meanwhile wins.
void apply_found(AppConfig& c, const std::vector<std::pair<const SecretSlot*, Secret>>& found) {
  for (const auto& [slot, value] : found) {
    Secret* target = nullptr;
    if (slot->account_id) {
      for (Account& a : c.settings.accounts)
        if (a.id == *slot->account_id) {
          target = &a.token;
          break;
        }
    } else {
      target = &(c.settings.*(slot->setting));
    }
    if (target && target->is_unknown()) *target = value;
  }
}

// One whole save, from the copy of the state to the flushed folder.
Status<> write_state(const fs::path& file, Guarded<AppConfig>& state, ConfirmedSecretStore& secrets,
                     std::set<std::string>& refusals_reported, std::vector<std::string>& warnings) {
  AppConfig copy = state.with([](const AppConfig& c) { return clone_app_config(c); });

  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(os_error(file.parent_path(), ec.value()));
  }

  const std::vector<SecretSlot> slots = secret_slots(copy.settings);
  std::vector<std::pair<const SecretSlot*, Secret>> found;
  for (const SecretSlot& slot : slots) {
    if (auto known = settle_secret(secrets, slot, refusals_reported, warnings))
      found.emplace_back(&slot, std::move(*known));
  }
  if (!found.empty()) state.with([&](AppConfig& c) { apply_found(c, found); });

  auto text = write_app_config(copy);
  if (!text) return fail(text.error());
  fs::path temp = file;
  temp.replace_extension("json.tmp");
  return write_file_durably(file, temp, *text);
}

}  // namespace

std::string secret_removal_warning(std::string_view key, SecretChange change) {
  const char* reason = change == SecretChange::unavailable
                           ? "der Schlüsselbund ist nicht erreichbar oder gesperrt"
                           : "der Schlüsselbund hat es abgelehnt";
  return fmt::format("Der Eintrag „{}“ konnte nicht aus dem Schlüsselbund des Systems entfernt werden: {}",
                     key, reason);
}

ConfigLoad load_config(const fs::path& config_file, const Clock& clock) {
  ConfigLoad out;
  out.file = config_file;
  bool missing = false;
  bool unreadable = false;
  auto text = read_whole(config_file, missing);
  if (missing) return out;
  if (!text) {
    out.problem = text.error();
    unreadable = true;
  } else if (!utf16_length(*text)) {
    out.problem = "not valid UTF-8";
  } else {
    auto parsed = read_app_config(*text);
    if (parsed) {
      out.config = std::move(*parsed);
      normalize_settings(out.config.settings);
      drop_repeated_ids(out.config.repos);
      return out;
    }
    out.problem = parsed.error();
  }

  fs::path copy = config_file;
  copy.replace_extension("json.defekt-" + local_stamp(clock.now()));
  std::error_code ec;
  fs::copy_file(config_file, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) out.copied_to = copy;
  if (unreadable) {
    out.keep_reason =
        fmt::format("„{}“ konnte nicht gelesen werden ({}) und wird in diesem Lauf nicht überschrieben",
                    config_file.string(), out.problem);
  } else if (ec) {
    out.keep_reason = fmt::format(
        "„{}“ ist unbrauchbar ({}) und konnte nicht nach „{}“ kopiert werden ({}); die Datei wird in diesem "
        "Lauf nicht überschrieben",
        config_file.string(), out.problem, copy.string(), ec.message());
  }
  return out;
}

void report_config_load(const ConfigLoad& load, ActivityLog& log) {
  if (!load.copied_to) return;
  log.write("warn", fmt::format("„{}“ ist unbrauchbar ({}); eine Kopie liegt unter „{}“. Es gelten die "
                                "Standardeinstellungen.",
                                load.file.string(), load.problem, load.copied_to->string()));
}

bool load_secrets(AppConfig& config, SecretStore& store) {
  bool reached = true;
  auto from_store = [&](std::string_view key) {
    SecretRead r = read_secret(store, key);
    if (r.unavailable()) {
      reached = false;
      return Secret::unknown();
    }
    return r.found() ? Secret::of(std::move(r.value)) : Secret::absent();
  };
  Settings& s = config.settings;
  // A value the file still carries in plain (an older file) is kept as it is.
  if (s.github_token.is_absent()) s.github_token = from_store("github_token");
  if (s.gitlab_token.is_absent()) s.gitlab_token = from_store("gitlab_token");
  if (s.ai_api_key.is_absent()) s.ai_api_key = from_store("ai_api_key");
  for (Account& a : s.accounts) a.token = from_store("konto:" + a.id);
  return reached;
}

void migrate_legacy_accounts(Settings& s, Timestamp now) {
  if (!s.accounts.empty()) return;
  struct Candidate {
    std::optional<std::string_view> token;
    const std::optional<GhUser>& user;
    const std::string& host;
    ForgeKind forge;
  };
  const Candidate candidates[] = {
      {trimmed_github_token(s), s.github_user, services().github_host, ForgeKind::github},
      {trimmed_gitlab_token(s), s.gitlab_user, services().gitlab_host, ForgeKind::gitlab},
  };
  for (const Candidate& c : candidates) {
    if (!c.token || !c.user) continue;
    Account a;
    a.id = c.host + ":" + lowercase(c.user->login);
    a.forge = c.forge;
    a.host = c.host;
    a.login = c.user->login;
    a.name = c.user->name;
    a.avatar_url = c.user->avatar_url;
    a.added_at = now;
    a.token = Secret::of(std::string(*c.token));
    s.accounts.push_back(std::move(a));
  }
}

StateFile::StateFile(fs::path config_file) : path_(std::move(config_file)) {}

void StateFile::keep_unwritten(std::string reason) { keep_reason_ = std::move(reason); }

Status<> save_config(StateFile& f, Guarded<AppConfig>& state, ConfirmedSecretStore& secrets,
                     ActivityLog& log) {
  if (!f.keep_reason_.empty()) {
    if (!f.keep_reported_.exchange(true)) log.write("error", std::string(kSaveFailed) + f.keep_reason_);
    return fail(f.keep_reason_);
  }
  std::vector<std::string> warnings;
  std::uint64_t covers;
  std::chrono::steady_clock::time_point began;
  {
    std::unique_lock lock(f.tickets_mu_);
    const std::uint64_t ticket = ++f.asked_;
    if (f.gathering_) f.arrived_.notify_one();
    for (;;) {
      // A write that began after this caller's change has finished: its
      // outcome is this save's.
      if (f.served_ >= ticket) return f.last_result_;
      if (!f.writing_) break;
      f.turn_.wait(lock);
    }
    f.writing_ = true;
    // The callers the last write served ask again a moment after it ended;
    // without waiting for them the next write would serve only the first of
    // them, and the one after it the rest. The wait is short against a write
    // and never happens after a write that served one caller alone.
    if (f.last_group_ > 1) {
      f.gathering_ = true;
      f.arrived_.wait_for(lock, f.last_write_time_ / 10,
                          [&] { return f.asked_ - f.served_ >= f.last_group_; });
      f.gathering_ = false;
    }
    // Every save asked so far made its change before asking, so the copy
    // taken below holds all of them.
    covers = f.asked_;
    began = std::chrono::steady_clock::now();
  }
  Status<> result = write_state(f.path_, state, secrets, f.refusals_reported_, warnings);
  if (result) ++f.files_written_;
  {
    std::lock_guard lock(f.tickets_mu_);
    f.writing_ = false;
    f.last_group_ = covers - f.served_;
    f.last_write_time_ = std::chrono::steady_clock::now() - began;
    f.served_ = covers;
    f.last_result_ = result;
  }
  f.turn_.notify_all();

  for (std::string& w : warnings) log.write("warn", std::move(w));
  if (!result) log.write("error", std::string(kSaveFailed) + result.error());
  return result;
}

}  // namespace kestrin
