/*
 * Finds the region text of an IPv4 address in a binary file held in memory and splits it into
 * named fields. Load checks the offsets and fills a table keyed by the first octet; Get uses that
 * table to narrow the search, then bisects fixed-size range records and returns a view into the
 * file bytes. The public functions share one process-wide instance, created on the first lookup
 * and published through an atomic pointer, and copy the text out before splitting it at the bars.
 */
#include "public/ip_search.h"

#include "public/checks.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/common/text.h"
#include "core/embed.h"
#include "core/logging/logging.h"

namespace pl::pub {
namespace {

// Four 4-byte offsets: first and last index record, first and last prefix entry. Both "last"
// offsets point at the start of the last item, so the ranges are inclusive.
constexpr size_t kHeaderSize = 16;
// Range start (4 bytes), range end (4), text offset (3), text length (1).
constexpr size_t kIndexSize = 12;
// First octet (1 byte), then its first and last record numbers (4 each).
constexpr size_t kPrefixSize = 9;

// Little-endian: bytes 10 01 00 00 (hex) give 0x110. There is no bounds check, so callers must
// know that four bytes follow off.
uint32_t Le32(std::string_view d, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[off + static_cast<size_t>(i)]);
    return v;
}

std::atomic<LanguageFn> g_language{nullptr};

std::once_flag g_once;
std::atomic<const IpSearch*> g_instance{nullptr};
// Instances are never freed: lookups hold plain pointers without a lock.
std::vector<std::shared_ptr<const IpSearch>>& Kept() {
    // On the heap and never destroyed, so lookups still running at process exit find their
    // instance.
    static auto* kept = new std::vector<std::shared_ptr<const IpSearch>>();
    return *kept;
}
std::mutex g_kept_mu;

// The list takes ownership before the raw pointer is published. The release store pairs with the
// acquire load in Instance(), so a reader sees the filled tables.
void Install(std::shared_ptr<const IpSearch> inst) {
    std::lock_guard lk(g_kept_mu);
    Kept().push_back(inst);
    g_instance.store(inst.get(), std::memory_order_release);
}

const IpSearch& Instance() {
    std::call_once(g_once, [] { Install(detail::LoadIpDat(kIpDataName)); });
    return *g_instance.load(std::memory_order_acquire);
}

}  // namespace

// A missing or broken file must not end the process from inside a request: it is logged and
// every address is left without a region.
std::shared_ptr<const IpSearch> detail::LoadIpDat(std::string_view embed_name) {
    Err err;
    if (auto f = embed::Find(embed_name)) {
        auto r = IpSearch::Load(f->data);
        if (r.ok()) return r.value();
        err = r.err();
    } else {
        err = Err("not found in the program");
    }
    const std::string text = "IP region file " + std::string(embed_name) + ": " + err.Error();
    logging::StdLog(text);
    logging::Error(text);
    return IpSearch::Empty();
}

Result<uint32_t> IpToLong(std::string_view ip) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (parts.size() < 4) {
        const size_t dot = ip.find('.', start);
        parts.push_back(ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 4) return Result<uint32_t>(0, Err("invalid IPv4 address \"" + std::string(ip) + "\""));
    Err err;
    uint64_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        int64_t n = 0;
        if (!common::ParseInt64(parts[i], n)) {
            n = 0;
            if (i == 0) err = Err("invalid IPv4 part \"" + std::string(parts[0]) + "\"");
        }
        value += static_cast<uint64_t>(n) << (8 * (3 - i));  // wraps: modulo 2^32 below
    }
    return Result<uint32_t>(static_cast<uint32_t>(value), std::move(err));
}

Result<std::shared_ptr<const IpSearch>> IpSearch::Load(std::string_view data, std::shared_ptr<const std::string> keep) {
    if (data.size() < kHeaderSize) return Err("file too short");
    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<IpSearch> s(new IpSearch());
    s->owned_ = std::move(keep);
    s->data_ = data;
    const uint32_t first_index = Le32(data, 0);
    const uint32_t last_index = Le32(data, 4);
    s->first_start_ip_offset_ = first_index;
    s->prefix_start_offset_ = Le32(data, 8);
    s->prefix_end_offset_ = Le32(data, 12);
    const uint64_t size = data.size();
    // The order matters: last < first is ruled out before the unsigned subtraction could wrap. The
    // sum is 64-bit for the same reason. With first 16 and last 40 there are three records, and
    // the file needs at least 52 bytes.
    if (first_index < kHeaderSize || last_index < first_index || (last_index - first_index) % kIndexSize != 0 ||
        uint64_t{last_index} + kIndexSize > size)
        return Err("bad index offsets");
    if (s->prefix_end_offset_ < s->prefix_start_offset_ ||
        (s->prefix_end_offset_ - s->prefix_start_offset_) % kPrefixSize != 0 ||
        uint64_t{s->prefix_end_offset_} + kPrefixSize > size)
        return Err("bad prefix offsets");
    const uint32_t records = (last_index - first_index) / kIndexSize + 1;
    s->prefix_count_ = (s->prefix_end_offset_ - s->prefix_start_offset_) / kPrefixSize + 1;
    for (uint32_t i = 0; i < s->prefix_count_; ++i) {
        const size_t at = s->prefix_start_offset_ + size_t{kPrefixSize} * i;
        const auto octet = static_cast<unsigned char>(data[at]);
        const PrefixIndex p{Le32(data, at + 1), Le32(data, at + 5)};
        // Get reads records by these numbers without checking them again. If an octet occurs
        // twice, the later entry wins.
        if (p.start_index > p.end_index || p.end_index >= records)
            return Err("prefix entry " + std::to_string(octet) + " points outside the index");
        s->prefix_map_[octet] = p;
        s->has_prefix_[octet] = true;
    }
    return std::shared_ptr<const IpSearch>(std::move(s));
}

std::shared_ptr<const IpSearch> IpSearch::Empty() { return std::shared_ptr<const IpSearch>(new IpSearch()); }

uint32_t IpSearch::GetEndIp(uint32_t record) const {
    return Le32(data_, first_start_ip_offset_ + size_t{kIndexSize} * record + 4);
}

IpSearch::IpIndex IpSearch::GetIndex(uint32_t record) const {
    const size_t at = first_start_ip_offset_ + size_t{kIndexSize} * record;
    IpIndex x;
    x.start_ip = Le32(data_, at);
    x.end_ip = Le32(data_, at + 4);
    // Three bytes of offset and one of length: a text is at most 255 bytes long and starts within
    // the first 16 MiB.
    x.local_offset = static_cast<unsigned char>(data_[at + 8]) | static_cast<unsigned char>(data_[at + 9]) << 8 |
                     static_cast<unsigned char>(data_[at + 10]) << 16;
    x.length = static_cast<unsigned char>(data_[at + 11]);
    return x;
}

// First record in [low, high] whose range ends at or above ip; 0 when there is none.
uint32_t IpSearch::BinarySearch(uint32_t low, uint32_t high, uint32_t ip) const {
    // Relies on range ends ascending within [low, high]. The 0 for "none" is no proof of a match;
    // Get still compares the address with the record's range.
    uint32_t result = 0;
    while (low <= high) {
        const uint32_t mid = low + (high - low) / 2;
        if (GetEndIp(mid) < ip) {
            low = mid + 1;
        } else {
            result = mid;
            // mid - 1 would wrap to the largest unsigned value and keep the loop going.
            if (mid == 0) break;
            high = mid - 1;
        }
    }
    return result;
}

std::string_view IpSearch::Get(std::string_view ip) const {
    if (data_.empty()) return {};
    int64_t prefix = 0;
    // An unreadable first part counts as 0, as in IpToLong, so the prefix and the value agree.
    if (!common::ParseInt64(ip.substr(0, ip.find('.')), prefix)) prefix = 0;
    if (prefix < 0 || prefix > 255 || !has_prefix_[static_cast<size_t>(prefix)]) return {};
    const uint32_t value = IpToLong(ip).value();
    const PrefixIndex& p = prefix_map_[static_cast<size_t>(prefix)];
    const uint32_t r = p.start_index != p.end_index ? BinarySearch(p.start_index, p.end_index, value) : p.start_index;
    const IpIndex x = GetIndex(r);
    // The search looks at range ends only, so an address in a gap between ranges lands on the next
    // record and is turned away here.
    if (x.start_ip > value || value > x.end_ip) return {};
    // Load does not check text offsets, so each is checked when used.
    if (uint64_t{x.local_offset} + x.length > data_.size()) return {};
    return data_.substr(x.local_offset, x.length);
}

std::string GetIPAreaSrc(std::string_view ip) {
    if (!IsIpv4(ip)) return {};
    return std::string(Instance().Get(ip));
}

void SetLanguageSource(LanguageFn fn) { g_language.store(fn); }

IpAreaInfo GetIPAreaIpInfo(std::string_view ip) {
    const LanguageFn fn = g_language.load();
    return GetIPAreaIpInfo(ip, fn ? fn() : std::string("CN"));
}

IpAreaInfo GetIPAreaIpInfo(std::string_view ip, std::string_view language) {
    std::string text = GetIPAreaSrc(ip);
    // Bars alone leave each field empty, and the empty country then becomes the intranet label
    // below.
    if (text.find('|') == std::string::npos) text = "||||||||||";
    IpAreaInfo info;
    std::string* fields[] = {&info.Continent, &info.Country,    &info.Province, &info.City,
                             &info.District,  &info.Isp,        &info.AreaCode, &info.NameEn,
                             &info.CountryCode, &info.Longitude, &info.Latitude};
    size_t start = 0;
    for (std::string* f : fields) {
        if (start > text.size()) break;
        const size_t bar = text.find('|', start);
        *f = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        // size + 1 marks the text as used up, while a trailing bar leaves start == size and still
        // yields one empty field. Fields not reached stay empty.
        start = bar == std::string::npos ? text.size() + 1 : bar + 1;
    }
    const bool en = language == "EN";
    // Done before the empty-country test, so that a missing country code also ends up as
    // "intranet".
    if (en) {
        info.Province.clear();
        info.City.clear();
        info.Country = info.CountryCode;
    }
    if (info.Country.empty() || info.Country == "保留") info.Country = en ? "intranet" : "内网地址";
    return info;
}

std::string GetIPAreaBrief(std::string_view ip) {
    const IpAreaInfo info = GetIPAreaIpInfo(ip);
    const std::string joined = info.Country + " " + info.Province + " " + info.City + " " + info.District + " " + info.Isp;
    std::string out;
    out.reserve(joined.size());
    for (size_t i = 0; i < joined.size(); ++i) {
        out += joined[i];
        // Skips one blank per pair, so a run of three, as left by an empty province and city,
        // shrinks to two.
        if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == ' ') ++i;  // one pass: "  " -> " "
    }
    return common::TrimSpace(out);
}

Err UseIpDataForTest(std::string data) {
    auto owned = std::make_shared<const std::string>(std::move(data));
    auto r = IpSearch::Load(*owned, owned);
    if (!r.ok()) return r.err();
    // Uses up the flag so that a later first lookup does not load the embedded file over this
    // instance. It comes after the error return, so bad data changes nothing.
    std::call_once(g_once, [] {});
    Install(r.value());
    return {};
}

}  // namespace pl::pub
