/*
 * Asks a relay for its release manifest and compares the version named there with an installed
 * one. Both Check overloads lead to Run, one with a client shared by the process and the other
 * with a client of its own. Run validates the relay address, fetches the manifest under a time
 * limit, parses it and returns a version only when it is newer.
 */
#include "core/endpoints/desktop_release.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/base/errors.h"
#include "core/base/strict_json.h"
#include "core/endpoints/release_version.h"
#include "core/endpoints/version.h"
#include "core/host/relay_address.h"

namespace Velarn::Core {

namespace {

HttpClientOptions ReleaseClientOptions(WebRequestSettings settings) {
  HttpClientOptions options;
  options.settings = std::move(settings);
  // A redirect therefore comes back as a plain reply, and Run reports its status as an error.
  options.redirects = RedirectPolicy::kNone;
  return options;
}

// One client for every check of the process, safe to share: it holds settings only.
const HttpClient& SharedClient() {
  static const HttpClient client(ReleaseClientOptions({}));
  return client;
}

std::string ManifestAddress(std::string_view relay) {
  auto base = boost::urls::parse_uri(relay);
  auto reference = boost::urls::parse_relative_ref(DesktopRelease::kManifestPath);
  boost::urls::url address;
  if (!base || !reference || !boost::urls::resolve(*base, *reference, address)) {
    throw InvalidArgumentError(std::string(kBadRelayText));
  }
  return std::string(address.buffer());
}

}  // namespace

std::string_view DesktopRelease::Version() { return Generated::kVersionText; }

Task<std::optional<std::string>> DesktopRelease::Check(std::optional<std::string> installed,
                                                       std::string relay, CancellationToken token) {
  co_return co_await Run(SharedClient(), std::move(installed), std::move(relay), std::move(token));
}

Task<std::optional<std::string>> DesktopRelease::Check(std::optional<std::string> installed,
                                                       std::string relay, CancellationToken token,
                                                       WebRequestSettings settings) {
  // Run holds the client by reference, so it must live in this coroutine's frame until the
  // co_await ends.
  const HttpClient client(ReleaseClientOptions(std::move(settings)));
  co_return co_await Run(client, std::move(installed), std::move(relay), std::move(token));
}

Task<std::optional<std::string>> DesktopRelease::Run(const HttpClient& client,
                                                     std::optional<std::string> installed,
                                                     std::string relay, CancellationToken token) {
  (void)RelayUri(relay);  // the check alone; the manifest is found from the address as typed
  auto executor = co_await boost::asio::this_coro::executor;
  auto source = CancellationSource::CreateLinked({token});
  source.CancelAfter(executor, client.Options().settings.time_limit);

  HttpRequestMessage request;
  request.uri = ManifestAddress(relay);
  request.read_body = BodyPolicy::kOnSuccess;
  request.body_limit = kMaxManifestBytes;
  const auto limited = source.Token();
  const auto reply = co_await client.Send(std::move(request), limited);
  if (!IsSuccessStatus(reply.status)) ThrowHttpStatus(reply.status);
  if (reply.body_too_large) throw InvalidDataError(std::string(kManifestTooLargeText));

  const auto document = ParseStrictJson(reply.body);
  // Stays empty when the document is not an object, or when "version" is absent, not a string or
  // not parseable; these cases end in the same error below.
  std::optional<ReleaseVersion> offered;
  if (const auto* object = document.if_object()) {
    if (const auto* member = object->if_contains("version"); member && member->is_string()) {
      offered = ReleaseVersion::Parse(member->get_string());
    }
  }
  if (!offered) throw InvalidDataError(std::string(kManifestInvalidText));

  // A bad installed version is noticed only here, after the relay has answered with a valid
  // manifest.
  const std::string baseline_text = installed ? *installed : std::string(Version());
  const auto baseline = ReleaseVersion::Parse(baseline_text);
  if (!baseline) throw InvalidArgumentError(std::string(kBadInstalledVersionText));
  // An equal version is no news: 2.4.1 offered to 2.4.1 yields nullopt.
  if (*offered > *baseline) co_return offered->Text();
  co_return std::nullopt;
}

}  // namespace Velarn::Core
