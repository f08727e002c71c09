#pragma once
// The two-language message table of the login and logout replies ("CN" and "EN").
#include <map>
#include <string>
#include <string_view>

namespace pl::language {

// Language code -> message key -> text with printf-style placeholders (%s, %d).
using TransTable = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Builds the table; call once at start-up before anything reads it (reading also builds it).
void Init();

// The table; read-only.
const TransTable& TRANS_MAP();

// The text of a key in a language, or nullptr when the language or the key is unknown.
const std::string* Lookup(std::string_view lang, std::string_view key);

}  // namespace pl::language
