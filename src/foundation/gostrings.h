// Go's strings helpers over ASCII text, for the texts that tools print and
// that files hold: white space is " \t\n\v\f\r".
#pragma once

#include <string_view>
#include <vector>

namespace gostrings {

// strings.Fields: the runs between white space.
std::vector<std::string_view> Fields(std::string_view s);
// strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// strings.Trim: drops every leading and trailing character found in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);

}  // namespace gostrings
