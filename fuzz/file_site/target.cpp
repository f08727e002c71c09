// The file-held site model's readers of outside text, over any bytes. The first byte picks:
//  - even: domain entries as typed (one per line; bit 1 asks for TLS) through the entry check.
//    No crash; an accepted list holds only hosts and ports that cannot end an nginx directive,
//    valid ports, one tag per entry; a refused one holds no hosts or ports.
//  - odd: a stored site record (site_json/<id>.json, which may be edited by hand) read as the
//    model reads it. No crash; what decodes renders, and stores as a text that reads back to the
//    same text; the domain view is a list.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "../check.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "public/checks.h"
#include "public/site_create.h"
#include "public/site_json.h"
#include "public/site_nginx.h"
#include "public/validate/validate.h"

using pl::fuzz::Check;
namespace pub = pl::pub;

namespace {

constexpr const char* kSiteId = "fuzz_example_com";
std::string g_root;

void RemoveRoot() {
    std::error_code ec;
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

void Entries(std::string_view text, bool ssl) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        entries.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto r = pub::CheckDomainIp(entries, ssl);
    if (r.Failed()) {
        Check(r.hosts.empty() && r.ports.empty());
        return;
    }
    Check(r.tags.size() == entries.size());
    for (const auto& h : r.hosts) Check(!h.empty() && pub::IsNginxValue(h) && h.find_first_of(" \t") == std::string::npos);
    for (const auto& p : r.ports) Check(pl::validate::IsPort(p));
    for (const auto& tag : r.tags)
        for (const auto& [host, port] : tag) Check(pub::IsNginxValue(host) && pl::validate::IsPort(port));
}

void StoredRecord(std::string_view text) {
    Check(!pl::common::WriteFileAtomic(pub::SiteJsonPath(kSiteId), std::string(text), 0644));
    auto site = pub::GetSiteJson(kSiteId);
    const pl::Json view = pub::GetDomainInfo(kSiteId);
    Check(view.is_null() || view.is_array());
    if (!site) return;
    (void)pub::RenderSiteUpstream(kSiteId, *site);
    (void)pub::RenderSiteServer(kSiteId, *site, false);
    (void)pub::RenderSiteServer(kSiteId, *site, true);

    auto stored = pub::EncodeSiteJson(*site);
    Check(stored.ok());
    auto decoded = pl::JsonDecode(*stored);
    Check(decoded.ok());
    pub::SiteJson again;
    Check(!pl::FromJson(*decoded, again));
    auto stored_again = pub::EncodeSiteJson(again);
    Check(stored_again.ok() && *stored_again == *stored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The record is read from a file under a root of its own; the model reports decoding
    // failures on standard output, which libFuzzer does not need.
    char dir[] = "/tmp/palisor-fuzz-file-site-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_root = dir;
    std::atexit(RemoveRoot);
    setenv("PALISOR_ROOT", dir, 1);
    setenv("PALISOR_HOME", dir, 1);
    Check(!pl::common::MkdirAll(pl::common::HostPath("/www/palisor/vhost/site_json")));
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) StoredRecord(rest);
    else Entries(rest, data[0] & 2);
    return 0;
}
