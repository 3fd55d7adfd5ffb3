/*
 * Scans the list up to the first exact match, so duplicates still bring the windows forward once
 * and an empty list returns false.
 */
#include "app/url_hook.h"

#include <algorithm>

#include "app/app_texts.h"

namespace Velarn::App {

bool UrlHook(const std::vector<std::optional<std::string>>& urls, const std::function<void()>& show_window) {
  const bool match = std::ranges::any_of(urls, [](const std::optional<std::string>& url) {
    return url.has_value() && *url == kShowWindowUrl;
  });
  if (match) show_window();
  return match;
}

}  // namespace Velarn::App
