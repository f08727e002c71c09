/*
 * Turns a raw Request into what handlers need: one merged parameter map, the client's address, the
 * host asked for and the browser's session. Parameters flow from ParseForm into ParamsWith, which
 * lays the JSON body over them and trims the result; the plain and the streaming entry points
 * differ only in the decoder they pass in. Sessions live in the cache under a key built from the
 * session cookie, and setting a field loads, patches and stores the whole record. In-process calls
 * go the other way, building a POST from JSON and handing it to the module registry.
 */
#include "core/request.h"
#include "core/request_streamed.h"

#include "core/common/streamed.h"

#include <arpa/inet.h>

#include <cctype>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/common/text.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/server_ip.h"
#include "public/checks.h"
#include "public/validate/validate.h"
#include "core/session.h"

namespace pl::core {
namespace {

// Upper bound for a url-encoded body: 10 << 20 is 10,485,760 bytes; a body of exactly that size
// still passes.
constexpr size_t kMaxFormSize = 10 << 20;

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed: tolower is undefined for negative values, which bytes
    // of UTF-8 text can be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The media type of a Content-Type value, lower-cased ("" for none).
std::string MediaType(std::string_view ct) {
    size_t semi = ct.find(';');
    // Without a semicolon, semi is npos and substr takes the whole value. "Application/JSON;
    // charset=utf-8" gives "application/json".
    return Lower(common::TrimSpace(ct.substr(0, semi)));
}

using FormValues = std::map<std::string, std::string, std::less<>>;

// Reads "a=1&b=2" keeping the first value of each name; gives the first error but reads on.
Err ParseQueryInto(std::string_view query, FormValues& out) {
    // A faulty part is left out while the rest is still read: "a=1&a=2&b" gives a="1" and b="",
    // with no error.
    Err first;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A part with a semicolon is dropped whole, not split there, so "a=1;b=2&c=3" leaves only
        // c along with the error.
        if (part.find(';') != std::string_view::npos) {
            if (!first) first = Err("invalid semicolon separator in query");
            continue;
        }
        if (part.empty()) continue;
        size_t eq = part.find('=');
        auto key = QueryUnescape(part.substr(0, eq));
        if (!key.ok()) {
            if (!first) first = key.err();
            continue;
        }
        auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (!value.ok()) {
            if (!first) first = value.err();
            continue;
        }
        // try_emplace does nothing when the name is already there, which is what makes the first
        // value win.
        out.try_emplace(std::move(key).value(), std::move(value).value());
    }
    return first;
}

// Query and url-encoded body values, the body's value winning; nothing when either fails.
Result<FormValues> ParseForm(const Request& r) {
    FormValues body_values;
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        std::string ct = r.headers.Get("Content-Type");
        // A missing type counts as a body that is not a form, so the query is still read instead
        // of failing on the empty media type below.
        if (ct.empty()) ct = "application/octet-stream";
        const std::string mt = MediaType(ct);
        if (mt.empty()) return Err("mime: no media type");
        if (mt == "application/x-www-form-urlencoded") {
            if (r.body.size() > kMaxFormSize) return Err("http: POST too large");
            if (auto e = ParseQueryInto(r.body, body_values)) return e;
        }
    }
    FormValues all;
    if (auto e = ParseQueryInto(r.raw_query, all)) return e;
    // Assignment, unlike try_emplace, replaces the query's value, so the body wins for the same
    // name.
    for (auto& [k, v] : body_values) all[k] = std::move(v);
    return all;
}

bool IsLoopback(std::string_view ip) {
    const std::string s(ip);
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is the one to compare
    // with 127.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

std::string SessionCacheKey(std::string_view id) { return std::string(cache::kSessionPrefix) + std::string(id); }

}  // namespace

// Only values are trimmed; the names of members stay as they are.
Json& FilterParamsSimple(Json& value) {
    if (value.is_string()) {
        // Most texts have nothing to trim: no new string for them.
        auto& text = value.get_ref<std::string&>();
        const std::string_view kept = common::TrimSpaceView(text);
        // kept points into text, so it is copied to a string of its own before text is
        // overwritten.
        if (kept.size() != text.size()) text = std::string(kept);
    } else if (value.is_array()) {
        for (auto& v : value) FilterParamsSimple(v);
    } else if (value.is_object()) {
        for (auto& [k, v] : value.get_ref<Json::object_t&>()) FilterParamsSimple(v);
    }
    return value;
}

namespace {

// The parameters with the JSON body read by `decode`.
Result<Json> ParamsWith(const Request& r, const std::function<Result<Json>(std::string_view)>& decode) {
    Json params = Json::object();
    // A form that cannot be read is no error here: its values are left out and the JSON body can
    // still supply parameters.
    if (auto form = ParseForm(r); form.ok())
        for (auto& [k, v] : form.value()) params[k] = std::move(v);

    // Decided by the content type alone, whatever the method, unlike the form body, which needs
    // POST, PUT or PATCH.
    if (MediaType(r.headers.Get("Content-Type")) == "application/json") {
        auto decoded = decode(r.body);
        if (!decoded.ok()) return decoded.err();
        Json& body = decoded.value();
        // A body of null is no object either: read as an empty one it would pass as "nothing given".
        if (!body.is_object())
            return Err("解析请求参数JSON失败：json: cannot unmarshal " + std::string(JsonKindName(body)) +
                       " into a parameter map");
        // A member replaces the form value of the same name as a whole; nested values are not
        // merged.
        for (auto& [k, v] : body.get_ref<Json::object_t&>()) params[k] = std::move(v);
    }
    // Runs after the merge, so query, form and JSON texts are trimmed alike.
    FilterParamsSimple(params);
    return params;
}

Err BodyError(const Err& e) { return Err("解析请求参数JSON失败：" + e.Error()); }

}  // namespace

Result<Json> GetParamsFromRequest(const Request& r) {
    return ParamsWith(r, [](std::string_view body) -> Result<Json> {
        auto decoded = JsonDecodeFirst(body);
        if (!decoded.ok()) return BodyError(decoded.err());
        return decoded;
    });
}

Result<Json> GetParamsFromRequestStreaming(const Request& r, std::string_view member,
                                           const std::function<Err(Json&)>& item) {
    Err item_err;
    // Keeps the callback's error in item_err besides returning it, so that it can be told apart
    // from a decoding error afterwards.
    const std::function<Err(Json&)> trimmed = [&](Json& v) { return item_err = item(FilterParamsSimple(v)); };
    auto params = ParamsWith(r, [&](std::string_view body) -> Result<Json> {
        auto decoded = JsonDecodeFirstStreaming(body, member, trimmed);
        // Checked before the decoder's own result: an error of item goes back as it is, without
        // the JSON prefix that BodyError adds.
        if (item_err) return item_err;
        if (!decoded.ok()) return BodyError(decoded.err());
        return decoded;
    });
    if (!params.ok()) return params;
    // A list that came another way (a form) is handed out the same way.
    if (auto it = params->find(member); it != params->end() && it->is_array() && !it->empty()) {
        for (auto& v : *it)
            if (auto e = item(v)) return e;
        *it = Json::array();
    }
    return params;
}

Err WithParams(const Request& r, const std::function<Err(const Json&)>& fill) {
    auto params = GetParamsFromRequest(r);
    if (!params.ok()) return params.err();
    return fill(params.value());
}

std::string GetClientIpFromRequest(const Request& r) {
    const std::string peer = common::TrimSpace(r.remote_ip);
    // The forwarding headers are read only when the peer is on the loopback address; a client
    // connecting directly cannot choose its address through them.
    if (IsLoopback(peer)) {
        std::string fwd = common::TrimSpace(r.headers.Get("X-Forwarded-For"));
        if (fwd.empty()) fwd = common::TrimSpace(r.headers.Get("X-Real-Ip"));
        std::string_view rest = fwd;
        // Entries that are no address, such as "unknown", are passed over. X-Real-Ip stands in
        // only for an empty X-Forwarded-For, not for one without a usable entry.
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string item = common::TrimSpace(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (pub::IsIpAddr(item)) return item;
        }
        std::string client = common::TrimSpace(r.headers.Get("Client-Ip"));
        if (pub::IsIpAddr(client)) return client;
    }
    if (pub::IsIpAddr(peer)) return peer;
    return "0.0.0.0";
}

int GetClientPortFromRequest(const Request& r) {
    return r.remote_port >= 1 && r.remote_port <= 65535 ? r.remote_port : 0;
}

std::string GetHostFromRequest(const Request& r) {
    std::string host = common::TrimSpace(r.headers.Get("Host"));
    if (host.empty() || !validate::IsHost(host)) {
        host = common::TrimSpace(r.url_host);
        // Last resort is the server's own address and port; the port is cut off again below.
        if (host.empty() || !validate::IsHost(host)) host = GetServerIp().first + ":" + GetServerPort();
    }
    if (host.find(':') == std::string::npos) return host;
    // "panel.local:8888" gives "panel.local"; a value with a colon that cannot be split gives the
    // loopback address.
    auto h = SplitHostPort(host);
    return h ? h->first : std::string("127.0.0.1");
}

std::string GetSessionKey(const Request& r) {
    const std::string sid = authorization::SID();
    if (sid.empty()) return {};
    return r.Cookie(sid).value_or(std::string());
}

Err SetSessionWithKey(std::string_view id_in, std::string_view field, const Json& value) {
    const std::string id = common::TrimSpace(id_in);
    if (id.empty()) return Err("session not setting");
    const std::string key = SessionCacheKey(id);
    // Starts from the default Session when the cache has no entry or a null one, so setting a
    // field can also create the session.
    Session s;
    if (auto cur = cache::Get(key); cur && !cur->is_null())
        if (auto e = MapToStruct(*cur, s)) return e;
    // The patch names just the one field and is read over the record loaded above.
    Json patch = Json::object();
    patch[std::string(field)] = value;
    if (auto e = MapToStruct(patch, s)) return e;
    // Each successful call stores with the full kSessionLifetime again.
    return cache::Set(key, ToJson(s), kSessionLifetime);
}

Err NewVisitorSession(std::string_view id_in) {
    const std::string id = common::TrimSpace(id_in);
    if (id.empty()) return Err("session not setting");
    // The visitors' ids, oldest first, in a ring.
    struct Visitors {
        std::mutex mu;
        std::vector<std::string> ids = std::vector<std::string>(kVisitorSessions);
        size_t next = 0;
    };
    static auto* visitors = new Visitors;  // never destroyed: requests may run at exit
    std::string dropped;
    {
        std::lock_guard lk(visitors->mu);
        // Takes the slot of the oldest id. The slots start out empty, so the first
        // kVisitorSessions calls drop nothing and the next one drops the id from slot 0.
        dropped = std::exchange(visitors->ids[visitors->next], id);
        visitors->next = (visitors->next + 1) % kVisitorSessions;
    }
    // Looked at and removed in one step of the cache: a login in between would lose the fresh
    // session. A visitor's session was never saved: there is no file to fail on.
    if (!dropped.empty())
        (void)cache::RemoveIf(SessionCacheKey(dropped),
                              [](const Json& v) { return v.is_object() && v.value("IsLogin", false) == false; });
    // Stored after the removal: should the dropped id equal this one, the new session is still
    // there at the end.
    return cache::SetUnsaved(SessionCacheKey(id), ToJson(Session{}), kSessionLifetime);
}

Err SetSessionWithKey(std::string_view id, std::string_view field, bool value) {
    return SetSessionWithKey(id, field, Json(value));
}

Err SetSession(const Request& r, std::string_view field, const Json& value) {
    const std::string id = GetSessionKey(r);
    if (id.empty()) return Err("session not setting");
    return SetSessionWithKey(id, field, value);
}

Err SetSession(const Request& r, std::string_view field, bool value) { return SetSession(r, field, Json(value)); }

Result<Session> GetSession(const Request& r) {
    const std::string id = GetSessionKey(r);
    if (id.empty()) return Err("session not setting");
    auto v = cache::Get(SessionCacheKey(id));
    // No cache entry reads as expired, while an entry holding null reads as invalid.
    if (!v) return Err("session is expired");
    if (v->is_null()) return Err("invalid session");
    Session s;
    if (auto e = MapToStruct(*v, s)) return e;
    return s;
}

Result<Request> NewRequestWithJson(const Json& data) {
    // No data (an event pushed without any) is a call without parameters: an empty object, as
    // a body of null is refused.
    auto body = JsonEncode(data.is_null() ? Json::object() : data);
    if (!body.ok()) return body.err();
    Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "application/json;charset=utf-8");
    r.body = std::move(body).value();
    return r;
}

Result<ResponsePtr> CallModuleActionSimulate(std::string_view module, std::string_view action, const Json& data) {
    auto req = NewRequestWithJson(data);
    if (!req.ok()) return req.err();
    // The action receives a Request* into this frame, so the pointer is good only until the call
    // ends.
    auto out = ModuleRegistry().Call(module, action, std::any(&req.value()));
    if (!out.ok()) return out.err();
    // any_cast matches the exact type: the reply must be stored as a ResponsePtr, and a null one
    // counts as no reply.
    if (auto* p = std::any_cast<ResponsePtr>(&out.value()); p && *p) return *p;
    return Err("API模块没有正确响应");
}

Result<JsonResponsePtr> CallModuleActionSimulateAssertJson(std::string_view module, std::string_view action,
                                                           const Json& data) {
    auto reply = CallModuleActionSimulate(module, action, data);
    if (!reply.ok()) return reply.err();
    // A reply of another kind, such as a download, fails the cast and gives the error.
    auto json = std::dynamic_pointer_cast<JsonResponse>(reply.value());
    if (!json) return Err("API模块没有正确响应JSON");
    return json;
}

}  // namespace pl::core
