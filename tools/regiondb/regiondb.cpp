// Builds the console's IP-to-region file from the Debian range list (tor-geoipdb), the ISO
// country list with its Chinese translation (iso-codes) and the project's own region table;
// with --ip2region, the province, city and operator names of the ip2region data file (npm
// package ip2region) are merged in where it names the same country.
//
//   palisor_regiondb --geoip FILE --countries FILE --translations FILE.mo --table FILE
//                    [--ip2region FILE] --out FILE
//   palisor_regiondb --ranges FILE --out FILE        (lines "first,last,text": small test files)
//
// The output (little-endian): a 16-byte header (offsets of the first and last index record and
// of the first and last prefix entry), the region texts (each stored once), one 12-byte index
// record per range (first, last, 3-byte text offset, 1-byte text length) covering all of IPv4
// without gaps and never across two first octets, and one 9-byte prefix entry per first octet
// (octet, number of its first and last record).
//
// This tool is built on its own: the console library embeds its output, so it cannot link it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Range {
    uint32_t first = 0;
    uint32_t last = 0;
    std::string text;
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream ss(line);
    std::vector<std::string> out;
    for (std::string w; ss >> w;) out.push_back(w);
    return out;
}

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// The rest of the line after its first n words (a name with blanks).
std::string AfterWords(const std::string& line, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = line.find_first_not_of(" \t", at);
        at = at == std::string::npos ? line.size() : line.find_first_of(" \t", at);
        if (at == std::string::npos) return {};
    }
    return Trim(std::string_view(line).substr(at));
}

uint32_t ParseU32(const std::string& s, const std::string& where) {
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
        Fail("bad number \"" + s + "\" in " + where);
    const unsigned long long v = std::stoull(s);
    if (v > 0xffffffffULL) Fail("number out of range \"" + s + "\" in " + where);
    return static_cast<uint32_t>(v);
}

uint32_t ParseAddr(const std::string& s, const std::string& where) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) Fail("bad address \"" + s + "\" in " + where);
    return ntohl(a.s_addr);
}

// ---- GNU message catalogue (.mo): original text -> translation ----

uint32_t Get32(std::string_view d, size_t off, bool swap) {
    if (off + 4 > d.size()) Fail("message catalogue is truncated");
    uint32_t v;
    std::memcpy(&v, d.data() + off, 4);
    return swap ? __builtin_bswap32(v) : v;
}

std::unordered_map<std::string, std::string> ReadMo(const std::string& path) {
    const std::string data = ReadAll(path);
    std::string_view d = data;
    if (d.size() < 28) Fail(path + ": not a message catalogue");
    uint32_t magic;
    std::memcpy(&magic, d.data(), 4);
    bool swap;
    if (magic == 0x950412deU) swap = false;
    else if (magic == 0xde120495U) swap = true;
    else Fail(path + ": not a message catalogue");
    const uint32_t count = Get32(d, 8, swap);
    const uint32_t orig_tab = Get32(d, 12, swap);
    const uint32_t trans_tab = Get32(d, 16, swap);
    auto str = [&](uint32_t tab, uint32_t i) {
        const uint64_t at = static_cast<uint64_t>(tab) + 8ULL * i;
        const uint32_t len = Get32(d, at, swap);
        const uint32_t off = Get32(d, at + 4, swap);
        if (static_cast<uint64_t>(off) + len > d.size()) Fail(path + ": string outside the file");
        return d.substr(off, len);
    };
    std::unordered_map<std::string, std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view id = str(orig_tab, i);
        std::string_view tr = str(trans_tab, i);
        if (auto p = id.find('\x04'); p != std::string_view::npos) id.remove_prefix(p + 1);  // context
        id = id.substr(0, id.find('\0'));  // plural forms: the singular
        tr = tr.substr(0, tr.find('\0'));
        if (!id.empty() && !tr.empty()) out.emplace(std::string(id), std::string(tr));
    }
    return out;
}

// ---- the project's region table ----

struct Country {
    std::string zh, en;
};

struct Table {
    std::map<std::string, std::string> continent;
    std::map<std::string, std::string> alias;
    std::map<std::string, Country> names;
    std::vector<std::pair<uint32_t, uint32_t>> reserved;
};

Table ReadTable(const std::string& path) {
    Table t;
    std::istringstream in(ReadAll(path));
    int no = 0;
    for (std::string line; std::getline(in, line);) {
        ++no;
        const std::string where = path + ":" + std::to_string(no);
        auto w = Words(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w[0] == "continent" && w.size() >= 3) {
            for (size_t i = 2; i < w.size(); ++i) t.continent[w[i]] = w[1];
        } else if (w[0] == "alias" && w.size() == 3) {
            t.alias[w[1]] = w[2];
        } else if (w[0] == "name" && w.size() >= 4) {
            t.names[w[1]] = {w[2], AfterWords(line, 3)};
        } else if (w[0] == "reserved" && w.size() == 2) {
            const auto slash = w[1].find('/');
            if (slash == std::string::npos) Fail("reserved range needs a prefix length at " + where);
            const uint32_t net = ParseAddr(w[1].substr(0, slash), where);
            const uint32_t bits = ParseU32(w[1].substr(slash + 1), where);
            if (bits > 32) Fail("bad prefix length at " + where);
            const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
            t.reserved.emplace_back(net & mask, (net & mask) | ~mask);
        } else {
            Fail("unknown line at " + where);
        }
    }
    return t;
}

std::string JoinFields(const std::vector<std::string>& f) {
    std::string s;
    for (size_t i = 0; i < f.size(); ++i) {
        if (i) s += '|';
        s += f[i];
    }
    return s;
}

// Eleven fields: continent, country, province, city, district, operator, area code, English
// name, country code, longitude, latitude. The sources know only four of them.
std::string RegionText(const std::string& continent, const std::string& country, const std::string& en,
                       const std::string& code) {
    return JoinFields({continent, country, "", "", "", "", "", en, code, "", ""});
}

const std::string& ReservedText() {
    static const std::string t = JoinFields({"", "保留", "", "", "", "", "", "", "", "", ""});
    return t;
}

// ---- range lists ----

std::vector<Range> ReadGeoip(const std::string& path, const Table& table, const std::string& countries_path,
                             const std::string& mo_path) {
    const auto zh = ReadMo(mo_path);
    const auto list = nlohmann::json::parse(ReadAll(countries_path));
    std::map<std::string, Country> names = table.names;
    for (const auto& c : list.at("3166-1")) {
        const std::string code = c.at("alpha_2").get<std::string>();
        const std::string name = c.at("name").get<std::string>();
        const std::string common = c.value("common_name", std::string());
        Country out;
        out.en = common.empty() ? name : common;
        // The short name reads best in lists; the formal one when only it is translated.
        if (auto it = zh.find(out.en); it != zh.end()) out.zh = it->second;
        else if (auto it2 = zh.find(name); it2 != zh.end()) out.zh = it2->second;
        else out.zh = out.en;
        names[code] = out;
    }

    std::map<std::string, std::string> texts;  // code -> region text
    std::set<std::string> warned;
    auto text_of = [&](std::string code) -> std::string {
        if (auto a = table.alias.find(code); a != table.alias.end()) code = a->second;
        if (code == "??") return {};  // the source does not know the place
        if (auto it = texts.find(code); it != texts.end()) return it->second;
        const auto n = names.find(code);
        const auto cont = table.continent.find(code);
        if ((n == names.end() || cont == table.continent.end()) && warned.insert(code).second)
            std::fprintf(stderr, "regiondb: warning: no %s for code %s\n",
                         n == names.end() ? "name" : "continent", code.c_str());
        const std::string t = RegionText(cont == table.continent.end() ? "" : cont->second,
                                         n == names.end() ? "" : n->second.zh, n == names.end() ? "" : n->second.en,
                                         code);
        texts[code] = t;
        return t;
    };

    std::vector<Range> out;
    std::istringstream in(ReadAll(path));
    int no = 0;
    for (std::string line; std::getline(in, line);) {
        ++no;
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(no);
        const auto c1 = line.find(',');
        const auto c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
        if (c2 == std::string::npos) Fail("bad line at " + where);
        Range r;
        r.first = ParseU32(line.substr(0, c1), where);
        r.last = ParseU32(line.substr(c1 + 1, c2 - c1 - 1), where);
        if (r.last < r.first) Fail("range ends before it starts at " + where);
        r.text = text_of(Trim(line.substr(c2 + 1)));
        out.push_back(std::move(r));
    }
    return out;
}

// "first,last,text" with dotted addresses; the text runs to the end of the line.
std::vector<Range> ReadRangeLines(const std::string& path) {
    std::vector<Range> out;
    std::istringstream in(ReadAll(path));
    int no = 0;
    for (std::string line; std::getline(in, line);) {
        ++no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(no);
        const auto c1 = line.find(',');
        const auto c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
        if (c2 == std::string::npos) Fail("bad line at " + where);
        Range r{ParseAddr(line.substr(0, c1), where), ParseAddr(line.substr(c1 + 1, c2 - c1 - 1), where),
                line.substr(c2 + 1)};
        if (r.last < r.first) Fail("range ends before it starts at " + where);
        out.push_back(std::move(r));
    }
    return out;
}

// Sorted, without overlaps (a later range loses the part an earlier one already holds).
std::vector<Range> Normalise(std::vector<Range> in) {
    std::stable_sort(in.begin(), in.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> out;
    for (auto& r : in) {
        if (!out.empty() && r.first <= out.back().last) {
            if (r.last <= out.back().last) continue;
            r.first = out.back().last + 1;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// ---- ip2region data file ----
// Little-endian: the offsets of the first and last index record; each 12-byte record holds the
// first and last address and a data pointer (low 24 bits the offset, high 8 bits the length);
// the data is a 4-byte city number and "country|area|province|city|operator", "0" for unknown.

std::vector<Range> ReadIp2region(const std::string& path) {
    const std::string d = ReadAll(path);
    auto u32 = [&](size_t at) -> uint32_t {
        if (at + 4 > d.size()) Fail(path + ": truncated at byte " + std::to_string(at));
        return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
    };
    const uint32_t first = u32(0), last = u32(4);
    if (last < first || (last - first) % 12 != 0) Fail(path + ": bad index offsets");
    std::vector<Range> out;
    out.reserve((last - first) / 12 + 1);
    for (size_t at = first; at <= last; at += 12) {
        Range r;
        r.first = u32(at);
        r.last = u32(at + 4);
        const uint32_t ptr = u32(at + 8);
        const size_t off = ptr & 0xffffffU, len = ptr >> 24;
        if (len < 4 || off + len > d.size() || r.last < r.first) Fail(path + ": bad record at byte " + std::to_string(at));
        r.text = d.substr(off + 4, len - 4);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> f;
    size_t i = 0;
    for (;;) {
        const size_t j = text.find('|', i);
        f.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return f;
}

// The region text with the province, city and operator of an ip2region record that names the
// same country; otherwise the text as it was.
std::string MergeText(const std::string& base, const std::string& extra) {
    if (base.empty()) return base;
    auto f = SplitFields(base);
    const auto e = SplitFields(extra);
    if (f.size() != 11 || e.size() != 5 || e[0] != f[1]) return base;
    auto known = [](const std::string& v) { return v == "0" ? std::string() : v; };
    f[2] = known(e[2]);
    f[3] = known(e[3]);
    f[5] = known(e[4]);
    const std::string merged = JoinFields(f);
    return merged.size() <= 255 ? merged : base;
}

// Both lists sorted, without overlaps within each: every piece of a base range takes the extra
// names of the record that covers it.
std::vector<Range> MergeIp2region(const std::vector<Range>& base, const std::vector<Range>& extra) {
    std::vector<Range> out;
    out.reserve(base.size() + extra.size());
    size_t j = 0;
    for (const auto& r : base) {
        uint64_t at = r.first;
        while (j < extra.size() && extra[j].last < at) ++j;
        size_t k = j;
        while (at <= r.last) {
            if (k >= extra.size() || extra[k].first > r.last) {
                out.push_back({static_cast<uint32_t>(at), r.last, r.text});
                break;
            }
            const Range& x = extra[k];
            if (x.first > at) {
                out.push_back({static_cast<uint32_t>(at), x.first - 1, r.text});
                at = x.first;
                continue;
            }
            const uint32_t hi = std::min(r.last, x.last);
            out.push_back({static_cast<uint32_t>(at), hi, MergeText(r.text, x.text)});
            at = static_cast<uint64_t>(hi) + 1;
            ++k;
        }
    }
    return out;
}

// Reserved ranges replace whatever the source says about them.
std::vector<Range> OverlayReserved(const std::vector<Range>& base,
                                   const std::vector<std::pair<uint32_t, uint32_t>>& reserved) {
    std::vector<Range> out;
    for (const auto& r : base) {
        std::vector<Range> pieces{r};
        for (const auto& [lo, hi] : reserved) {
            std::vector<Range> next;
            for (auto& p : pieces) {
                if (p.last < lo || p.first > hi) {
                    next.push_back(p);
                    continue;
                }
                if (p.first < lo) next.push_back({p.first, lo - 1, p.text});
                if (p.last > hi) next.push_back({hi + 1, p.last, p.text});
            }
            pieces = std::move(next);
        }
        for (auto& p : pieces) out.push_back(std::move(p));
    }
    for (const auto& [lo, hi] : reserved) out.push_back({lo, hi, ReservedText()});
    return Normalise(std::move(out));
}

// Whole IPv4 space: gaps get the empty text, ranges are cut at first-octet borders, and
// neighbours with the same text are joined.
std::vector<Range> CoverAndSplit(const std::vector<Range>& in) {
    std::vector<Range> filled;
    uint64_t next = 0;
    for (const auto& r : in) {
        if (r.first > next) filled.push_back({static_cast<uint32_t>(next), r.first - 1, {}});
        filled.push_back(r);
        next = static_cast<uint64_t>(r.last) + 1;
    }
    if (next <= 0xffffffffULL) filled.push_back({static_cast<uint32_t>(next), 0xffffffffU, {}});

    std::vector<Range> out;
    for (const auto& r : filled) {
        uint64_t lo = r.first;
        while (lo <= r.last) {
            const uint64_t octet_end = (lo | 0x00ffffffULL);
            const uint64_t hi = std::min<uint64_t>(octet_end, r.last);
            Range piece{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), r.text};
            if (!out.empty() && out.back().text == piece.text && (out.back().first >> 24) == (piece.first >> 24) &&
                static_cast<uint64_t>(out.back().last) + 1 == piece.first) {
                out.back().last = piece.last;
            } else {
                out.push_back(std::move(piece));
            }
            lo = hi + 1;
        }
    }
    return out;
}

void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string Encode(const std::vector<Range>& ranges) {
    std::string texts;
    std::unordered_map<std::string, uint32_t> offsets;
    std::vector<std::pair<uint32_t, uint8_t>> refs;
    for (const auto& r : ranges) {
        if (r.text.size() > 255) Fail("region text longer than 255 bytes: " + r.text);
        auto [it, added] = offsets.emplace(r.text, static_cast<uint32_t>(16 + texts.size()));
        if (added) texts += r.text;
        if (it->second > 0xffffffU) Fail("region texts exceed the 3-byte offset");
        refs.emplace_back(it->second, static_cast<uint8_t>(r.text.size()));
    }
    const uint32_t first_index = static_cast<uint32_t>(16 + texts.size());
    const uint32_t last_index = first_index + 12 * static_cast<uint32_t>(ranges.size() - 1);
    const uint32_t first_prefix = last_index + 12;
    const uint32_t last_prefix = first_prefix + 9 * 255;

    std::string out;
    Put32(out, first_index);
    Put32(out, last_index);
    Put32(out, first_prefix);
    Put32(out, last_prefix);
    out += texts;
    for (size_t i = 0; i < ranges.size(); ++i) {
        Put32(out, ranges[i].first);
        Put32(out, ranges[i].last);
        for (int b = 0; b < 3; ++b) out.push_back(static_cast<char>((refs[i].first >> (8 * b)) & 0xff));
        out.push_back(static_cast<char>(refs[i].second));
    }
    size_t r = 0;
    for (uint32_t octet = 0; octet < 256; ++octet) {
        const size_t begin = r;
        while (r < ranges.size() && (ranges[r].first >> 24) == octet) ++r;
        if (r == begin) Fail("no range for first octet " + std::to_string(octet));
        out.push_back(static_cast<char>(octet));
        Put32(out, static_cast<uint32_t>(begin));
        Put32(out, static_cast<uint32_t>(r - 1));
    }
    return out;
}

void WriteWhole(const std::string& path, const std::string& data) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) Fail("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) Fail("cannot rename " + tmp + " to " + path);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) break;
        opt[argv[i] + 2] = argv[i + 1];
    }
    auto need = [&](const char* k) -> const std::string& {
        auto it = opt.find(k);
        if (it == opt.end()) Fail(std::string("missing --") + k);
        return it->second;
    };
    try {
        std::vector<Range> ranges;
        if (opt.count("ranges")) {
            ranges = Normalise(ReadRangeLines(need("ranges")));
        } else {
            const Table table = ReadTable(need("table"));
            ranges = Normalise(ReadGeoip(need("geoip"), table, need("countries"), need("translations")));
            if (opt.count("ip2region")) ranges = MergeIp2region(ranges, Normalise(ReadIp2region(need("ip2region"))));
            ranges = OverlayReserved(ranges, table.reserved);
        }
        ranges = CoverAndSplit(ranges);
        WriteWhole(need("out"), Encode(ranges));
        std::printf("regiondb: %zu ranges written to %s\n", ranges.size(), need("out").c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "regiondb: %s\n", e.what());
        return 1;
    }
    return 0;
}
