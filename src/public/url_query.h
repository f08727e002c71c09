#pragma once
// A value placed in a URL query: only letters, digits and ". : - _" pass as they are.
#include <string>
#include <string_view>

namespace pl::pub {

std::string QueryEscape(std::string_view value);

}  // namespace pl::pub
