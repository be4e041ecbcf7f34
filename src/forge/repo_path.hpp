#pragma once
// The one check a repository's host, owner path and name pass before they
// name a folder on disk or a git address. They come from the state file, from
// forge replies and from what the user typed, so each part is held to the
// rules of the link parser: plain DNS labels (and an optional port) for the
// host, plain ASCII segments for the owner path and the name. Nothing that
// passes can leave a folder, reach another server, or be read by git as an
// option.
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace kestrin {

// Labels of ASCII letters, digits and "-", joined by single dots.
bool is_valid_host_name(std::string_view host);

// A host name as above, optionally followed by ":" and a port from 1 to 65535.
bool is_valid_server_address(std::string_view host);

// A host (is_valid_host_name, optionally followed by ":" and a port from 1 to
// 65535); an owner path of one segment on the public GitHub host
// (is_github_host) and of one or more segments joined by "/" elsewhere; a
// name. Every segment and the name: not empty, neither "." nor "..", only
// ASCII letters, digits, "-", "_" and ".".
bool is_valid_repo_path(std::string_view host, std::string_view owner_path, std::string_view name);
// The host and owner path alone, by the same rules.
bool is_valid_owner_path(std::string_view host, std::string_view owner_path);

// The check with its text for the user: "Ungültiger Repository-Pfad: host/owner/name".
Status<std::string> check_repo_path(std::string_view host, std::string_view owner_path,
                                    std::string_view name);

// "https://{host}", or "https://{host}:{port}" when the network seams route
// the host to a loopback port: git then connects to that port, and a
// credential header scoped to this origin still applies (git compares ports).
// The one place git addresses and header scopes get their origin.
std::string git_origin(std::string_view host);

// "{origin}/{owner path}/{name}.git" (".wiki.git" for the wiki), only for a
// path that passes check_repo_path, whose failure it gives otherwise.
Result<std::string> git_repo_url(std::string_view host, std::string_view owner_path, std::string_view name,
                                 bool wiki = false);

}  // namespace kestrin
