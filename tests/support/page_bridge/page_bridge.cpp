// The page bridge: runs the real command layer behind an HTTP server on 127.0.0.1, serves ui/ unchanged
// (index.html gains one script tag that defines window.kestrin over this transport) and offers test-only
// controls under /__test/. Commands go through the real dispatcher; commands the core does not offer yet
// are answered from answers the tests script, so the page can be driven end to end today.
//
// Prints "listening http://127.0.0.1:<port>/" on its first line and serves until it is killed.
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/drive_backup.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/page_events.hpp"
#include "engine/engine_state.hpp"
#include "engine/task_runner.hpp"
#include "mirror/mirror_job.hpp"
#include "model/app_paths.hpp"
#include "model/clock.hpp"
#include "model/events.hpp"
#include "model/secret_store.hpp"
#include "model/state_file.hpp"
#include "support/fake_server.hpp"
#include "support/forge_archive.hpp"
#include "support/forge_repos.hpp"
#include "support/git_backend.hpp"
#include "support/recording_desktop.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One subscriber's queue of event texts, already in the form the event stream sends.
class EventQueue {
 public:
  void push(std::string text) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(text));
    }
    cv_.notify_one();
  }
  std::optional<std::string> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
    std::string text = std::move(items_.front());
    items_.pop_front();
    return text;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

// The core's event sink: every event goes to every connected page, in emission order.
class EventHub final : public EventSink {
 public:
  void emit(const std::string& event, std::string payload_json) override {
    std::string text = "data: {\"event\":" + json(event).dump() + ",\"payload\":" + payload_json + "}\n\n";
    std::lock_guard lock(mu_);
    for (const auto& q : queues_) q->push(text);
  }
  std::shared_ptr<EventQueue> subscribe() {
    auto q = std::make_shared<EventQueue>();
    q->push(": open\n\n");
    std::lock_guard lock(mu_);
    queues_.insert(q);
    return q;
  }
  void unsubscribe(const std::shared_ptr<EventQueue>& q) {
    std::lock_guard lock(mu_);
    queues_.erase(q);
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<EventQueue>> queues_;
};

struct ScriptedAnswer {
  bool ok = true;
  std::string json = "null";  // the answer when ok, else unused
  std::string error;
  int delay_ms = 0;  // how long the answer takes, so a test can act while the command runs
};

// The page's commands that the core does not offer yet, with the answers they give until a test scripts
// another one. Everything else unknown goes to the dispatcher, which refuses it as the shell would.
const std::map<std::string, std::string>& default_answers() {
  static const std::map<std::string, std::string> answers{
      {"trevine_theme", "null"}, {"trevine_lang", "null"}, {"set_lang", "null"},
      {"app_ready", "null"},     {"ui_error", "null"},     {"detect_repos", "[]"},
      {"get_logs", "[]"},        {"update_all", "true"},   {"cancel_run", "null"},
  };
  return answers;
}

const char* kDefaultSnapshot = R"({
  "settings": {"backupDir": null, "theme": "system", "autoCheck": true, "intervalHours": 24, "keepVersions": 1,
               "aiApiKey": null, "aiModels": []},
  "repos": [],
  "run": {"running": false, "total": 0, "done": 0, "trigger": "", "startedAt": null, "cancelling": false},
  "nextCheckAt": null,
  "paths": {"dataDir": "/tmp/kestrin-data", "configFile": "/tmp/kestrin-data/config.json", "portable": false,
            "suggestedBackupDir": "/tmp/kestrin-data/Backups"},
  "version": "2.1.0",
  "autostartActive": false
})";

class Bridge {
 public:
  Bridge(std::filesystem::path ui, std::filesystem::path client)
      : ui_(std::move(ui)), client_(std::move(client)) {
    reset();
  }

  void route(httplib::Server& server) {
    server.Get("/__bridge/client.js", [this](const httplib::Request&, httplib::Response& res) {
      auto body = read_whole(client_);
      if (!body) return void(res.status = 404);
      res.set_content(*body, "text/javascript");
    });
    server.Post("/__bridge/invoke", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(invoke(req.body).dump(), "application/json");
    });
    server.Post("/__bridge/window", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      std::string op = body.is_object() ? body.value("op", "") : "";
      std::lock_guard lock(mu_);
      window_calls_.push_back(op);
      bool value = false;
      if (op == "toggleMaximize") maximized_ = !maximized_;
      if (op == "isMaximized") value = maximized_;
      res.set_content(json{{"value", value}}.dump(), "application/json");
    });
    server.Get("/__bridge/events", [this](const httplib::Request&, httplib::Response& res) {
      auto q = hub_.subscribe();
      res.set_header("Cache-Control", "no-cache");
      res.set_chunked_content_provider(
          "text/event-stream",
          [q](size_t, httplib::DataSink& sink) {
            // A comment line every second finds pages that went away; their queue is then dropped.
            std::string text = q->pop(1s).value_or(": ping\n\n");
            return sink.write(text.data(), text.size());
          },
          [this, q](bool) { hub_.unsubscribe(q); });
    });

    // Test-only controls.
    // {"portable": false} gives the next test a core that keeps its data in the profile, as an installed
    // program does; by default it runs portable, so what it suggests lies in the test's own folder. Answers
    // the program folder and the home folder the core sees.
    server.Post("/__test/reset", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      const bool portable = !body.is_object() || body.value("portable", true);
      reset(portable);
      res.set_content(json{{"program", world()->engine->paths().program_folder.string()},
                           {"home", home_folder().value_or("").string()}}
                          .dump(),
                      "application/json");
    });
    // A fresh core started from a state file: {"state": the file's JSON, "backups": true to set its backup
    // folder to a new folder of the test's own, "portable"}. get_snapshot then answers from that core.
    // Answers the backup folder it set.
    server.Post("/__test/state", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      json state = body.value("state", json::object());
      const bool portable = body.value("portable", true);
      std::string backups;
      {
        // The folder lives in the world the reset is about to build, which is made with it.
        std::lock_guard lock(mu_);
        pending_state_ = state;
        pending_backups_ = body.value("backups", false);
      }
      reset(portable);
      {
        std::lock_guard lock(mu_);
        real_snapshot_ = true;
        backups = backup_folder_;
      }
      res.set_content(json{{"backupDir", backups}}.dump(), "application/json");
    });
    // A snapshot for get_snapshot to answer, {"error": text} for its failure, or {"real": true} for the
    // core's own.
    server.Post("/__test/snapshot", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      std::lock_guard lock(mu_);
      snapshot_error_.reset();
      real_snapshot_ = false;
      if (body.is_object() && body.contains("error")) {
        snapshot_error_ = body["error"].get<std::string>();
      } else if (body.is_object() && body.value("real", false)) {
        real_snapshot_ = true;
      } else {
        snapshot_ = body.dump();
      }
      res.set_content("{}", "application/json");
    });
    server.Post("/__test/script", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      ScriptedAnswer a;
      if (body.contains("error")) {
        a.ok = false;
        a.error = body["error"].get<std::string>();
      } else {
        a.json = body.value("value", json()).dump();
      }
      a.delay_ms = body.value("delayMs", 0);
      std::lock_guard lock(mu_);
      scripted_[body.at("cmd").get<std::string>()] = a;
      res.set_content("{}", "application/json");
    });
    server.Post("/__test/event", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      hub_.emit(body.at("event").get<std::string>(), body.value("payload", json()).dump());
      res.set_content("{}", "application/json");
    });
    // A burst of events in one request, in order: a test of many events is then limited by the page alone.
    server.Post("/__test/events", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      for (const auto& e : body.at("events"))
        hub_.emit(e.at("event").get<std::string>(), e.value("payload", json()).dump());
      res.set_content("{}", "application/json");
    });
    // Releases of a repository on the fake forge, newest first: {"path" as "owner/name", "releases": [{"tag",
    // "name", "body", "prerelease", "published", "assets": [{"name", "content"}]}]}. The list and each
    // asset's bytes are served as GitHub's API serves them.
    server.Post("/__test/releases", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      const std::string path = body.at("path").get<std::string>();
      json list = json::array();
      std::lock_guard lock(forge_mu_);
      for (const auto& r : body.value("releases", json::array())) {
        json assets = json::array();
        for (const auto& a : r.value("assets", json::array())) {
          const int id = ++asset_serial_;
          const std::string content = a.value("content", std::string("x"));
          const std::string target = "/repos/" + path + "/releases/assets/" + std::to_string(id);
          assets.push_back({{"id", id},
                            {"name", a.at("name")},
                            {"size", content.size()},
                            {"url", "https://api.github.com" + target}});
          FakeReply reply = FakeReply::text(content);
          reply.content_type = "application/octet-stream";
          forge_.on("GET", target, reply, "api.github.com");
        }
        list.push_back({{"id", ++asset_serial_},
                        {"tag_name", r.at("tag")},
                        {"name", r.value("name", "")},
                        {"body", r.value("body", "")},
                        {"prerelease", r.value("prerelease", false)},
                        {"draft", false},
                        {"published_at", r.value("published", json())},
                        {"assets", assets}});
      }
      forge_.on("GET", "/repos/" + path + "/releases?*", FakeReply::json(list.dump()), "api.github.com");
      res.set_content("{}", "application/json");
    });
    // A repository on the fake forge with a fresh commit: {"path" as "owner/name", "slowMs"}. Its refs,
    // facts and ZIP archive are served; the archive after "slowMs" milliseconds, so a run can be caught
    // while it downloads.
    server.Post("/__test/forge", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      const std::string path = body.at("path").get<std::string>();
      const int slow_ms = body.value("slowMs", 0);
      std::lock_guard lock(forge_mu_);
      // A file of another size each time, so that every call gives a commit of its own.
      GitArchive archive = make_git_archive(forge_dir_ / std::to_string(forge_serial_), 4096 + forge_serial_);
      ++forge_serial_;
      forge_.on("GET", "/" + path + ".git/info/refs?service=git-upload-pack",
                FakeReply::text(ref_advertisement({{"main", archive.commit}}, "main")), "github.com");
      forge_.on("GET", "/repos/" + path, FakeReply::json(R"({"stargazers_count": 1})"), "api.github.com");
      forge_.on("GET", "/repos/" + path + "/commits/*",
                FakeReply::json(R"({"commit": {"message": "Erster Stand"}})"), "api.github.com");
      FakeReply zip = FakeReply::text(archive.zip);
      zip.content_type = "application/zip";
      forge_.on(
          "GET", "/" + path + "/zip/" + archive.commit,
          [zip, slow_ms](const FakeRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
            return zip;
          },
          "codeload.github.com");
      res.set_content(json{{"commit", archive.commit}}.dump(), "application/json");
    });
    // An account the fake forge knows: {"token", "login", "name", "avatarUrl", "scopes" (GitHub's scope
    // header), "forge" ("github" or "gitlab"), "host" (a GitLab server, the public one by default)}. A token
    // it does not know is refused as the forge refuses it.
    server.Post("/__test/account", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      const bool gitlab = body.value("forge", std::string("github")) == "gitlab";
      const std::string host = gitlab ? body.value("host", std::string("gitlab.com")) : "api.github.com";
      json user = {{gitlab ? "username" : "login", body.at("login")}, {"name", body.value("name", json())}};
      if (body.contains("avatarUrl")) user["avatar_url"] = body["avatarUrl"];
      std::lock_guard lock(forge_mu_);
      known_users_[host][body.at("token").get<std::string>()] = {user, body.value("scopes", std::string())};
      auto users = known_users_[host];
      forge_.on(
          "GET", gitlab ? "/api/v4/user" : "/user",
          [users](const FakeRequest& r) {
            const std::string sent =
                r.has_header("PRIVATE-TOKEN") ? r.header("PRIVATE-TOKEN") : r.header("Authorization");
            for (const auto& [token, known] : users) {
              if (sent != token && sent != "Bearer " + token) continue;
              FakeReply reply = FakeReply::json(known.first.dump());
              if (!known.second.empty()) reply.header("x-oauth-scopes", known.second);
              return reply;
            }
            return FakeReply::json(R"({"message": "Bad credentials"})", 401);
          },
          host);
      res.set_content("{}", "application/json");
    });
    // A repository listing on the fake forge, in GitHub's form: {"owner", "repos": [{"name", "full_name",
    // "description", "stargazers_count", "language", "fork", "archived", "private"}], "mine": true for the
    // signed-in account's own listing, "status" to refuse it with}. Served in pages of 100 as GitHub pages.
    server.Post("/__test/listing", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      const json repos = body.value("repos", json::array());
      const int status = body.value("status", 200);
      const std::string target = body.value("mine", false)
                                     ? "/user/repos?*"
                                     : "/users/" + body.at("owner").get<std::string>() + "/repos?*";
      std::lock_guard lock(forge_mu_);
      forge_.on(
          "GET", target,
          [repos, status](const FakeRequest& r) {
            if (status != 200) return FakeReply::json(R"({"message": "Not Found"})", status);
            int page = 1;
            if (auto at = r.target.find("&page="); at != std::string::npos)
              page = std::atoi(r.target.c_str() + at + 6);
            json slice = json::array();
            for (size_t i = static_cast<size_t>(page - 1) * 100;
                 i < repos.size() && i < static_cast<size_t>(page) * 100; ++i)
              slice.push_back(repos[i]);
            return FakeReply::json(slice.dump());
          },
          "api.github.com");
      res.set_content("{}", "application/json");
    });
    // A repository with real git history on the fake forge, served over smart HTTP with its REST facts:
    // {"path" as "owner/name", "host" (the git host, "github.com" by default), "login": the account that
    // repositories created without an organisation or group on that host belong to; alone it only sets that}.
    // Answers the commit.
    server.Post("/__test/git", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      const std::string host = body.value("host", std::string("github.com"));
      std::lock_guard lock(forge_mu_);
      if (body.contains("login")) forge_repos_.set_login(host, body["login"].get<std::string>());
      if (!body.contains("path")) return res.set_content("{}", "application/json");
      const std::string path = body.at("path").get<std::string>();
      const std::filesystem::path bare = forge_repos_.add(
          host, path, {{"default_branch", "main"}, {"private", false}, {"description", "Quelle"}});
      const std::filesystem::path work =
          make_work_tree(forge_dir_ / ("git-" + std::to_string(forge_serial_++)));
      const std::string commit = commit_file(work, "README.md", "hello " + path + "\n");
      push_to(work, bare, {"refs/heads/main:refs/heads/main"});
      res.set_content(json{{"commit", commit}}.dump(), "application/json");
    });
    // Where a ref of a repository on the fake forge points: "?host=…&path=owner/name&ref=refs/heads/main"
    // answers {"id": the object id, "" for none}.
    server.Get("/__test/git-ref", [this](const httplib::Request& req, httplib::Response& res) {
      const std::filesystem::path bare =
          git_.folder(req.get_param_value("host"), req.get_param_value("path"));
      std::string id =
          std::filesystem::exists(bare) ? ref_id(bare, req.get_param_value("ref")) : std::string();
      res.set_content(json{{"id", id}}.dump(), "application/json");
    });
    server.Get("/__test/forge-requests", [this](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      for (const auto& r : forge_.requests()) list.push_back(r.method + " " + r.target);
      res.set_content(list.dump(), "application/json");
    });
    server.Post("/__test/resized", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      {
        std::lock_guard lock(mu_);
        maximized_ = body.value("maximized", false);
      }
      hub_.emit("window:resized", "null");
      res.set_content("{}", "application/json");
    });
    server.Post("/__test/dialog", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      std::optional<std::filesystem::path> path;
      if (body.contains("path") && body["path"].is_string()) path = body["path"].get<std::string>();
      world()->desktop->queue_dialog_answer(DialogAnswer(path));
      res.set_content("{}", "application/json");
    });
    server.Post("/__test/clipboard", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      std::optional<std::string> text;
      if (body.contains("text") && body["text"].is_string()) text = body["text"].get<std::string>();
      world()->desktop->set_clipboard(text);
      res.set_content("{}", "application/json");
    });
    // The secret store's entry of one key ("?key=ai_api_key"): {"value": text or null}.
    server.Get("/__test/secret", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string> value;
      if (auto entry = secret_entry(req.get_param_value("key"))) value = world()->secrets.get(*entry);
      res.set_content(json{{"value", value ? json(*value) : json()}}.dump(), "application/json");
    });
    server.Get("/__test/calls", [this](const httplib::Request&, httplib::Response& res) {
      json desktop = json::array();
      for (const auto& c : world()->desktop->calls())
        desktop.push_back({{"name", c.name}, {"detail", c.detail}});
      std::lock_guard lock(mu_);
      // The calls keep the order of their arguments' keys, so a test can check the order the page sent.
      res.set_content(R"({"calls":)" + calls_.dump() + R"(,"window":)" + json(window_calls_).dump() +
                          R"(,"desktop":)" + desktop.dump() + "}",
                      "application/json");
    });

    // The page itself.
    server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }

  EventHub& hub() { return hub_; }

 private:
  // What one test run builds afresh: a data folder of its own, the recording desktop, an in-memory secret
  // store, the engine state over them and the dispatcher over it all.
  struct World {
    TempDir dir;
    std::unique_ptr<RecordingDesktop> desktop;
    MemorySecretStore secrets;
    SystemClock clock;
    std::unique_ptr<EngineState> engine;
    std::unique_ptr<TaskRunner> tasks;
    std::unique_ptr<Dispatcher> dispatcher;
  };

  std::shared_ptr<World> world() {
    std::lock_guard lock(mu_);
    return world_;
  }

  void reset(bool portable = true) {
    auto w = std::make_shared<World>();
    w->desktop = std::make_unique<RecordingDesktop>();
    AppPaths paths;
    paths.program_folder = w->dir.path() / "program";
    paths.data_folder = portable ? paths.program_folder / "Kestrin-Daten" : w->dir.path() / "data";
    paths.portable = portable;
    paths.config_file = paths.data_folder / "config.json";
    paths.log_file = paths.data_folder / "activity.log";
    paths.webview_folder = paths.data_folder / "webview";
    paths.interim_folder = w->dir.path() / "cache" / "kestrin" / "Kestrin-Zwischenstand";
    std::filesystem::create_directories(paths.program_folder);
    std::filesystem::create_directories(paths.data_folder);
    AppConfig config;
    std::string backups;
    {
      std::lock_guard lock(mu_);
      if (pending_state_) {
        json state = std::move(*pending_state_);
        pending_state_.reset();
        if (pending_backups_) {
          backups = (w->dir.path() / "Backups").string();
          std::filesystem::create_directories(backups);
          state["settings"]["backupDir"] = backups;
        }
        std::ofstream(paths.config_file) << state.dump();
        config = load_config(paths.config_file, w->clock).config;
      }
    }
    w->engine = std::make_unique<EngineState>(paths, std::move(config),
                                              EngineServices{hub_, *w->desktop, w->secrets, w->clock},
                                              HttpClient::create().value());
    connect_page_events(*w->engine);
    connect_mirror_steps(*w->engine);
    connect_drive_steps(*w->engine);
    w->tasks = std::make_unique<TaskRunner>();
    CommandBodies bodies;
    bodies.get_snapshot = [this](CommandContext& c) -> CommandResult {
      {
        std::lock_guard lock(mu_);
        if (snapshot_error_) return fail(*snapshot_error_);
        if (!real_snapshot_) return snapshot_;
      }
      return get_snapshot_command(c);
    };
    CommandServices services;
    services.engine = w->engine.get();
    services.desktop = w->desktop.get();
    services.events = &hub_;
    services.tasks = w->tasks.get();
    w->dispatcher = std::make_unique<Dispatcher>(make_command_table(std::move(bodies)), services);

    std::lock_guard lock(mu_);
    old_worlds_.push_back(world_);  // tasks of the last test may still hold it
    world_ = std::move(w);
    calls_ = nlohmann::ordered_json::array();
    window_calls_.clear();
    scripted_.clear();
    snapshot_ = kDefaultSnapshot;
    snapshot_error_.reset();
    real_snapshot_ = false;
    maximized_ = false;
    backup_folder_ = backups;
  }

  json invoke(const std::string& text) {
    json body = json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
      return {{"ok", false}, {"error", "malformed call"}};
    std::string cmd = body["cmd"].get<std::string>();
    json args = body.value("args", json::object());
    std::optional<ScriptedAnswer> scripted;
    std::shared_ptr<World> w;
    {
      std::lock_guard lock(mu_);
      auto sent = nlohmann::ordered_json::parse(text, nullptr, false);
      calls_.push_back({{"cmd", cmd}, {"args", sent.value("args", nlohmann::ordered_json::object())}});
      w = world_;
      // A scripted answer stands in for the command, built or not, so a page test can set up what the
      // command line or the desktop would have given.
      if (auto it = scripted_.find(cmd); it != scripted_.end()) scripted = it->second;
    }
    if (scripted && scripted->delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
    if (scripted)
      return answer_json(scripted->ok ? CommandResult(scripted->json) : CommandResult(fail(scripted->error)));
    if (!w->dispatcher->table().find(cmd)) {
      if (cmd == "read_clipboard") return clipboard_answer(*w);
      if (auto it = default_answers().find(cmd); it != default_answers().end())
        return answer_json(CommandResult(it->second));
    }

    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    {
      // Commands reach the dispatcher one at a time, as they would from the shell's one UI thread.
      std::lock_guard ui(ui_mu_);
      w->dispatcher->dispatch(cmd, std::move(args),
                              Responder([promise](CommandResult r) { promise->set_value(std::move(r)); }));
    }
    return answer_json(future.get());
  }

  static json answer_json(const CommandResult& r) {
    if (!r) return {{"ok", false}, {"error", r.error()}};
    return {{"ok", true}, {"value", json::parse(r.value())}};
  }

  static json clipboard_answer(World& w) {
    std::optional<std::string> text = ask_clipboard(*w.desktop).get();
    return {{"ok", true}, {"value", text ? json(*text) : json()}};
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string rel = req.matches[1];
    if (rel.empty()) rel = "index.html";
    std::filesystem::path file = (ui_ / rel).lexically_normal();
    auto base = ui_.lexically_normal().string();
    if (rel.find("..") != std::string::npos || file.string().rfind(base, 0) != 0)
      return void(res.status = 404);
    auto body = read_whole(file);
    if (!body) return void(res.status = 404);
    static const std::map<std::string, std::string> types{{".html", "text/html; charset=utf-8"},
                                                          {".js", "text/javascript"},
                                                          {".css", "text/css"},
                                                          {".png", "image/png"},
                                                          {".woff2", "font/woff2"},
                                                          {".txt", "text/plain; charset=utf-8"}};
    auto type = types.find(file.extension().string());
    if (rel == "index.html") {
      auto at = body->find("<script");
      if (at != std::string::npos) body->insert(at, "<script src=\"/__bridge/client.js\"></script>\n");
    }
    // The shell serves the page under a policy like this one: no inline script, no eval, nothing from
    // elsewhere but images.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; "
                   "font-src 'self'; connect-src 'self'");
    res.set_content(*body, type == types.end() ? "application/octet-stream" : type->second);
  }

  const std::filesystem::path ui_;
  const std::filesystem::path client_;
  // Every forge the core reaches is this server on 127.0.0.1; nothing leaves the machine.
  FakeServer forge_;
  FakeNetwork network_{forge_};
  // Real repositories behind the fake forge: git over smart HTTP, and the REST calls a mirror target needs
  // (facts, creation, metadata). Routes a test adds later are tried first, so its scripted facts still win.
  GitBackend git_{forge_};
  ForgeRepos forge_repos_{forge_, git_};
  std::mutex forge_mu_;
  TempDir forge_folder_;
  const std::filesystem::path forge_dir_ = forge_folder_.path();
  int forge_serial_ = 0;
  int asset_serial_ = 0;
  // By forge API host: the tokens the fake forge knows, with the user and the scope header each answers.
  std::map<std::string, std::map<std::string, std::pair<json, std::string>>> known_users_;
  EventHub hub_;
  std::mutex ui_mu_;
  std::mutex mu_;
  std::shared_ptr<World> world_;
  std::vector<std::shared_ptr<World>> old_worlds_;
  nlohmann::ordered_json calls_ = nlohmann::ordered_json::array();
  std::vector<std::string> window_calls_;
  std::map<std::string, ScriptedAnswer> scripted_;
  std::string snapshot_ = kDefaultSnapshot;
  std::optional<std::string> snapshot_error_;
  bool real_snapshot_ = false;
  bool maximized_ = false;
  // The state file the next reset starts its core from, and whether it gets a backup folder of its own.
  std::optional<json> pending_state_;
  bool pending_backups_ = false;
  std::string backup_folder_;
};

}  // namespace
}  // namespace kestrin::test

int main(int argc, char** argv) {
  std::filesystem::path ui = argc > 1 ? argv[1] : KESTRIN_UI_DIR;
  // A home of its own, set before any thread runs: a core that is not portable suggests its backup folder
  // there, and a test that takes the suggestion must not write into the user's home.
  kestrin::test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
  kestrin::test::Bridge bridge(ui, KESTRIN_BRIDGE_CLIENT);
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  bridge.route(server);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << "listening http://127.0.0.1:" << port << "/" << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
