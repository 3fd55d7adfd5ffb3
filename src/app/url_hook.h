// The answer to URLs the desktop asks the application to open: the one show-window URL, compared whole
// and exactly, brings the windows forward; every other URL is left alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Velarn::App {

// True (handled) when at least one of `urls` equals the show-window URL; `show_window` then runs once.
// A URL that has no text of its own (nullopt) matches nothing.
bool UrlHook(const std::vector<std::optional<std::string>>& urls, const std::function<void()>& show_window);

}  // namespace Velarn::App
