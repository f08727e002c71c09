#pragma once
// URL parsing with the rules of the console's URL checks: the ordinary form (fragment split
// off) and the request-target form (absolute URL or absolute path, "#" kept in the path).
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pl::validate {

struct Url {
    std::string scheme;  // lower case; empty when the text has none
    std::string opaque;  // text after "scheme:" when it does not begin with "/"
    std::string userinfo;
    std::string host;  // with its ":port", percent escapes decoded
    std::string path;  // percent escapes decoded
    std::string raw_query;
    std::string fragment;
    bool has_authority = false;
};

Result<Url> ParseUrl(std::string_view text);
Result<Url> ParseRequestUri(std::string_view text);

}  // namespace pl::validate
