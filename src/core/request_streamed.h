#pragma once
// The parameters of a request that carries a large list (an import of a million lines).
#include <functional>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json_fwd.h"

namespace pl::core {

struct Request;

// GetParamsFromRequest, except that the items of the list parameter `member` are handed to `item`
// one by one (texts trimmed), never all held decoded; when it is a list, the member is left in the
// parameters as an empty list. An error of `item` is given back.
Result<Json> GetParamsFromRequestStreaming(const Request& r, std::string_view member,
                                           const std::function<Err(Json&)>& item);

}  // namespace pl::core
