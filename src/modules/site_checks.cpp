/*
 * Checks the domain entries, ports and settings of a site, and lowers the case of text lists.
 * Domain entries are split into hosts and ports, and the code of the first failure is then turned
 * into a message. The checks of a whole site come in two independent parts: one looks for
 * characters and ports that nginx text cannot take, the other for the form and permitted choices
 * of each setting. Neither calls the other, so a caller that wants both must run both. A check
 * stops at its first failure, and an empty Err means it passed.
 */
#include "modules/site_checks.h"

#include <algorithm>
#include <locale>

#include "core/common/text.h"
#include "core/logging/logging.h"
#include "modules/site_record.h"
#include "public/checks.h"
#include "public/resolver.h"
#include "types/site.h"

namespace pl::modules {
namespace {

// Keeps the order of first appearance, so CheckDomainPort reports the earliest bad value and looks
// up a repeated host once.
void AddOnce(std::vector<std::string>& list, std::string v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

// The ok code has no text and falls to the default, which is why ReturnDomainPortCheck returns
// before calling this for it.
std::string Formatted(int code, const std::string& text) {
    switch (code) {
        case kBadPort: return "域名端口【" + text + "】不正确,端口范围为1-65535";
        case kBadAddress: return "域名地址【" + text + "】不正确,正确填写示例：</br>192.168.10.11";
        case kNotResolved: return "域名【" + text + "】未解析，请先解析域名！";
        default: return {};
    }
}

// One code point of UTF-8 text at i (advancing i); invalid bytes come back as themselves.
char32_t NextCodePoint(std::string_view s, size_t& i) {
    // The leading bits give the length: 0xC3 shifted right by 5 is 6 (binary 110), so two bytes. A
    // continuation byte at the start matches no pattern and gives 0.
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Also catches a sequence cut off by the end of the text, before the loop below could read
    // past it. Only one byte is skipped, so decoding resumes at the very next one.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFFFFFF;  // not a code point: copied as it was
    }
    // The mask drops the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3 89
    // that leaves 3, and the loop makes (3 << 6) | 9 = 0xC9. Four bytes reach at most 0x1FFFFF, so
    // no decoded value can equal the 0xFFFFFFFF mark.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Loaded once, at the first call. The locale is static as well because the facet pointer is valid
// only while a locale holding it lives. Constructing a locale the system does not have throws,
// which becomes a null facet.
const std::ctype<wchar_t>* UnicodeCase() {
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (...) {
            return nullptr;  // ASCII only
        }
    }();
    return facet;
}

std::string LowerUnicode(std::string_view s) {
    const auto* facet = UnicodeCase();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t start = i;
        char32_t cp = NextCodePoint(s, i);
        if (cp == 0xFFFFFFFF) {
            // The original byte is copied from start, as i has already moved on.
            out += s[start];
            continue;
        }
        // ASCII letters are shifted by 32 without the facet, so they are lowered even where the
        // locale could not be loaded.
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        else if (cp >= 0x80 && facet) cp = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp)));
        common::AppendUtf8(out, cp);
    }
    return out;
}

// Empty text is not a number here, and the length is not limited: only the form is judged, not the
// size of the value.
bool AllDigits(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits followed by one of the units, or nothing.
bool NumberWithUnit(std::string_view v, std::initializer_list<std::string_view> units) {
    // The order of the units does not matter: for "500ms" the unit "s" leaves "500m", which is not
    // all digits, while "ms" leaves "500". A bare "60" passes too; "s" alone, "1.5s" and "1m30s"
    // do not.
    for (auto u : units)
        if (v.size() > u.size() && v.substr(v.size() - u.size()) == u && AllDigits(v.substr(0, v.size() - u.size())))
            return true;
    return AllDigits(v);
}

// One surrounding pair of double quotes is taken off first, so a quoted list passes, while a pair
// with nothing inside is refused as empty. Blanks are not in the accepted set.
bool CipherText(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("+:!@._=-").find(c) != std::string_view::npos;
    });
}

}  // namespace

// A failed lookup and an answer without addresses both count as not resolved; only the failed one
// is logged.
bool CheckDomainParseByDomain(const std::string& host) {
    auto r = pub::LookupHost(host);
    if (!r.ok()) {
        logging::Debug("无法获取解析记录:", r.err());
        return false;
    }
    return !r->empty();
}

// Gives the offending text with its code, or empty text with kDomainPortOk. All entries are split
// before any host is checked, and ports come last, so a stray colon in a later entry is reported
// ahead of a bad host in an earlier one.
std::pair<std::string, int> CheckDomainPort(const std::vector<std::string>& entries, bool ports_allowed,
                                            bool resolve) {
    std::vector<std::string> hosts, ports;
    for (const auto& entry : entries) {
        // Trimming and ReplaceHttp come before the search for ":", since any colon still in the
        // text is taken as the start of a port.
        std::string t = pub::ReplaceHttp(common::TrimSpace(entry));
        const size_t colon = t.find(':');
        if (!ports_allowed) {
            if (colon != std::string::npos) return {entry, kBadAddress};
            AddOnce(hosts, std::move(t));
            continue;
        }
        if (colon == std::string::npos) {
            AddOnce(hosts, std::move(t));
            continue;
        }
        // host:port, both parts checked; a second ":" (an IPv6 address) is no form nginx takes here.
        if (t.find(':', colon + 1) != std::string::npos) return {entry, kBadAddress};
        // "a.com:8080" adds the host a.com and the port 8080. Collected apart, a host named with
        // several ports is checked once.
        AddOnce(hosts, t.substr(0, colon));
        AddOnce(ports, t.substr(colon + 1));
    }
    for (const auto& h : hosts) {
        if (!pub::IsHostName(h)) return {h, kBadAddress};
        std::string_view g = h;
        // A wildcard cannot be looked up itself, so *.example.com is resolved as example.com; the
        // error still names the entry with its wildcard.
        if (g.substr(0, 2) == "*.") g.remove_prefix(2);
        // The lookup is the costly part and stands last, so it runs only when asked for and when
        // IsStringValid has not already accepted the name.
        if (resolve && !pub::IsStringValid(g) && !CheckDomainParseByDomain(std::string(g))) return {h, kNotResolved};
    }
    for (const auto& p : ports)
        if (!IsSitePort(p)) return {p, kBadPort};
    return {"", kDomainPortOk};
}

Err ReturnDomainPortCheck(const std::vector<std::string>& entries, bool ports_allowed, bool resolve) {
    auto [text, code] = CheckDomainPort(entries, ports_allowed, resolve);
    if (code == kDomainPortOk) return {};
    return Err(Formatted(code, text));
}

// Gives a new list of the same length and order; names that become equal by lowering are not
// merged.
std::vector<std::string> StringToLower(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& v : list) {
        out.push_back(LowerUnicode(v));
        logging::Debug("字符串转小写后v:", out.back());
    }
    return out;
}

// The gate for free text bound for nginx directives, where a line break, semicolon or brace would
// end the value and start something else. The label tells the user which field to correct.
Err CheckNginxValue(std::string_view label, std::string_view value) {
    if (pub::IsNginxValue(value)) return {};
    return Err("【" + std::string(label) + "】不能包含换行、分号、花括号、引号或#：" + std::string(value));
}

Err CheckLocationText(const types::LocationJson& l) {
    if (l.MatchArguments.empty()) return Err("location的匹配内容不能为空");
    // Pairs each field with the name shown in the message; pointers avoid copying the texts.
    const std::pair<const char*, const std::string*> single[] = {
        {"match_priority", &l.MatchPriority}, {"match_arguments", &l.MatchArguments}, {"proxy_pass", &l.ProxyPass},
        {"proxy_cache", &l.ProxyCache},       {"allow", &l.Allow},                    {"deny", &l.Deny},
        {"expires", &l.Expires},              {"access_log", &l.AccessLog},           {"error_log", &l.ErrorLog},
        {"return", &l.Return}};
    for (const auto& [label, v] : single)
        if (auto e = CheckNginxValue(label, *v)) return e;
    for (const auto& v : l.ProxySetHeader)
        if (auto e = CheckNginxValue("proxy_set_header", v)) return e;
    for (const auto& v : l.TryFiles)
        if (auto e = CheckNginxValue("try_files", v)) return e;
    // The complete set of match modes let through, compared exactly. Empty text is a plain prefix
    // match, and "@" a named location.
    static const char* const kPriorities[] = {"", "=", "~", "~*", "^~", "@"};
    if (std::find(std::begin(kPriorities), std::end(kPriorities), l.MatchPriority) == std::end(kPriorities))
        return Err("location的匹配方式【" + l.MatchPriority + "】不正确");
    return {};
}

Err CheckSiteTextValues(const types::SiteJson& site) {
    const auto& s = site.Server;
    const auto& up = s.Upstream;
    for (const auto& p : s.ListenPort)
        if (!IsSitePort(p)) return Err(PortRangeText(p));
    // With SSL off the SSL ports are not looked at, so leftover values there do not block a save.
    if (s.Ssl.IsSsl == 1)
        for (const auto& p : s.ListenSslPort)
            if (!IsSitePort(p)) return Err(PortRangeText(p));
    for (const auto& n : s.ServerName)
        if (auto e = CheckNginxValue("server_name", n)) return e;
    if (auto e = CheckNginxValue("polling_algorithm", up.PollingAlgorithm)) return e;
    if (auto e = CheckNginxValue("host", up.Host)) return e;
    // Empty is allowed and the comparison is case-sensitive: "HTTPS" is refused.
    if (!up.SourceProtocol.empty() && up.SourceProtocol != "http" && up.SourceProtocol != "https")
        return Err("回源协议【" + up.SourceProtocol + "】不正确，只支持http和https");
    for (const auto& srv : up.Server) {
        for (const auto* v : {&srv.Address, &srv.MaxFails, &srv.FailTimeout, &srv.Weight})
            if (auto e = CheckNginxValue("upstream.server", *v)) return e;
    }
    const std::pair<const char*, const std::string*> values[] = {
        {"proxy_connect_timeout", &s.ProxyInfo.ProxyConnectTimeout},
        {"proxy_send_timeout", &s.ProxyInfo.ProxySendTimeout},
        {"proxy_read_timeout", &s.ProxyInfo.ProxyReadTimeout},
        {"max_body_size", &s.Client.MaxBodySize}};
    for (const auto& [label, v] : values)
        if (auto e = CheckNginxValue(label, *v)) return e;
    for (const auto* list : {&s.Location.LocationTilde, &s.Location.LocationStar})
        for (const auto& l : *list)
            if (auto e = CheckLocationText(l)) return e;
    return {};
}

Err CheckSwitchValue(std::string_view label, int64_t value) {
    if (value == 0 || value == 1) return {};
    return Err("【" + std::string(label) + "】只能是0或1");
}

// Judges the form that CheckSiteTextValues leaves open, such as units, protocol names and node
// states. It does not repeat the character and port checks.
Err CheckSiteEditValues(const types::SiteJson& site) {
    const auto& s = site.Server;
    if (Err e = CheckSwitchValue("listen_ipv6", s.ListenIpv6)) return e;
    const std::pair<const char*, const std::string*> times[] = {
        {"proxy_connect_timeout", &s.ProxyInfo.ProxyConnectTimeout},
        {"proxy_send_timeout", &s.ProxyInfo.ProxySendTimeout},
        {"proxy_read_timeout", &s.ProxyInfo.ProxyReadTimeout}};
    // Empty passes as not set. Case matters in the units: nginx reads "m" as minutes and "M" as
    // months.
    for (const auto& [label, v] : times)
        if (!v->empty() && !NumberWithUnit(*v, {"ms", "s", "m", "h", "d", "w", "M", "y"}))
            return Err("【" + std::string(label) + "】不正确，应为时间，例如60s：" + *v);
    const auto& body = s.Client.MaxBodySize;
    // "50m" and a bare "50" pass; "50mb" does not, because no listed unit ends in "b".
    if (!body.empty() && !NumberWithUnit(body, {"k", "K", "m", "M", "g", "G"}))
        return Err("【max_body_size】不正确，应为大小，例如50m：" + body);
    if (s.Ssl.IsSsl == 1) {
        static const char* const kProtocols[] = {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
        if (s.Ssl.SSLProtocols.empty()) return Err("【ssl_protocols】不能为空");
        // Records moved from the file-held model keep the names in one text, blank-separated.
        for (const auto& entry : s.Ssl.SSLProtocols) {
            std::vector<std::string> words;
            // "TLSv1.2  TLSv1.3" in one entry gives two words, the empty piece between the blanks
            // being dropped. An entry of blanks alone leaves no words and is refused below.
            for (auto& w : common::Split(entry, ' '))
                if (!w.empty()) words.push_back(std::move(w));
            if (words.empty()) return Err("【ssl_protocols】不能为空");
            for (const auto& p : words)
                if (std::find(std::begin(kProtocols), std::end(kProtocols), p) == std::end(kProtocols))
                    return Err("【ssl_protocols】只支持TLSv1、TLSv1.1、TLSv1.2、TLSv1.3：" + std::string(p));
        }
        if (s.Ssl.SSLCiphers.empty()) return Err("【ssl_ciphers】不能为空");
        for (const auto& c : s.Ssl.SSLCiphers)
            if (!CipherText(c)) return Err("【ssl_ciphers】不正确：" + c);
    }
    const auto& up = s.Upstream;
    static const char* const kAlgorithms[] = {"round_robin", "ip_hash", "least_conn", "sticky"};
    if (!up.PollingAlgorithm.empty() &&
        std::find(std::begin(kAlgorithms), std::end(kAlgorithms), up.PollingAlgorithm) == std::end(kAlgorithms))
        return Err("【polling_algorithm】只支持round_robin、ip_hash、least_conn、sticky：" + up.PollingAlgorithm);
    if (up.Host.find_first_of(" \t") != std::string::npos) return Err("【host】不能包含空白：" + up.Host);
    // An empty algorithm counts as round_robin, so weights are checked then too; under the other
    // algorithms the weight is not examined.
    const bool weighted = up.PollingAlgorithm.empty() || up.PollingAlgorithm == "round_robin";
    for (const auto& srv : up.Server) {
        if (srv.Status != "0" && srv.Status != "1" && srv.Status != "2")
            return Err("节点【" + srv.Address + "】的状态只能是0、1或2");
        // A node with status 0 may therefore keep incomplete numbers; they are checked once its
        // status is 1 or 2.
        if (srv.Status == "0") continue;  // not in the nginx text
        // Empty text fails here as well, so a node in use must state its failure count.
        if (!AllDigits(srv.MaxFails)) return Err("节点【" + srv.Address + "】的连接失败次数应为数字：" + srv.MaxFails);
        // Only seconds are accepted: "10" and "10s" pass, "1m" does not.
        if (!NumberWithUnit(srv.FailTimeout, {"s"}))
            return Err("节点【" + srv.Address + "】的重连时间应为秒数：" + srv.FailTimeout);
        if (weighted && !AllDigits(srv.Weight)) return Err("节点【" + srv.Address + "】的权重应为数字：" + srv.Weight);
    }
    return {};
}

}  // namespace pl::modules
