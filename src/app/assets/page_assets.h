// The page's assets, compiled into the program. An address's path is looked up as a name in that fixed
// set and never turned into a file path.
#pragma once

#include <optional>
#include <string_view>

namespace Velarn::App {

struct PageAsset {
  std::string_view bytes;       // valid for the life of the process
  std::string_view media_type;
};

// The asset the page's address `path` names ("/app.js"). Paths of the page's own routes (a last segment
// without a dot, "/" among them) give the host page, whose router shows the route. Nullopt otherwise.
std::optional<PageAsset> FindPageAsset(std::string_view path);

// The content security policy of the host page: its own scripts only, no frames, connections to relays.
inline constexpr std::string_view kPageContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self' https: wss: http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:* "
    "http://[::1]:* ws://[::1]:*; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

}  // namespace Velarn::App
