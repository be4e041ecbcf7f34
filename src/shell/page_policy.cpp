/*
 * Works on the text of page addresses and paths alone: it picks a content type from the ending,
 * tells the page's own addresses from others, and turns an address's path into a resource path. No
 * file is looked up and no percent escape is decoded.
 */
#include "shell/page_policy.hpp"

#include <array>
#include <utility>

namespace kestrin {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
  }};
  for (const auto& [ext, type] : kTypes)
    if (path.size() > ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

bool is_own_page_uri(std::string_view uri) {
  const std::string prefix = std::string(kPageOrigin) + "/";
  return uri == kPageOrigin || uri.substr(0, prefix.size()) == prefix;
}

std::string page_file_path(std::string_view uri_path) {
  std::string path(uri_path);
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') return {};
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return {};
  std::size_t start = 1;
  // "/a/../b" is refused at its second segment, while "/a..b" passes because whole segments are
  // compared.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..") return {};
    start = end + 1;
  }
  return path;
}

}  // namespace kestrin
