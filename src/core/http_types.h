#pragma once
// The console's own view of one HTTPS exchange: the request a handler reads and the writer it
// answers through. Handlers and guards see only these types; the network library stays inside
// the server's translation units.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace pl::jwt {
struct RequestAuth;
}

namespace pl::core {

// Header fields in the order received or set; names compare without regard to case.
class Headers {
public:
    using Entry = std::pair<std::string, std::string>;

    // First value of the field, "" when absent.
    std::string Get(std::string_view name) const;
    const std::string* Find(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of the field.
    void Set(std::string_view name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);
    void Clear() { entries_.clear(); }

    const std::vector<Entry>& Entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

struct Request {
    std::string method;     // "GET", "POST", ...
    std::string target;     // request target as received ("/api/x/y?a=1")
    std::string path;       // percent-decoded path of the target
    std::string raw_query;  // part after "?", not decoded
    std::string url_host;   // host[:port] of an absolute-form target; usually empty
    Headers headers;
    std::string body;       // whole body (the server caps its size)
    std::string remote_ip;  // connection peer ("" for requests made in-process)
    int remote_port = 0;    // 0 when unknown
    // The request's token as first checked (jwt::RequestToken): the guards, the menu right and
    // the handler share one parse.
    mutable std::shared_ptr<const jwt::RequestAuth> auth;

    // Value of the first cookie of that name in the Cookie headers.
    std::optional<std::string> Cookie(std::string_view name) const;
    // Sets target, path, raw_query and url_host; an error for a malformed target
    // (bad percent escape, neither origin nor absolute form).
    Err SetTarget(std::string_view target);
};

// Where a reply goes. Header changes count until the status is written; Write without a
// status writes 200 first.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& Header() = 0;
    virtual void WriteHeader(int status) = 0;
    virtual Err Write(std::string_view bytes) = 0;
    // Bytes that stay valid for the life of the process (files compiled into the program): a
    // writer may send them without copying. By default they are written like any other.
    virtual Err WriteStatic(std::string_view bytes) { return Write(bytes); }
};

// ASCII comparison without regard to letter case (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// "host:port", "[v6]:port" or ":port" split into host and port (either may be empty); nullopt
// when the text has no port separator, too many colons or misplaced brackets.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Percent-decoding of a path (no "+" rule) or a query part ("+" is a blank).
Result<std::string> PathUnescape(std::string_view text);
Result<std::string> QueryUnescape(std::string_view text);
// Escaping of a query component: blank -> "+", reserved and non-ASCII bytes -> %XX.
std::string QueryEscape(std::string_view text);

}  // namespace pl::core
