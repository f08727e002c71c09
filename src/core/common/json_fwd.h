#pragma once
// Forward declarations of the console's one JSON value type. Include this in headers;
// include "core/common/json.h" only in .cpp files that build or read values.
#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace pl {

template <class Key, class T, class Less = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct JsonObject;

// A map-like object keeps its keys in byte order (like a decoded dictionary); an object
// marked as a record keeps its fields in the order they were added (declared order).
using Json = nlohmann::basic_json<JsonObject>;

}  // namespace pl
