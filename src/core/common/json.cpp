/*
 * Turns Json values into text and text back into Json values. Encoding goes through one Writer,
 * which appends to a caller's string and recurses once per nesting level. Decoding goes through
 * DecodeWith: it screens the text, repairs invalid UTF-8, then lets nlohmann's SAX parser drive a
 * builder. That builder either keeps the whole value or hands list items to a callback as they
 * complete. Both directions bound the nesting, and DecodeRune is the shared judge of what counts
 * as valid UTF-8.
 */
#include "core/common/json.h"
#include "core/common/json_text.h"
#include "core/common/streamed.h"

#include <optional>

#include <charconv>
#include <cmath>
#include <cstring>

namespace pl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length, or
// (-1, 1) for an invalid byte (overlong forms, surrogates and values above U+10FFFF too).
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
    // The caller guarantees i < s.size(); only the bytes after the first are bounds-checked, by
    // cont below.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    // Gives the low six bits of the k-th following byte, or -1 when the text ends first or the
    // byte is not of the form 10xxxxxx. A sequence cut off at the end of the text thus counts as
    // invalid.
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which is
    // overlong. That makes a range check on the two-byte result unnecessary.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 < 0) return {-1, 1};
        return {((b0 & 0x1F) << 6) | c1, 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 < 0 || c2 < 0) return {-1, 1};
        // Example: E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC, the euro sign.
        int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
        // The lead byte alone does not rule these out: E0 80 80 would decode to 0 (overlong) and
        // ED A0 80 to the surrogate D800.
        if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
        return {r, 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
        int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
        // F0 can still start an overlong form, and F4 can still pass the top of Unicode: F4 90 80
        // 80 would be 0x110000.
        if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
        return {r, 4};
    }
    return {-1, 1};
}

// Twice the reader's limit, so 1024: decoded values can be wrapped in further levels and still be
// written. The bound keeps the recursion in Write finite in stack use.
constexpr int kMaxWriteDepth = 2 * kJsonMaxDepth;

// Appends the JSON form of values to a string it does not own. Text goes out as the walk proceeds,
// so after a failed Write the string keeps what was appended before the failure, and callers
// decide whether to discard it.
class Writer {
public:
    Writer(std::string& out, const JsonWriteOptions& opt, bool nonfinite_as_null = false)
        : out_(out), opt_(opt), nonfinite_as_null_(nonfinite_as_null) {}

    // Empty when the value was written, else why not.
    const char* error = nullptr;

    // Depth is the number of containers around v, 0 for the outermost value. It sets the
    // indentation and is checked before anything is appended for v. A false return from an inner
    // value is passed straight up, leaving the brackets unclosed and the reason in error.
    bool Write(const Json& v, int depth) {
        if (depth > kMaxWriteDepth) {
            error = "json: nesting deeper than the writer's bound";
            return false;
        }
        switch (v.type()) {
            case nlohmann::detail::value_t::null:
            case nlohmann::detail::value_t::discarded:
                out_ += "null";
                return true;
            case nlohmann::detail::value_t::boolean:
                out_ += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
                return true;
            case nlohmann::detail::value_t::number_integer:
                AppendInt(v.get_ref<const Json::number_integer_t&>());
                return true;
            case nlohmann::detail::value_t::number_unsigned:
                AppendInt(v.get_ref<const Json::number_unsigned_t&>());
                return true;
            case nlohmann::detail::value_t::number_float:
                return AppendFloat(v.get_ref<const Json::number_float_t&>());
            case nlohmann::detail::value_t::string:
                AppendString(v.get_ref<const Json::string_t&>());
                return true;
            case nlohmann::detail::value_t::binary:
                AppendBase64(v.get_binary());
                return true;
            case nlohmann::detail::value_t::array: {
                const auto& a = v.get_ref<const Json::array_t&>();
                // Empty containers return early so that indented output has "[]" rather than
                // brackets on two lines.
                if (a.empty()) {
                    out_ += "[]";
                    return true;
                }
                out_ += '[';
                bool first = true;
                for (const auto& e : a) {
                    if (!first) out_ += ',';
                    first = false;
                    NewLine(depth + 1);
                    if (!Write(e, depth + 1)) return false;
                }
                NewLine(depth);
                out_ += ']';
                return true;
            }
            case nlohmann::detail::value_t::object: {
                const auto& o = v.get_ref<const Json::object_t&>();
                if (o.empty()) {
                    out_ += "{}";
                    return true;
                }
                out_ += '{';
                bool first = true;
                for (const auto& [k, e] : o) {
                    if (!first) out_ += ',';
                    first = false;
                    NewLine(depth + 1);
                    AppendString(k);
                    out_ += ':';
                    if (opt_.indent >= 0) out_ += ' ';
                    if (!Write(e, depth + 1)) return false;
                }
                NewLine(depth);
                out_ += '}';
                return true;
            }
        }
        out_ += "null";
        return true;
    }

    void AppendString(std::string_view s) {
        out_ += '"';
        size_t start = 0;
        for (size_t i = 0; i < s.size();) {
            const auto b = static_cast<unsigned char>(s[i]);
            if (b < 0x80) {
                // Control characters, the quote and the backslash must be escaped in JSON; the
                // three HTML characters are escaped by option. Byte 0x7F needs no escape and stays
                // in the run.
                if (b >= 0x20 && b != '"' && b != '\\' && !(opt_.escape_html && (b == '<' || b == '>' || b == '&'))) {
                    ++i;
                    continue;
                }
                out_.append(s.substr(start, i - start));
                switch (b) {
                    case '"': out_ += "\\\""; break;
                    case '\\': out_ += "\\\\"; break;
                    case '\b': out_ += "\\b"; break;
                    case '\f': out_ += "\\f"; break;
                    case '\n': out_ += "\\n"; break;
                    case '\r': out_ += "\\r"; break;
                    case '\t': out_ += "\\t"; break;
                    default:
                        out_ += "\\u00";
                        out_ += kHex[b >> 4];
                        out_ += kHex[b & 0xF];
                }
                start = ++i;
                continue;
            }
            auto [r, n] = DecodeRune(s, i);
            if (r < 0) {
                out_.append(s.substr(start, i - start));
                out_ += "\\ufffd";
                start = ++i;
                continue;
            }
            // These two line separators are escaped whatever escape_html says. Other valid
            // multi-byte characters stay in the run and are copied as raw UTF-8.
            if (r == 0x2028 || r == 0x2029) {
                out_.append(s.substr(start, i - start));
                out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
                i += n;
                start = i;
                continue;
            }
            i += n;
        }
        out_.append(s.substr(start));
        out_ += '"';
    }

private:
    // Does nothing in compact mode. Otherwise items are indented at depth + 1 and the closing
    // bracket at the container's own depth; an indent of 0 still breaks lines.
    void NewLine(int depth) {
        if (opt_.indent < 0) return;
        out_ += '\n';
        out_.append(static_cast<size_t>(depth) * static_cast<size_t>(opt_.indent), ' ');
    }

    template <class I>
    void AppendInt(I v) {
        // A 64-bit integer needs at most 20 characters, sign included, so the conversion cannot
        // run out of room.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    bool AppendFloat(double f) {
        // JSON has no form for these numbers. They either become null or fail the whole write,
        // depending on how the writer was built.
        if (std::isnan(f) || std::isinf(f)) {
            if (nonfinite_as_null_) {
                out_ += "null";
                return true;
            }
            error = "json: unsupported value: NaN or infinite number";
            return false;
        }
        // Negative zero as "0": "-0" would read back as the integer 0 and write differently.
        if (f == 0) {
            out_ += '0';
            return true;
        }
        char buf[64];
        const double a = std::fabs(f);
        std::to_chars_result r;
        // Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside
        // that range. to_chars without a precision gives the shortest digits that read back to the
        // same double, so 12.0 becomes 12. The range also keeps the fixed form well within buf.
        const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
        if (exp) {
            r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        } else {
            r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        }
        size_t n = static_cast<size_t>(r.ptr - buf);
        // e-07 becomes e-7, as other encoders of this format write it.
        if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
            // For 1e-07, n is 5: the 7 moves over the 0 and n drops to 4, giving 1e-7. Two-digit
            // exponents such as e-10 fail the test for '0', and positive exponents start at 21, so
            // they have no leading zero.
            buf[n - 2] = buf[n - 1];
            --n;
        }
        out_.append(buf, n);
        return true;
    }

    // Writes the bytes as a quoted Base64 text, three bytes to four characters. The result reads
    // back as an ordinary string, since JSON text carries no mark for binary.
    void AppendBase64(const Json::binary_t& bin) {
        static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        out_ += '"';
        size_t i = 0;
        const size_t n = bin.size();
        for (; i + 3 <= n; i += 3) {
            uint32_t v = (uint32_t(bin[i]) << 16) | (uint32_t(bin[i + 1]) << 8) | uint32_t(bin[i + 2]);
            out_ += kB64[(v >> 18) & 63];
            out_ += kB64[(v >> 12) & 63];
            out_ += kB64[(v >> 6) & 63];
            out_ += kB64[v & 63];
        }
        // A remainder is padded to four characters. The single byte 0x4D gives indexes 19 and 16,
        // so "TQ==".
        if (n - i == 1) {
            uint32_t v = uint32_t(bin[i]) << 16;
            out_ += kB64[(v >> 18) & 63];
            out_ += kB64[(v >> 12) & 63];
            out_ += "==";
        } else if (n - i == 2) {
            uint32_t v = (uint32_t(bin[i]) << 16) | (uint32_t(bin[i + 1]) << 8);
            out_ += kB64[(v >> 18) & 63];
            out_ += kB64[(v >> 12) & 63];
            out_ += kB64[(v >> 6) & 63];
            out_ += '=';
        }
        out_ += '"';
    }

    std::string& out_;
    const JsonWriteOptions& opt_;
    const bool nonfinite_as_null_;
};

std::string ParseErrorText(const std::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
        auto p = msg.find("] ");
        if (p != std::string::npos) msg = msg.substr(p + 2);
    }
    return msg;
}

// True for empty text as well. The four characters are the white space JSON itself allows.
bool OnlySpace(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// The DOM builder with a bound on nesting: nlohmann's parser keeps its own stack, but every
// later walk over the value (copies, conversions, the writer) recurses once per level.
class BoundedDom {
public:
    explicit BoundedDom(Json& result) : dom_(result, true) {}
    bool too_deep = false;
    // Has no callback that could stop the parse; it exists so that DecodeWith can treat both
    // builders alike.
    Err Stopped() const { return {}; }

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    // Enter runs first, so a container beyond the limit is not added to the value. Returning false
    // from an event makes the parser stop.
    bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
        return dom_.parse_error(pos, token, ex);
    }

private:
    // Counts the container being opened. Level 512 is accepted and level 513 sets too_deep, which
    // lets DecodeWith tell this stop from an unfinished value.
    bool Enter() {
        if (++depth_ <= kJsonMaxDepth) return true;
        too_deep = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;
};

// The bounded DOM builder, except that the items of one list member of the top-level object
// (of every one when no member is named) are built one at a time and handed out instead of kept.
class StreamingDom {
public:
    using ItemFn = std::function<Err(const std::string& member, Json&)>;
    StreamingDom(Json& result, std::optional<std::string_view> member, const ItemFn& item)
        : dom_(result, true), member_(member), item_fn_(item) {}
    bool too_deep = false;
    Err item_err;
    Err Stopped() const { return item_err; }

    // Scalars go through Scalar, which hands them out if they are list items themselves and
    // otherwise forwards the event to the current builder.
    bool null() { return Scalar(Json(nullptr), [&](auto& d) { return d.null(); }); }
    bool boolean(bool v) { return Scalar(Json(v), [&](auto& d) { return d.boolean(v); }); }
    bool number_integer(Json::number_integer_t v) { return Scalar(Json(v), [&](auto& d) { return d.number_integer(v); }); }
    bool number_unsigned(Json::number_unsigned_t v) {
        return Scalar(Json(v), [&](auto& d) { return d.number_unsigned(v); });
    }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        return Scalar(Json(v), [&](auto& d) { return d.number_float(v, s); });
    }
    // Kept apart from Scalar so that a text is moved into a Json only when it is an item;
    // otherwise the builder must still receive it intact.
    bool string(Json::string_t& v) {
        if (!item_dom_ && streaming_ && depth_ == 2) {
            Json j(std::move(v));
            return Hand(j);
        }
        return Dom().string(v);
    }
    bool binary(Json::binary_t& v) { return Dom().binary(v); }
    bool key(Json::string_t& v) {
        // Only names of the top-level object are remembered. Keys inside an item must not replace
        // the member name that Hand passes on.
        if (!item_dom_ && depth_ == 1) last_key_ = v;
        return Dom().key(v);
    }
    bool start_object(std::size_t n) {
        if (!Enter()) return false;
        if (depth_ == 1) top_object_ = true;
        BeginItemAt3();
        return Dom().start_object(n);
    }
    bool start_array(std::size_t n) {
        if (!Enter()) return false;
        BeginItemAt3();
        // Depth 2 under a top-level object means this array is the direct value of a member. A
        // top-level array therefore streams nothing, and a named member that is not an array is
        // simply kept. The array's own start event still goes to dom_, so the result holds the
        // member as an empty list.
        if (!item_dom_ && depth_ == 2 && top_object_ && (!member_ || last_key_ == *member_)) streaming_ = true;
        return Dom().start_array(n);
    }
    bool end_object() { return End([](auto& d) { return d.end_object(); }); }
    bool end_array() { return End([](auto& d) { return d.end_array(); }); }
    template <class Exception>
    bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
        return dom_.parse_error(pos, token, ex);
    }

private:
    using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;
    // Events belong to the item under construction while there is one, and to the kept value
    // otherwise.
    DomParser& Dom() { return item_dom_ ? *item_dom_ : dom_; }
    bool Enter() {
        if (++depth_ <= kJsonMaxDepth) return true;
        too_deep = true;
        return false;
    }
    // Starts a separate builder when a list or object opens directly inside the streamed array,
    // which is depth 3. Deeper containers find item_dom_ set and stay part of the same item.
    void BeginItemAt3() {
        if (item_dom_ || !streaming_ || depth_ != 3) return;
        item_ = Json();
        item_dom_.emplace(item_, true);
    }
    template <class F>
    bool Scalar(Json value, F to_dom) {
        if (!item_dom_ && streaming_ && depth_ == 2) return Hand(value);
        return to_dom(Dom());
    }
    // Closes a container and acts on the depth left. For {"a":[1,{"b":2}]}, 1 is handed out by
    // Scalar at depth 2; the inner object opens at depth 3, and its end brings the depth back to
    // 2, so it is handed out here. The array's end leaves depth 1 and ends streaming, with
    // {"a":[]} kept.
    template <class F>
    bool End(F to_dom) {
        const bool ok = to_dom(Dom());
        --depth_;
        if (item_dom_ && depth_ == 2) {
            // The item builder writes into item_, so it is destroyed before item_ is moved away
            // and reset for the next item.
            item_dom_.reset();
            Json j = std::move(item_);
            item_ = Json();
            return ok && Hand(j);
        }
        if (streaming_ && depth_ == 1) streaming_ = false;
        return ok;
    }
    // Passes the item as a mutable reference, so the callback may move from it; it is dropped
    // afterwards. An error is saved in item_err and stops the parse.
    bool Hand(Json& j) {
        if (auto e = item_fn_(last_key_, j)) {
            item_err = e;
            return false;
        }
        return true;
    }

    DomParser dom_;
    std::optional<std::string_view> member_;
    const ItemFn& item_fn_;
    std::optional<DomParser> item_dom_;
    Json item_;
    std::string last_key_;
    bool top_object_ = false, streaming_ = false;
    int depth_ = 0;
};

// Runs the reader over the text with the builder make(result) gives. A NUL byte is no end of
// the input (the underlying reader would take it as one): JSON has no place for it, so a whole
// text holding one is refused, as the entry scanner refuses it. A first-value read stops at the
// value's end, so a NUL after it is ignored like any other trailing byte; one inside it still
// cuts the value short.
template <class Make>
Result<Json> DecodeWith(std::string_view text, bool strict, Make make) {
    // Checked ahead of the parser to give blank input its own message: a stream reader gets "EOF",
    // a whole-text reader an unexpected end.
    if (OnlySpace(text)) return Err(strict ? "unexpected end of JSON input" : "EOF");
    if (strict)
        if (size_t nul = text.find('\0'); nul != std::string_view::npos)
            return Err("json: invalid character NUL at offset " + std::to_string(nul));
    // Declared outside the branch because text may point into it until parsing ends. Offsets in
    // later parse errors count bytes of this repaired copy, where one bad byte has become three.
    std::string fixed;
    if (!IsValidUtf8(text)) {
        fixed = ValidUtf8(text);
        text = fixed;
    }
    try {
        Json result;
        auto sax = make(result);
        // Syntax errors arrive as exceptions, because the builders are created with exceptions
        // allowed. A false result instead means that an event asked to stop, so the specific
        // causes are tested before the general message.
        const bool done = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, strict);
        if (auto e = sax.Stopped()) return e;
        if (sax.too_deep) return Err("json: nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
        if (!done) return Err("json: unfinished value");
        return result;
    } catch (const std::exception& e) {
        return Err(ParseErrorText(e));
    }
}

Result<Json> Decode(std::string_view text, bool strict) {
    return DecodeWith(text, strict, [](Json& result) { return BoundedDom(result); });
}

}  // namespace

// Builds into a local string, so a failed encoding returns only the error and no partial text.
Result<std::string> JsonEncode(const Json& value, const JsonWriteOptions& options) {
    std::string out;
    Writer w(out, options);
    if (!w.Write(value, 0)) return Err(w.error);
    if (options.trailing_newline) out += '\n';
    return out;
}

// Appends in place, without a temporary string. On failure, out keeps whatever was appended before
// the error, so a caller that goes on using it must cut it back itself.
Err JsonAppend(std::string& out, const Json& value, const JsonWriteOptions& options) {
    // Indentation is forced off, because the writer counts depth from this value and not from its
    // place in out. A requested trailing newline is not added either.
    JsonWriteOptions compact = options;
    compact.indent = -1;
    Writer w(out, compact);
    if (!w.Write(value, 0)) return Err(w.error);
    return {};
}

// Adds the surrounding quotes too, so the result is a complete JSON text value or object key.
void JsonAppendText(std::string& out, std::string_view text, bool escape_html) {
    JsonWriteOptions opt;
    opt.escape_html = escape_html;
    Writer(out, opt).AppendString(text);
}

void JsonAppendInt(std::string& out, int64_t value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void JsonAppendUint(std::string& out, uint64_t value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

Err JsonAppendFloat(std::string& out, double value) {
    Writer w(out, JsonWriteOptions{});
    if (!w.Write(Json(value), 0)) return Err(w.error);
    return {};
}

std::string JsonDump(const Json& value, bool escape_html) {
    JsonWriteOptions opt;
    opt.escape_html = escape_html;
    std::string out;
    // Non-finite numbers become null rather than losing the whole value.
    Writer w(out, opt, true);
    // With non-finite numbers allowed, nesting beyond the writer's bound is what can still fail;
    // the whole result is then "null" instead of a cut-off text.
    return w.Write(value, 0) ? out : std::string("null");
}

Result<std::string> JsonEncodeIndent(const Json& value, int indent) {
    JsonWriteOptions opt;
    opt.indent = indent;
    return JsonEncode(value, opt);
}

// Returns the first value of the text with the named list left empty, its items having gone to the
// callback in text order. Items are handed out during parsing, so some may already have been
// processed when an error is returned. If the member occurs twice, both lists are streamed.
Result<Json> JsonDecodeFirstStreaming(std::string_view text, std::string_view member,
                                      const std::function<Err(Json&)>& item) {
    // The builder keeps a reference to this function, so it is a named local that outlives the
    // parse.
    const StreamingDom::ItemFn each = [&](const std::string&, Json& j) { return item(j); };
    return DecodeWith(text, false, [&](Json& result) { return StreamingDom(result, member, each); });
}

// Streams the items of every list directly under the top-level object, with the member name
// telling the lists apart. The text must hold exactly one value, but a fault after the lists is
// found only once their items have been handed out.
Result<Json> JsonDecodeMemberItems(std::string_view text,
                                   const std::function<Err(const std::string& member, Json&)>& item) {
    return DecodeWith(text, true, [&](Json& result) { return StreamingDom(result, std::nullopt, item); });
}

Result<Json> JsonDecode(std::string_view text) { return Decode(text, true); }
Result<Json> JsonDecodeFirst(std::string_view text) { return Decode(text, false); }

Json JsonRecord() {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().SetRecord(true);
    return j;
}

// Does nothing for values that are not objects, so callers need not test the kind first.
void JsonSetRecord(Json& object, bool record) {
    if (object.is_object()) object.get_ref<Json::object_t&>().SetRecord(record);
}

bool JsonIsRecord(const Json& object) {
    return object.is_object() && object.get_ref<const Json::object_t&>().IsRecord();
}

void JsonToMapOrder(Json& j) {
    if (j.is_object()) {
        // The order is settled before the members are walked, so the loop does not run over an
        // object that is being sorted. The recursion goes one call deeper per nesting level.
        JsonSetRecord(j, false);
        for (auto& [k, v] : j.get_ref<Json::object_t&>()) JsonToMapOrder(v);
    } else if (j.is_array()) {
        for (auto& v : j) JsonToMapOrder(v);
    }
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        auto [r, n] = DecodeRune(text, i);
        if (r < 0) return false;
        i += n;
    }
    return true;
}

// Copies valid sequences as they are and replaces invalid bytes one by one: a cut-off E2 82
// becomes two U+FFFD, not one. The output can grow to three times the input, so the reserved size
// is only a starting point.
std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto [r, n] = DecodeRune(text, i);
        if (r < 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The three number types share one name, as JSON makes no such distinction. A discarded value
// gives "invalid". The returned texts are literals and need no freeing.
const char* JsonKindName(const Json& v) {
    switch (v.type()) {
        case nlohmann::detail::value_t::null: return "null";
        case nlohmann::detail::value_t::boolean: return "bool";
        case nlohmann::detail::value_t::number_integer:
        case nlohmann::detail::value_t::number_unsigned:
        case nlohmann::detail::value_t::number_float: return "number";
        case nlohmann::detail::value_t::string: return "string";
        case nlohmann::detail::value_t::binary: return "binary";
        case nlohmann::detail::value_t::array: return "array";
        case nlohmann::detail::value_t::object: return "object";
        default: return "invalid";
    }
}

}  // namespace pl
