// The version of this build as the host session sends it, and the syntax check of a version in an update
// request. A small stand-in until the release check owns both.
#pragma once

#include <string>
#include <string_view>

namespace Velarn::Core::HostVersion {

// The first three fields of the program's version (major.minor.patch), fixed when it is built.
std::string Text();

// True for at most 25 characters of ASCII digits and dots that form exactly three fields, each a decimal
// integer from 0 to 2147483647 (leading zeros allowed).
bool Valid(std::string_view text);

}  // namespace Velarn::Core::HostVersion
