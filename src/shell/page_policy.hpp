#pragma once
// What the page may load and where it may go. The page's files are served
// from the program itself on the scheme "kestrin", origin "kestrin://app".
#include <string>
#include <string_view>

namespace kestrin {

inline constexpr std::string_view kPageScheme = "kestrin";
inline constexpr std::string_view kPageOrigin = "kestrin://app";
inline constexpr std::string_view kPageStart = "kestrin://app/index.html";

// Sent with every document of the page. Scripts only from the page's own
// files: no inline script, nothing from elsewhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "script-src 'self'; connect-src 'self'";

// By the file's extension; unknown extensions are served as bytes.
std::string_view content_type_for(std::string_view path);

// True for addresses of the program's own page, the only place the web view
// may show.
bool is_own_page_uri(std::string_view uri);

// The resource path of a page address's path: "/" is "/index.html"; a path
// with a "." or ".." segment, a backslash or a NUL names nothing.
std::string page_file_path(std::string_view uri_path);

}  // namespace kestrin
