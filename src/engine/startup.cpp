#include "engine/startup.hpp"

#include <system_error>

#include "engine/adoption.hpp"
#include "engine/local_copies.hpp"
#include "forge/forge_requests.hpp"
#include "model/files.hpp"
#include "model/state_file.hpp"

namespace kestrin {

Result<std::shared_ptr<EngineState>> load_engine(EngineServices services,
                                                 const HttpClientFactory& make_client,
                                                 const StartSteps& steps) {
  auto client = make_client ? make_client() : HttpClient::create(engine_client_options());
  if (!client || !*client) return fail(std::string(kHttpClientFailedText));

  AppPaths paths = resolve_app_paths();
  if (steps.paths_fixed) steps.paths_fixed(paths);
  ConfigLoad load = load_config(paths.config_file, services.clock);
  AppConfig& config = load.config;
  const bool keyring_reached = load_secrets(config, services.secrets);
  migrate_legacy_accounts(config.settings, services.clock.now());
  sync_account_settings(config.settings);

  std::error_code ec;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(paths.config_file, ec));

  auto state =
      std::make_shared<EngineState>(std::move(paths), std::move(config), services, std::move(client).value());
  if (load.keep_reason) state->state_file().keep_unwritten(*load.keep_reason);
  // No job runs yet, so every partial download left is from a download that was cut off.
  remove_stale_part_files(*state);
  // Interim copies are made again by the job that needs one; whatever is left
  // is from a run that ended before its clean-up. A link of that name goes
  // without what it points to.
  if (state->paths().interim_folder.is_absolute()) remove_tree_no_follow(state->paths().interim_folder);
  // The copies folder's staging folder is shared with the user's own files, so only what a job leaves
  // there goes.
  if (const auto staging = mirror_temp_folder(*state, false); staging.is_absolute())
    remove_staging_leftovers(staging);
  rotate_activity_log(state->paths().log_file);
  // What the load found waits until now: before the rotation the lines would
  // go to the file being moved aside.
  report_config_load(load, state->log());
  // Nothing is deleted for it: unknown secrets are never written over.
  if (!keyring_reached) state->log().write("warn", std::string(kKeyringUnreachableText));
  if (!existed) (void)save_config(*state);
  return state;
}

void write_start_line(EngineState& state) {
  write_log(state, "info",
            state.started_hidden() ? "Kestrin 2.1.0 gestartet (im Hintergrund)" : "Kestrin 2.1.0 gestartet");
}

Result<std::shared_ptr<EngineState>> start_headless(EngineServices services,
                                                    const HttpClientFactory& make_client) {
  auto state = load_engine(services, make_client);
  if (state) write_start_line(*state.value());
  return state;
}

}  // namespace kestrin
