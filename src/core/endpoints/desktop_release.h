// This program's own version text, and the question to a relay whether a newer release exists. The
// status bar asks its built-in relay at start, periodically and on demand; checks may run at the
// same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.h"
#include "core/endpoints/http_client.h"

namespace Velarn::Core {

class DesktopRelease {
 public:
  // Resolved against the relay address as typed.
  static constexpr std::string_view kManifestPath = "/api/release/manifest";
  static constexpr std::size_t kMaxManifestBytes = 4096;

  static constexpr std::string_view kManifestTooLargeText =
      "The relay's release manifest is too large.";
  static constexpr std::string_view kManifestInvalidText =
      "The relay's release manifest names no valid version.";
  static constexpr std::string_view kBadInstalledVersionText =
      "The installed version is not a release version.";

  DesktopRelease() = delete;

  // major.minor.build of this build, e.g. 2.4.1.
  static std::string_view Version();

  // The canonical text of the relay's newest release when it is newer than `installed` (this
  // build's Version when absent), else nullopt. The manifest is read header first, its body through
  // a fixed buffer; no redirect is followed. Bounded by the web request time limit and `token`.
  static Task<std::optional<std::string>> Check(std::optional<std::string> installed,
                                                std::string relay, CancellationToken token);
  // The same with other settings (a test's time limit and CA).
  static Task<std::optional<std::string>> Check(std::optional<std::string> installed,
                                                std::string relay, CancellationToken token,
                                                WebRequestSettings settings);

 private:
  static Task<std::optional<std::string>> Run(const HttpClient& client,
                                              std::optional<std::string> installed,
                                              std::string relay, CancellationToken token);
};

}  // namespace Velarn::Core
