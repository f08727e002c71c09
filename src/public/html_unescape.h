#pragma once
// HTML character references in texts that the front end sends already escaped.
#include <string>
#include <string_view>

namespace pl::pub {

// Replaces named references ("&amp;", "&lt;", "&nbsp;" and the other entities of HTML 4) and
// numeric ones ("&#39;", "&#x27;") by the characters they stand for; a reference that names
// nothing, lacks its ";" or gives no valid character stays as written.
std::string HtmlUnescape(std::string_view text);

}  // namespace pl::pub
