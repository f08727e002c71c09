#pragma once
// Text helpers of the SQL layer: names, literals, placeholders and dialect rewrites.
#include <functional>
#include <string>
#include <string_view>

#include "core/common/json_fwd.h"
#include "public/db/connection.h"

namespace pl::db::sql {

// One or more ASCII letters, digits and underscores.
bool IsPlainIdentifier(std::string_view name);
// `name` for a plain identifier, anything else unchanged.
std::string QuoteName(std::string_view name);

// Shortest decimal text that reads back as the same number, never with an exponent.
std::string FormatFloatPlain(double v);

// String literals without a live connection: SQLite doubles quotes; MySQL uses the client
// library's escaping (backslashes, quotes, control characters).
std::string SqliteQuote(std::string_view text);
std::string MySqlQuoteOffline(std::string_view text);
// Initialises the MySQL client library once per process (before any other use of it).
void MySqlLibraryInit();

using TextQuoter = std::function<std::string(std::string_view)>;
// A value written into SQL text: integers in decimal, floats plain, texts through quote,
// null as NULL, booleans as 1/0. Lists and maps cannot be written out (panic).
std::string Literal(const Json& value, const TextQuoter& quote);

// Replaces, left to right, each "?" that is not inside a quoted literal or name by the literal
// of the next argument. Surplus placeholders stay; surplus arguments are ignored.
std::string FillPlaceholders(std::string_view text, const Args& args, const TextQuoter& quote,
                             bool backslash_escapes);

// ANY_VALUE(x) -> x outside literals, comments and quoted names (MariaDB has no ANY_VALUE).
std::string RewriteAnyValue(std::string_view text);

// First keyword of the text after blanks and comments, upper-cased ("PRAGMA", "SELECT", ...).
std::string FirstKeyword(std::string_view text);

}  // namespace pl::db::sql
