/*
 * Writes names and values as SQL text and scans SQL text without mistaking the content of quoted
 * parts for syntax. The scanners share SkipQuoted, which returns the index where scanning resumes,
 * and some also skip comments through SkipComment. FillPlaceholders combines this scan with
 * Literal, which leaves the quoting of text to a function passed in, so the same code serves both
 * databases. Nothing is kept between calls except the flag for the one-time MySQL library setup.
 */
#include "public/db/sql_text.h"

#include <mysql.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/common/json.h"
#include "core/common/panic.h"

namespace pl::db::sql {
namespace {

bool IsIdentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Index just past the quoted part that starts at i (s[i] is the quote). A doubled quote stays
// inside; so does a backslash-escaped character when backslashes escape (not in `names`).
size_t SkipQuoted(std::string_view s, size_t i, bool backslash) {
    // For 'it''s' the doubled quote moves the index on by two, so the result is the index after
    // the last quote. An unterminated part runs to the end of the text.
    const char q = s[i];
    ++i;
    while (i < s.size()) {
        const char c = s[i];
        if (backslash && q != '`' && c == '\\') {
            i += 2;
            continue;
        }
        if (c == q) {
            if (i + 1 < s.size() && s[i + 1] == q) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return s.size();
}

// Index just past a comment starting at i, or i when none starts there.
size_t SkipComment(std::string_view s, size_t i, bool hash_comments) {
    // "--" starts a comment only before white space or at the end of the text, as in MySQL, so
    // "5--3" is left alone as arithmetic.
    if (s.compare(i, 2, "--") == 0 && (i + 2 >= s.size() || s[i + 2] == ' ' || s[i + 2] == '\t' ||
                                        s[i + 2] == '\n' || s[i + 2] == '\r')) {
        auto e = s.find('\n', i);
        return e == std::string_view::npos ? s.size() : e + 1;
    }
    if (hash_comments && s[i] == '#') {
        auto e = s.find('\n', i);
        return e == std::string_view::npos ? s.size() : e + 1;
    }
    if (s.compare(i, 2, "/*") == 0) {
        auto e = s.find("*/", i + 2);
        return e == std::string_view::npos ? s.size() : e + 2;
    }
    return i;
}

// Index of the ")" that closes the "(" at open, skipping literals and comments; npos if none.
size_t MatchParen(std::string_view s, size_t open) {
    int depth = 0;
    size_t i = open;
    while (i < s.size()) {
        const char c = s[i];
        // Quoted parts and comments are jumped over first, so a parenthesis inside them does not
        // change the depth.
        if (c == '\'' || c == '"' || c == '`') {
            i = SkipQuoted(s, i, true);
            continue;
        }
        if (size_t e = SkipComment(s, i, true); e != i) {
            i = e;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i;
        ++i;
    }
    return std::string_view::npos;
}

bool MatchWordAt(std::string_view s, size_t i, std::string_view upper_word) {
    // The caller keeps i within s, so the unsigned subtraction cannot wrap. The word to match must
    // already be upper case.
    if (s.size() - i < upper_word.size()) return false;
    for (size_t k = 0; k < upper_word.size(); ++k)
        if (Upper(s[i + k]) != upper_word[k]) return false;
    return true;
}

}  // namespace

bool IsPlainIdentifier(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string QuoteName(std::string_view name) {
    // Anything but a plain name, such as "a.id", "COUNT(*)" or "*", is returned unchanged, so
    // callers can pass expressions; such text must therefore come from code.
    if (!IsPlainIdentifier(name)) return std::string(name);
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    out.append(name);
    out += '`';
    return out;
}

std::string FormatFloatPlain(double v) {
    // SQL has no literal for infinity or NaN, so both become NULL.
    if (!std::isfinite(v)) return "NULL";
    char buf[512];
    // Fixed notation avoids exponents: 1e21 is written as a 1 with 21 zeros. The longest double in
    // this form needs fewer than 400 characters, so the buffer is large enough.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string SqliteQuote(std::string_view text) {
    // "%.*Q" adds the surrounding quotes and doubles inner ones, so it's becomes 'it''s'. The
    // length is passed because a string_view need not end in a null byte. SQLite allocates the
    // result, so it must be released with sqlite3_free.
    std::unique_ptr<char, decltype(&sqlite3_free)> p(
        sqlite3_mprintf("%.*Q", static_cast<int>(text.size()), text.data()), &sqlite3_free);
    if (!p) ThrowPanic("out of memory quoting SQL text");
    return std::string(p.get());
}

void MySqlLibraryInit() {
    // mysql_library_init is not thread-safe, so call_once makes concurrent first callers wait for
    // a single run.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string MySqlQuoteOffline(std::string_view text) {
    MySqlLibraryInit();
    // Escaping can double each byte, and the two quotes and the terminating null byte take 3 more.
    // For a'b the buffer has 9 bytes, the escaped text 4, and the final result 6 with its quotes.
    std::string out(text.size() * 2 + 3, '\0');
    out[0] = '\'';
    unsigned long n = mysql_escape_string(out.data() + 1, text.data(), static_cast<unsigned long>(text.size()));
    out.resize(n + 1);
    out += '\'';
    return out;
}

std::string Literal(const Json& value, const TextQuoter& quote) {
    switch (value.type()) {
        case Json::value_t::number_integer: return std::to_string(value.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
        case Json::value_t::number_float: return FormatFloatPlain(value.get<double>());
        case Json::value_t::string: return quote(value.get_ref<const std::string&>());
        case Json::value_t::binary: {
            const auto& b = value.get_binary();
            return quote(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        }
        case Json::value_t::boolean: return value.get<bool>() ? "1" : "0";
        case Json::value_t::null: return "NULL";
        // Lists and objects have no SQL literal form and panic here.
        default: ThrowPanic(std::string("a ") + JsonKindName(value) + " value cannot be written into SQL text");
    }
}

std::string FillPlaceholders(std::string_view text, const Args& args, const TextQuoter& quote,
                             bool backslash_escapes) {
    std::string out;
    out.reserve(text.size() + args.size() * 8);
    size_t next = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Quoted parts are copied whole, so a "?" inside them takes no argument: "a = ? AND b =
        // '?'" with 5 gives "a = 5 AND b = '?'".
        if (c == '\'' || c == '"' || c == '`') {
            size_t e = SkipQuoted(text, i, backslash_escapes);
            out.append(text.substr(i, e - i));
            i = e;
            continue;
        }
        // Inserted literals are not scanned again, so a "?" within a value stays text. Once the
        // arguments run out, further marks are copied unchanged.
        if (c == '?' && next < args.size()) {
            out += Literal(args[next++], quote);
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

std::string RewriteAnyValue(std::string_view s) {
    static constexpr std::string_view kWord = "ANY_VALUE";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\'' || c == '"' || c == '`') {
            size_t e = SkipQuoted(s, i, true);
            out.append(s.substr(i, e - i));
            i = e;
            continue;
        }
        if (size_t e = SkipComment(s, i, true); e != i) {
            out.append(s.substr(i, e - i));
            i = e;
            continue;
        }
        // Matches the whole word only: neither MY_ANY_VALUE nor t.any_value qualifies, because of
        // the character before it.
        if ((i == 0 || (!IsIdentChar(s[i - 1]) && s[i - 1] != '.')) && MatchWordAt(s, i, kWord) &&
            (i + kWord.size() == s.size() || !IsIdentChar(s[i + kWord.size()]))) {
            size_t p = i + kWord.size();
            while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
            if (p < s.size() && s[p] == '(') {
                size_t close = MatchParen(s, p);
                if (close != std::string_view::npos) {
                    // Keeps just the argument, so "SELECT ANY_VALUE(name)" becomes "SELECT name".
                    // The recursion handles calls nested inside it. Without a closing parenthesis
                    // the word is copied as it is.
                    out += RewriteAnyValue(s.substr(p + 1, close - p - 1));
                    i = close + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::string FirstKeyword(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') {
            ++i;
            continue;
        }
        if (size_t e = SkipComment(s, i, false); e != i) {
            i = e;
            continue;
        }
        break;
    }
    std::string word;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) word += Upper(s[i++]);
    return word;
}

}  // namespace pl::db::sql
