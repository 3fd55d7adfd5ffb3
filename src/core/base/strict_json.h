// Strict JSON for documents that are not records: no comments, no trailing commas, valid UTF-8, one
// value and nothing after it, nesting at most 64 deep.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

namespace Velarn::Core {

// Raises JsonError for text that is not one such document.
boost::json::value ParseStrictJson(std::string_view text);

}  // namespace Velarn::Core
