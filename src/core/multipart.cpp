/*
 * Cuts a multipart/form-data body held in memory into text values and uploaded files.
 * ParseMultipartBody takes the boundary from the content type with ParseHeaderValue, then walks
 * from one delimiter line to the next with FindDelimiter. A part's header lines are read first,
 * and its Content-Disposition, parsed by the same ParseHeaderValue, decides whether the content
 * goes to Values, to Files or nowhere. Contents are copied out, so the form does not depend on the
 * body afterwards. The form is returned only when the closing delimiter is reached; a body that
 * breaks off earlier gives an error and no partial result.
 */
#include "core/multipart.h"

#include <optional>

#include "core/common/text.h"
#include "core/http_types.h"

namespace pl::core {
namespace {

// A header value "type; key=value; key="quoted value"" as its type (lower case) and its
// parameters (keys lower case); nullopt when a parameter is malformed.
struct HeaderValue {
    std::string type;
    std::map<std::string, std::string, std::less<>> params;
};

std::optional<HeaderValue> ParseHeaderValue(std::string_view text) {
    HeaderValue out;
    size_t semi = text.find(';');
    out.type = common::AsciiLower(common::TrimSpaceView(text.substr(0, semi)));
    // semi is an offset into what is left of text, so it has to be found again after each cut.
    // With name="a;b" the quoted branch looks for the next semicolon only behind the closing
    // quote, which keeps a;b whole.
    while (semi != std::string_view::npos) {
        text.remove_prefix(semi + 1);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (text.empty()) break;
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string key = common::AsciiLower(common::TrimSpaceView(text.substr(0, eq)));
        text.remove_prefix(eq + 1);
        std::string value;
        if (!text.empty() && text.front() == '"') {
            size_t i = 1;
            for (; i < text.size() && text[i] != '"'; ++i) {
                // The backslash is dropped and the character after it is taken literally, so an
                // escaped quote does not end the value.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i];
            }
            if (i >= text.size()) return std::nullopt;
            text.remove_prefix(i + 1);
            semi = text.find(';');
            if (!common::TrimSpaceView(text.substr(0, semi)).empty()) return std::nullopt;
        } else {
            semi = text.find(';');
            value = common::TrimSpace(text.substr(0, semi));
        }
        if (key.empty()) return std::nullopt;
        // A repeated key keeps its last value.
        out.params[key] = std::move(value);
    }
    return out;
}

// An extended parameter value "utf-8''percent%20encoded" (the charset is taken as UTF-8).
std::optional<std::string> DecodeExtended(std::string_view v) {
    // Without two adjacent quotes, or when the percent decoding fails, the result is nullopt and
    // ParseMultipartBody falls back to the plain filename parameter.
    const size_t q = v.find("''");
    if (q == std::string_view::npos) return std::nullopt;
    auto decoded = PathUnescape(v.substr(q + 2));
    if (!decoded.ok()) return std::nullopt;
    return *decoded;
}

// Both kinds of slash cut, so dir/sub\a.txt gives a.txt; a name that ends in a slash gives an
// empty string.
std::string LastPathElement(std::string_view name) {
    const size_t cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Position just after the end of the line starting at pos ("\r\n" or "\n"), or npos.
size_t SkipLineEnd(std::string_view s, size_t pos) {
    if (s.substr(pos, 2) == "\r\n") return pos + 2;
    if (s.substr(pos, 1) == "\n") return pos + 1;
    return std::string_view::npos;
}

// The next delimiter line "--boundary" at the start of a line from pos: (where its line end
// begins in the content, where the delimiter's "--" begins).
std::optional<std::pair<size_t, size_t>> FindDelimiter(std::string_view body, std::string_view delim, size_t pos) {
    while (true) {
        const size_t at = body.find(delim, pos);
        if (at == std::string_view::npos) return std::nullopt;
        // Moves on before the checks, so a rejected match, such as the line --abc for the
        // delimiter --ab, is not found again.
        pos = at + 1;
        // The delimiter is a whole line: "--" closes, else only blanks may follow it.
        size_t end = at + delim.size();
        if (body.substr(end, 2) != "--") {
            while (end < body.size() && (body[end] == ' ' || body[end] == '\t')) ++end;
            if (end < body.size() && SkipLineEnd(body, end) == std::string_view::npos) continue;
        }
        if (at == 0) return std::make_pair(size_t{0}, size_t{0});
        // The line break before the delimiter belongs to the delimiter, not to the content: in
        // abc\r\n--X the match is at 5 and the content ends at 3. A match in the middle of a line
        // falls through and the search goes on.
        if (body[at - 1] == '\n') return std::make_pair(at >= 2 && body[at - 2] == '\r' ? at - 2 : at - 1, at);
    }
}

}  // namespace

// The pointer leads into Files, so it holds only as long as the form lives and that field's list
// is not changed.
const FormFile* MultipartForm::File(std::string_view field) const {
    auto it = Files.find(field);
    return it == Files.end() || it->second.empty() ? nullptr : &it->second.front();
}

Result<MultipartForm> ParseMultipartBody(std::string_view content_type, std::string_view body) {
    const auto ct = ParseHeaderValue(content_type);
    // A malformed parameter leaves ct empty and so gives the same error as a different content
    // type.
    if (!ct || ct->type != "multipart/form-data") return Err(kNotMultipart);
    const auto b = ct->params.find("boundary");
    if (b == ct->params.end() || b->second.empty() || b->second.size() > 70) return Err("no multipart boundary param in Content-Type");
    const std::string delim = "--" + b->second;

    MultipartForm form;
    auto first = FindDelimiter(body, delim, 0);
    if (!first) return Err("multipart: NextPart: EOF");
    // Text before the first delimiter is skipped. At the top of each round pos stands on the
    // leading dashes of a delimiter.
    size_t pos = first->second;
    while (true) {
        pos += delim.size();
        if (body.substr(pos, 2) == "--") return form;  // the closing delimiter
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        pos = SkipLineEnd(body, pos);
        if (pos == std::string_view::npos) return Err("multipart: expecting a new Part");

        // Header lines up to the empty line.
        std::string disposition, part_type;
        while (true) {
            const size_t nl = body.find('\n', pos);
            if (nl == std::string_view::npos) return Err("multipart: unexpected end of part headers");
            std::string_view line = body.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = nl + 1;
            if (line.empty()) break;
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) return Err("multipart: malformed part header");
            const std::string_view name = common::TrimSpaceView(line.substr(0, colon));
            const std::string value = common::TrimSpace(line.substr(colon + 1));
            if (EqualFold(name, "Content-Disposition")) disposition = value;
            else if (EqualFold(name, "Content-Type")) part_type = value;
        }

        const auto next = FindDelimiter(body, delim, pos);
        if (!next) return Err("multipart: NextPart: EOF");
        const std::string_view content = body.substr(pos, next->first - pos);
        // Set before the checks below, so that a part skipped with continue still leaves pos on
        // the next delimiter.
        pos = next->second;

        const auto cd = ParseHeaderValue(disposition);
        // A part without a Content-Disposition line has an empty type here and is dropped without
        // an error.
        if (!cd || cd->type != "form-data") continue;
        const auto name = cd->params.find("name");
        if (name == cd->params.end()) continue;
        std::optional<std::string> filename;
        if (auto ext = cd->params.find("filename*"); ext != cd->params.end()) filename = DecodeExtended(ext->second);
        if (!filename)
            if (auto plain = cd->params.find("filename"); plain != cd->params.end()) filename = plain->second;
        // The presence of the parameter decides, not its text: filename="" still makes a FormFile,
        // with an empty Filename.
        if (filename) {
            form.Files[name->second].push_back(FormFile{LastPathElement(*filename), part_type, std::string(content)});
        } else {
            form.Values[name->second].emplace_back(content);
        }
    }
}

Result<MultipartForm> ParseMultipartForm(const Request& r) {
    return ParseMultipartBody(r.headers.Get("Content-Type"), r.body);
}

}  // namespace pl::core
