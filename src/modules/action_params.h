#pragma once
// The parameter map of an API action as handlers read it.
#include <string_view>

#include "core/common/json.h"
#include "core/request.h"
#include "core/response.h"
#include "public/params.h"

namespace pl::modules {

using pub::ParamReader;

// The request's parameters, or the Fail reply to their failure.
struct ActionParams {
    Json p;
    core::ResponsePtr fail;
};
inline ActionParams ReadActionParams(core::Request& r) {
    auto p = core::GetParamsFromRequest(r);
    if (!p.ok()) return {Json(), core::Fail(p.err())};
    return {std::move(*p), nullptr};
}

// The value under key of a parameter map (or any object); null when absent or no object.
inline const Json& ParamOf(const Json& p, std::string_view key) {
    static const Json null;
    if (!p.is_object()) return null;
    auto it = p.find(key);
    return it == p.end() ? null : *it;
}

}  // namespace pl::modules
