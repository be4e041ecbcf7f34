#pragma once
// Every outside service address the program speaks to, in one place.
// Defaults are the public services; tests point them at loopback fakes.
#include <string>
#include <string_view>

namespace kestrin {

struct ServiceAddresses {
  std::string github_host = "github.com";          // public GitHub web host, lower case
  std::string github_api_host = "api.github.com";  // GitHub REST API host
  std::string github_archive_host = "codeload.github.com";
  std::string github_raw_host = "raw.githubusercontent.com";  // single files of a commit (the AI's README)
  std::string github_upload_host = "uploads.github.com";      // release files are sent here, not to the API
  std::string gitlab_host = "gitlab.com";                     // public GitLab host, lower case
  std::string google_auth_base = "https://accounts.google.com";
  std::string google_token_base = "https://oauth2.googleapis.com";
  std::string drive_api_base = "https://www.googleapis.com";
  std::string drive_web_host = "drive.google.com";           // where the page links a Drive folder
  std::string ai_api_base = "https://api.anthropic.com/v1";  // the AI API's requests go below this
  std::string ai_console_host = "console.anthropic.com";     // where the user makes an AI key
  std::string git_download_host = "git-scm.com";             // named when git is missing
  // The program's own Google OAuth client, used when the user has none of their own. Supplied at build
  // time (CMake cache variables KESTRIN_GOOGLE_CLIENT_ID and KESTRIN_GOOGLE_CLIENT_SECRET); empty when
  // the build got none. Never logged or shown.
  std::string google_client_id = builtin_google_client_id();
  std::string google_client_secret = builtin_google_client_secret();
  // How the identifier of every Google desktop client ends.
  std::string google_desktop_client_suffix = ".apps.googleusercontent.com";

  static std::string builtin_google_client_id();
  static std::string builtin_google_client_secret();
};

// The addresses in force. They are set once at start (or by a test) before
// any other thread reads them.
const ServiceAddresses& services();
void set_services(ServiceAddresses addresses);

// Whether a host is the public GitHub host (ASCII case ignored). Every other
// host counts as GitLab wherever the forge is derived from a host.
bool is_github_host(std::string_view host);

// Whether the addresses in force carry a built-in Google client (identifier and secret both set).
bool has_builtin_google_client();

}  // namespace kestrin
