/*
 * Parses the link, then checks scheme, host and user information, and hands back the parsed text
 * unchanged. An address with a #fragment already fails the parse, because the absolute-URI grammar
 * has none.
 */
#include "app/shell/link_policy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "app/app_texts.h"
#include "core/base/errors.h"
#include "core/host/relay_address.h"

namespace Velarn::App {

std::string CheckedDeviceLink(std::string_view link) {
  const auto parsed = boost::urls::parse_absolute_uri(link);
  if (!parsed) throw Core::InvalidArgumentError(std::string(kLinkNotAbsoluteText));
  const boost::urls::url_view& url = *parsed;
  const auto scheme = url.scheme_id();
  const bool https = scheme == boost::urls::scheme::https;
  const bool http = scheme == boost::urls::scheme::http;
  // Decoded before the checks, so a percent-encoded host is judged by the name it stands for.
  const std::string host = url.encoded_host_address().decode();
  // User information in a link only ever serves to disguise where it leads.
  if ((!https && !http) || host.empty() || url.has_userinfo() ||
      (http && !Core::IsLoopbackHost(host))) {
    throw Core::InvalidArgumentError(std::string(kLinkRefusedText));
  }
  return std::string(url.buffer());
}

}  // namespace Velarn::App
