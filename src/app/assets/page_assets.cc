#include "app/assets/page_assets.h"

#include <gio/gio.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

extern "C" GResource* velarn_page_get_resource(void);

namespace Velarn::App {

namespace {

constexpr std::string_view kPrefix = "/org/velarn/Velarn/page";
constexpr std::string_view kHostPage = "/index.html";

// Bare media types: WebKit takes a scheme response's content type whole, and a stylesheet whose type is not
// exactly text/css is not applied. The texts are UTF-8, which the host page declares and the rest inherit.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMediaTypes{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".json", "application/json"},
    {".woff2", "font/woff2"},
    {".ico", "image/x-icon"},
}};

std::optional<std::string_view> MediaType(std::string_view path) {
  for (const auto& [suffix, type] : kMediaTypes) {
    if (path.size() > suffix.size() && path.ends_with(suffix)) return type;
  }
  return std::nullopt;
}

// Asset names are plain: letters, digits and a few marks, in segments that are never "." or "..".
bool PlainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("/.") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (const char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// Looked-up assets stay referenced, so their bytes live as long as the process.
std::optional<PageAsset> Lookup(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, GBytes*, std::less<>> found;
  std::lock_guard lock(mutex);
  if (const auto it = found.find(name); it != found.end()) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(it->second, &size));
    return PageAsset{{data, size}, *MediaType(name)};
  }
  const auto type = MediaType(name);
  if (!type) return std::nullopt;
  const std::string resource = std::string(kPrefix) + std::string(name);
  GBytes* bytes = g_resource_lookup_data(velarn_page_get_resource(), resource.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
  found.emplace(std::string(name), bytes);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return PageAsset{{data, size}, *type};
}

}  // namespace

std::optional<PageAsset> FindPageAsset(std::string_view path) {
  if (!PlainPath(path)) return std::nullopt;
  const auto last = path.substr(path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos) return Lookup(kHostPage);
  return Lookup(path);
}

}  // namespace Velarn::App
