// Package-internal helpers of the record builders.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "foundation/error.h"

namespace scanner::record {

// Reads a whole attribute of `path` (the link's own) with one call when it
// fits a small buffer.
errs::error ReadAttr(const std::string& path, const std::string& name, std::string* out);

// Gives the identity of the entry's directory when GenFileID needs it.
using ParentLookup = std::function<std::pair<std::string, errs::error>()>;
std::tuple<std::string, std::string, errs::error> GenFileIDWith(const std::string& p, bool keepIdentity,
                                                                ParentLookup parent);

}  // namespace scanner::record
