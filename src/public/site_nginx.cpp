/*
 * Turns a site's stored JSON record into nginx text and writes it to the site's vhost file.
 * RenderSiteConf drives two steps: the upstream block is rendered first, then the record is read
 * again for the server block and both texts go out in one write. The upstream is named after the
 * site id, so a proxy_pass to scheme plus id reaches it. The piece renderers take the text built
 * so far and hand it on, so the order of calls in RenderSiteServer is the order in the file.
 * Values are copied as they stand and must already be valid nginx text.
 */
#include "public/site_nginx.h"

#include <algorithm>

#include "core/common/json.h"
#include "public/engine_files.h"
#include "public/files.h"
#include "public/site_internal.h"
#include "public/site_json.h"
#include "public/waf_config.h"

namespace pl::pub {
namespace {

using site_detail::Print;

std::string Joined(const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i];
    }
    return out;
}

// The search resumes where the last match was cut out. The searched text must not be empty, since
// an empty match is found again at the same place and the loop would not end.
std::string RemoveAll(std::string s, const std::string& what) {
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
    return s;
}

std::string WithoutSchemes(const std::string& address) { return RemoveAll(RemoveAll(address, "https://"), "http://"); }

std::string Trimmed(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// An origin address as the upstream lists it: no scheme, and ":443" for an https origin
// without port.
std::string UpstreamAddress(const std::string& entered) {
    std::string addr = WithoutSchemes(entered);
    if (addr.find(':') == std::string::npos && entered.find("https://") != std::string::npos) addr += ":443";
    return addr;
}

}  // namespace

std::string RenderSiteUpstream(const std::string& site_id, const SiteJson& site) {
    const auto& up = site.Server.Upstream;
    std::string out = "upstream " + site_id + " {\n";
    const std::string& method = up.PollingAlgorithm;
    // round_robin writes no line since it is what nginx does by default; a value other than these
    // two, such as "ip_hash", becomes a directive word for word.
    if (method == "sticky") out += "\tsticky name=pl_waf_route expires=12h httponly secure;\n";
    else if (method != "round_robin") out += "\t" + method + ";\n";
    if (!up.Server.empty())
        out += "\tserver " + UpstreamAddress(up.Server.front()) + "  max_fails=2 fail_timeout=600s weight=1;\n";
    for (const auto& node : up.ServerNew) {
        // Status 0 leaves the node out of the text, 1 makes it a normal server and 2 a backup one.
        if (node.Status <= 0) continue;
        std::string line = "\tserver " + UpstreamAddress(Trimmed(node.Server));
        line += " max_fails=" + node.MaxFails + " fail_timeout=" + RemoveAll(node.FailTimeout, "s") + "s";
        if (method == "round_robin") line += " weight=" + node.Weight;
        if (node.Status == 2) line += " backup";
        out += line + ";\n";
    }
    return out + "}\n";
}

std::string ParseIfJson(std::string text, const std::vector<std::vector<std::string>>& entries,
                        const std::string& kind) {
    // The marker picks entries by their first element, the condition, which must bring its own
    // parentheses: {"($server_port = 80)", "return 301 /x"} becomes an if block holding "return
    // 301 /x;". A kind without marker returns the text as it came.
    const char* marker = kind == "https" ? "$server_port" : kind == "apply_ssl" ? "well-known" : nullptr;
    if (!marker) return text;
    for (const auto& entry : entries) {
        if (entry.empty() || entry.front().find(marker) == std::string::npos) continue;
        text += "\n\tif " + entry.front() + " {\n";
        for (size_t i = 1; i < entry.size(); ++i) text += "\t\t" + entry[i] + ";\n";
        text += "\t}\n\n";
    }
    return text;
}

std::string ParseSSLJson(std::string text, bool on, const SSLConfig& ssl) {
    if (!on) return text;
    text += "\tssl_certificate " + ssl.SslCertificate + ";\n";
    text += "\tssl_certificate_key " + ssl.SslCertificateKey + ";\n";
    text += "\tssl_protocols " + Joined(ssl.SslProtocols) + ";\n";
    text += "\tssl_ciphers " + Joined(ssl.SslCiphers) + ";\n";
    text += "\tssl_prefer_server_ciphers " + ssl.SslPreferServerCiphers + ";\n";
    text += "\tssl_session_cache " + Joined(ssl.SslSessionCache) + ";\n";
    text += "\tssl_session_timeout " + ssl.SslSessionTimeout + ";\n";
    text += "\tadd_header " + Joined(ssl.AddHeader) + ";\n";
    text += "\terror_page " + Joined(ssl.ErrorPage) + ";\n\n";
    return text;
}

// One location is spread over an array of small objects, and the array's order is the order of the
// text: match_priority opens it, match_arguments adds the pattern and the brace, directives follow
// and return closes it. The objects {match_priority: "="}, {match_arguments: "/a"}, {deny: "all"},
// {return: "403"} give "location = /a { deny all; return 403; }". Keys not handled here are
// ignored.
std::string ParseLocationJson(const std::string& host, std::string text, const Json& location,
                              const ProxyInfo& timeouts, const Client& client) {
    if (!location.is_array()) return text;
    std::string out;
    bool space = true, drop = false;
    auto texts = [](const Json& v) {
        std::vector<std::string> list;
        if (v.is_array())
            for (const auto& e : v)
                if (e.is_string()) list.push_back(e.get<std::string>());
        return list;
    };
    for (const auto& object : location) {
        if (!object.is_object()) continue;
        for (const auto& [key, value] : object.items()) {
            if (value.is_null()) continue;
            if (key == "proxy_set_header") {
                for (const auto& h : texts(value)) {
                    // No Host value given: nginx's own default ("proxy_set_header Host ;" is refused).
                    if (h == "Host" && host.empty()) continue;
                    out += h == "Host" ? "\t\tproxy_set_header Host " + host + ";\n" : "\t\tproxy_set_header " + h + ";\n";
                }
                continue;
            }
            if (key == "try_files") {
                auto files = texts(value);
                if (!files.empty()) out += "\t\ttry_files " + Joined(files) + ";\n";
                continue;
            }
            if (!value.is_string()) continue;
            const std::string& v = value.get_ref<const std::string&>();
            // Two keys count even when empty: match_priority for a location without modifier, and
            // return because it carries the closing brace. Other empty values would give a
            // directive without argument.
            if (v.empty() && key != "match_priority" && key != "return") continue;
            if (key == "match_priority") {
                out += "\n\tlocation " + v;
                // nginx wants "@name" as one word, so the blank before match_arguments is dropped.
                if (v == "@") space = false;
            } else if (key == "match_arguments") {
                if (v == "^/\\.well-known/") drop = true;
                out += space ? " " + v + " {\n" : v + " {\n";
            } else if (key == "proxy_pass" || key == "allow" || key == "deny" || key == "expires" ||
                       key == "access_log" || key == "error_log") {
                out += "\t\t" + key + " " + v + ";\n";
            } else if (key == "proxy_cache") {
                out += "\t\tproxy_cache " + v + ";\n";
                // All three timeouts must be set for any of them to be written, and the body size
                // line hangs on them too.
                if (!timeouts.ProxyConnectTimeout.empty() && !timeouts.ProxySendTimeout.empty() &&
                    !timeouts.ProxyReadTimeout.empty()) {
                    out += "\t\tproxy_connect_timeout " + timeouts.ProxyConnectTimeout + ";\n";
                    out += "\t\tproxy_send_timeout " + timeouts.ProxySendTimeout + ";\n";
                    out += "\t\tproxy_read_timeout " + timeouts.ProxyReadTimeout + ";\n";
                    // An empty size leaves nginx's own limit.
                    if (!client.MaxBodySize.empty())
                        out += "\t\tclient_max_body_size " + client.MaxBodySize + ";\n";
                }
            } else if (key == "return") {
                // The closing brace is written only here, so each location needs a return object,
                // be it an empty one.
                out += v.empty() ? "\n\t}\n" : "\t\treturn " + v + ";\n\t}\n";
            }
        }
    }
    // The well-known location is replaced by its "if" block (rendered by the caller).
    if (!drop) text += out;
    return text;
}

std::string RenderSiteServer(const std::string& site_id, const SiteJson& site, bool cdn) {
    const auto& srv = site.Server;
    std::string t = "server {\n";
    const std::string suffix = site_id == kWildcardSiteId ? " default_server" : "";
    std::vector<std::string> seen;
    for (const auto& entry : srv.Listen) {
        if (entry.empty()) continue;
        const std::string& l = entry.front();
        // nginx refuses the same listen twice in one server block, so repeated entries are written
        // once.
        if (std::find(seen.begin(), seen.end(), l) != seen.end()) continue;
        seen.push_back(l);
        t += "\tlisten " + l + suffix + ";\n";
        // The entry is put right behind "[::]:", so it must begin with the port: "443 ssl" gives
        // "listen [::]:443 ssl;".
        if (srv.ListenIpv6) t += "\tlisten [::]:" + l + suffix + ";\n";
    }
    t += "\tserver_name " + site_id + " " + Joined(srv.ServerName) + ";\n";
    t += "\tindex " + Joined(srv.Index) + ";\n";
    t += "\troot " + srv.Root + ";\n\n";
    if (site.ForceHttps) t = ParseIfJson(std::move(t), srv.If, "https");
    t = ParseSSLJson(std::move(t), site.IsSsl, srv.Ssl);
    t += "\t" + srv.UserInclude + "\n";
    t += "\terror_page 502 /502.html;\n\tlocation = /502.html {\n\t\troot /etc/nginx/waf/html;\n\t}\n\n";
    // The first list holds only the arguments of gzip, later ones bring their own directive name:
    // {"on"}, {"gzip_min_length", "1k"} gives "gzip on;" and "gzip_min_length 1k;".
    for (size_t i = 0; i < srv.Gzip.Gzip.size(); ++i)
        t += (i == 0 ? "\tgzip " : "\t") + Joined(srv.Gzip.Gzip[i]) + ";\n";
    t += "\n\tset $host_optimize $http_host;\n\tif ($http_host = \"\") {\n\t\tset $host_optimize \"default\";\n\t}\n";

    const auto& loc = srv.Location;
    for (const auto& l : loc.Prefix) t = ParseLocationJson(loc.Host, std::move(t), l, site.ProxyTimeout, site.Client);
    // With empty timeouts ParseLocationJson writes neither timeout nor body size lines, so only
    // Prefix locations can get them.
    const ProxyInfo none;
    for (const auto& l : loc.Named) t = ParseLocationJson(loc.Host, std::move(t), l, none, site.Client);
    for (size_t i = 0; i < loc.Regex.size(); ++i) {
        t = ParseLocationJson(loc.Host, std::move(t), loc.Regex[i], none, site.Client);
        // The block lands behind the second Regex location; with fewer than two it is not written.
        if (i == 1) t = ParseIfJson(std::move(t), srv.If, "apply_ssl");
    }
    for (const auto& l : loc.Prefer) t = ParseLocationJson(loc.Host, std::move(t), l, none, site.Client);
    for (const auto& l : loc.RegexI) t = ParseLocationJson(loc.Host, std::move(t), l, none, site.Client);

    // With cdn an extra word ends the directive; after a lone path nginx reads it as the name of
    // the log format.
    t += "\n\taccess_log " + Joined(srv.Log.LogSetting.Local.AccessLog) + (cdn ? " access_log" : "") + ";\n";
    t += "\terror_log " + Joined(srv.Log.LogSetting.Local.ErrorLog) + ";\n";
    return t + "}\n";
}

Result<std::string> ParseUpstreamConf(const std::string& site_id) {
    if (Err e = CheckSiteIdText(site_id)) return e;
    const std::string path = SiteJsonPath(site_id);
    auto data = ReadFileBytes(path);
    if (!data.ok()) {
        Print("读取配置文件失败11 " + path);
        return data.err();
    }
    auto decoded = JsonDecode(*data);
    SiteJson site;
    Err e = decoded.ok() ? FromJson(*decoded, site) : decoded.err();
    if (e) {
        Print("Error: " + e.Error());
        return e;
    }
    return RenderSiteUpstream(site_id, site);
}

Result<std::string> AddNginxUpstreamConf(const std::string& site_id) {
    auto ids = GetSiteId();
    if (!ids.ok()) {
        if (IsNotExist(ids.err())) Print("读取配置文件失败21");  // a decoding error was printed by GetSiteId
        return ids.err();
    }
    if (!ids->contains(site_id)) return std::string();
    auto text = ParseUpstreamConf(site_id);
    return text.ok() ? *text : std::string();
}

Err AddNignxJsonToConf(const std::string& site_id, const std::string& upstream) {
    if (Err e = CheckSiteIdText(site_id)) return e;
    auto data = ReadFileBytes(SiteJsonPath(site_id));
    if (!data.ok()) {
        Print("读取json文件失败");
        return data.err();
    }
    auto decoded = JsonDecode(*data);
    SiteJson site;
    Err e = decoded.ok() ? FromJson(*decoded, site) : decoded.err();
    if (e) {
        Print("json文件转换失败");
        return e;
    }
    // Failures to read or decode return before this point, so the old vhost file is replaced only
    // once the whole text is ready.
    std::string text = upstream + RenderSiteServer(site_id, site, GetCdnRule(site_id));
    if (Err w = WriteEngineFile(SiteVhostPath(site_id), text)) {
        Print("Error: " + w.Error());
        return w;
    }
    return {};
}

// A failed first step does not stop the second: the server block is then written without an
// upstream. If the record itself cannot be read, the second step fails on it too and returns the
// error.
Err RenderSiteConf(const std::string& site_id) {
    auto upstream = AddNginxUpstreamConf(site_id);
    return AddNignxJsonToConf(site_id, upstream.ok() ? *upstream : std::string());
}

}  // namespace pl::pub
