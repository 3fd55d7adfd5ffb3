/*
 * Parses with Boost.JSON's default options, which allow no extensions, apart from the depth limit,
 * and reports a failure as JsonError.
 */
#include "core/base/strict_json.h"

#include <boost/json/parse.hpp>

#include "core/base/errors.h"

namespace Velarn::Core {

boost::json::value ParseStrictJson(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, {}, options);
  if (ec) throw JsonError("The text is not valid JSON: " + ec.message() + ".");
  return value;
}

}  // namespace Velarn::Core
