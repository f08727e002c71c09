/*
 * Tests the lookup of an IP address's region on two sets of data: a tiny fixture, whose records
 * the tests know in full, and the file embedded in the program. UseFixture puts the fixture behind
 * the GetIPArea functions, which give the raw text, the split fields or a short joined name. The
 * loading tests change single numbers in a copy of the fixture and expect IpSearch::Load to refuse
 * it, or a lookup to answer with nothing. The last test runs the project's tool to check that the
 * fixture still matches its text form.
 */
#include "public/ip_search.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/common/fsutil.h"
#include "core/embed.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

// Built from the source path set at compile time, so the working directory does not matter.
const std::string kFixtureDir = std::string(PALISOR_SOURCE_DIR) + "/tests/fixtures/region";

std::string Fixture() {
    auto r = common::ReadFile(kFixtureDir + "/tiny.dat");
    EXPECT_TRUE(r.ok()) << r.err().Error();
    return r.value();
}

// The assertion leaves only this helper; the calling test goes on after a failure.
void UseFixture() { ASSERT_FALSE(UseIpDataForTest(Fixture())); }

TEST(IpToLong, PartsAreDecimalModulo32Bits) {
    struct Case {
        const char* ip;
        uint32_t want;
        bool err;
    } cases[] = {
        {"1.2.3.4", 16909060, false},
        {"256.0.0.1", 1, false},
        {"a.2.3.4", 131844, true},     // only the first part's failure is reported
        {"1.2.x.4", 16908292, false},  // later parts count as 0 silently
        {"1.2.3.4.5", 16909060, false},
        {"-1.0.0.0", 0xff000000u, false},
        {"1.2.3", 0, true},
        {"", 0, true},
    };
    for (const auto& c : cases) {
        auto r = IpToLong(c.ip);
        // The number is read for failed rows too: "a.2.3.4" gives both an error and 131844, the
        // value of 0.2.3.4.
        EXPECT_EQ(r.value(), c.want) << c.ip;
        EXPECT_EQ(!r.ok(), c.err) << c.ip;
    }
}

TEST(IpSearchFixture, LookupsFindTheRangeOrNothing) {
    UseFixture();
    // The texts have eleven fields split by bars, and an empty field keeps its bar. An empty
    // result means that no region was found or the input was not an address.
    struct Case {
        const char* ip;
        const char* want;
    } cases[] = {
        {"1.2.3.4", "亚洲|中国|福建|福州||电信|350100|China|CN|119.306239|26.075302"},
        {"1.0.0.0", "大洋洲|澳大利亚||||||Australia|AU||"},  // first address of an octet: its first record
        {"1.255.255.255", "亚洲|中国|北京|北京|朝阳|联通|110105|China|CN|116.405285|39.904989"},  // its last
        {"1.1.1.1", ""},                                  // a gap of the data: no region
        {"100.200.1.2", "亚洲|日本||||||Japan|JP||"},     // an octet with a single record
        {"223.255.255.255", "亚洲|中国||||||China|CN||"},
        {"8.8.8.8", "北美洲|美国|加利福尼亚|山景城||Google||United States|US|-122.0838|37.386"},
        {"::ffff:1.2.3.4", "|保留|||||||||"},  // looked up as 0.2.3.4
        {"::1", ""},
        {"abc", ""},
        {"", ""},
        {"01.2.3.4", ""},  // not an address
        {"1.2.3.256", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetIPAreaSrc(c.ip), c.want) << c.ip;
}

TEST(IpSearchFixture, InfoFollowsTheLanguage) {
    UseFixture();
    // Loopback and private addresses get a fixed name in the asked language, not the country from
    // the data.
    for (const char* ip : {"127.0.0.1", "10.1.2.3"}) {
        EXPECT_EQ(GetIPAreaIpInfo(ip, "CN").Country, "内网地址") << ip;
        EXPECT_EQ(GetIPAreaIpInfo(ip, "EN").Country, "intranet") << ip;
    }
    for (const char* ip : {"::1", "abc", ""}) {
        IpAreaInfo want;
        want.Country = "内网地址";
        const IpAreaInfo got = GetIPAreaIpInfo(ip, "CN");
        EXPECT_EQ(got.Country, want.Country) << ip;
        // Walks the fields other than Country, which alone is filled when there is nothing to look
        // up.
        for (const std::string* f : {&got.Continent, &got.Province, &got.City, &got.District, &got.Isp,
                                     &got.AreaCode, &got.NameEn, &got.CountryCode, &got.Longitude, &got.Latitude})
            EXPECT_EQ(*f, "") << ip;
    }

    const IpAreaInfo cn = GetIPAreaIpInfo("1.2.3.4", "CN");
    EXPECT_EQ(cn.Continent, "亚洲");
    EXPECT_EQ(cn.Country, "中国");
    EXPECT_EQ(cn.Province, "福建");
    EXPECT_EQ(cn.City, "福州");
    EXPECT_EQ(cn.District, "");
    EXPECT_EQ(cn.Isp, "电信");
    EXPECT_EQ(cn.AreaCode, "350100");
    EXPECT_EQ(cn.NameEn, "China");
    EXPECT_EQ(cn.CountryCode, "CN");
    EXPECT_EQ(cn.Longitude, "119.306239");
    EXPECT_EQ(cn.Latitude, "26.075302");

    const IpAreaInfo en = GetIPAreaIpInfo("1.2.3.4", "EN");
    // In English the country is the code and the Chinese province and city are dropped, but the
    // operator stays as the data has it.
    EXPECT_EQ(en.Country, "CN");
    EXPECT_EQ(en.Province, "");
    EXPECT_EQ(en.City, "");
    EXPECT_EQ(en.Isp, "电信");
    EXPECT_EQ(en.NameEn, "China");
}

std::string English() { return "EN"; }

TEST(IpSearchFixture, BriefJoinsFiveNamesAndFoldsBlanksOnce) {
    UseFixture();
    // Joining five names with two empty ones in a row gives three blanks between 广东 and 移动. A
    // single pass that turns two blanks into one leaves two. Blanks at the end are cut, as the
    // bare 日本 below shows.
    EXPECT_EQ(GetIPAreaBrief("1.2.4.5"), "中国 广东  移动");  // two empty names leave two blanks
    EXPECT_EQ(GetIPAreaBrief("1.255.255.1"), "中国 北京 北京 朝阳 联通");
    EXPECT_EQ(GetIPAreaBrief("100.0.0.1"), "日本");
    EXPECT_EQ(GetIPAreaBrief("127.0.0.1"), "内网地址");
    SetLanguageSource(&English);
    EXPECT_EQ(GetIPAreaBrief("1.2.4.5"), "CN  移动");
    EXPECT_EQ(GetIPAreaBrief("127.0.0.1"), "intranet");
    // The language source is shared by the whole process; without the reset, later tests would get
    // English names.
    SetLanguageSource(nullptr);
}

// Stores the number with its lowest byte first, in place; the four bytes must already exist in d.
void Put32(std::string& d, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t Get32(const std::string& d, size_t off) {
    uint32_t v = 0;
    // Without the cast, a byte from 0x80 up could be sign-extended and spoil the higher bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[off + static_cast<size_t>(i)]);
    return v;
}

TEST(IpSearchLoad, BrokenFilesAreRefusedNotCrashed) {
    const std::string good = Fixture();
    ASSERT_TRUE(IpSearch::Load(good).ok());
    EXPECT_EQ(IpSearch::Load(good).value()->prefix_count(), 256u);
    // The header's four numbers are the offsets of the first and last index record and of the
    // prefix table's start and end. In a prefix entry, the octet's first record number is at byte
    // 1 and its last at byte 5.
    const uint32_t first_prefix = Get32(good, 8);
    struct Case {
        const char* name;
        std::string data;
    };
    // Each case after the first is a copy of the good file with one thing broken, so the refusal
    // can be traced to that one check.
    std::vector<Case> cases;
    cases.push_back({"empty", ""});
    cases.push_back({"header only", good.substr(0, 16)});
    cases.push_back({"cut before the prefix table ends", good.substr(0, good.size() - 5)});
    {
        std::string d = good;
        Put32(d, 0, 4);  // index inside the header
        cases.push_back({"index offset in header", d});
    }
    {
        std::string d = good;
        // Index records are 12 bytes long, so 5 more cannot be a whole number of them.
        Put32(d, 4, Get32(d, 4) + 5);  // not a whole number of records
        cases.push_back({"ragged index", d});
    }
    {
        std::string d = good;
        // Close to the top of 32 bits: adding 16 or more in 32-bit arithmetic would wrap round to
        // a small offset.
        Put32(d, 12, 0xfffffff0u);
        cases.push_back({"prefix table past the end", d});
    }
    {
        std::string d = good;
        Put32(d, first_prefix + 5, 0x7fffffffu);  // octet 0's last record far outside the index
        cases.push_back({"prefix entry outside the index", d});
    }
    {
        std::string d = good;
        Put32(d, first_prefix + 1, 3);  // first record after the last one
        Put32(d, first_prefix + 5, 1);
        cases.push_back({"prefix entry reversed", d});
    }
    for (const auto& c : cases) EXPECT_FALSE(IpSearch::Load(c.data).ok()) << c.name;
}

TEST(IpSearchLoad, TextOutsideTheFileGivesNothing) {
    std::string d = Fixture();
    auto base = IpSearch::Load(d);
    ASSERT_TRUE(base.ok());
    ASSERT_NE(base.value()->Get("8.8.8.8"), "");
    // Point every record's text past the end of the file.
    const uint32_t first = Get32(d, 0), last = Get32(d, 4);
    // The second header number is the offset of the last record itself, hence the "<=".
    for (uint32_t at = first; at <= last; at += 12) {
        // Bytes 8 to 10 hold the text's offset and byte 11 its length. 0xffffff is far beyond this
        // small file. Load still accepts the data, so the lookup has to check the bounds itself.
        d[at + 8] = d[at + 9] = d[at + 10] = static_cast<char>(0xff);
        d[at + 11] = 10;
    }
    auto broken = IpSearch::Load(d);
    ASSERT_TRUE(broken.ok());
    EXPECT_EQ(broken.value()->Get("8.8.8.8"), "");
}

TEST(IpSearchLoad, MissingOrCorruptEmbeddedFileIsLoggedAndAnswersEmpty) {
    pl::testing::TempHome home;
    // Either way the caller gets an object it can ask, not a null pointer, and the answers are
    // empty.
    for (const char* name : {"no-such-region.dat", "static/index.html"}) {
        auto inst = detail::LoadIpDat(name);
        ASSERT_NE(inst, nullptr) << name;
        EXPECT_EQ(inst->Get("8.8.8.8"), "") << name;
        EXPECT_EQ(inst->Get("127.0.0.1"), "") << name;
    }
}

TEST(IpSearchEmbedded, ShippedFileCoversEveryOctetWithRealNames) {
    auto f = embed::Find(kIpDataName);
    ASSERT_TRUE(f);
    auto inst = IpSearch::Load(f->data);
    ASSERT_TRUE(inst.ok()) << inst.err().Error();
    EXPECT_EQ(inst.value()->prefix_count(), 256u);

    EXPECT_EQ(GetIPAreaSrc("127.0.0.1"), "|保留|||||||||");
    EXPECT_EQ(GetIPAreaSrc("192.168.1.1"), "|保留|||||||||");
    EXPECT_EQ(GetIPAreaSrc("255.255.255.255"), "|保留|||||||||");
    // Chinese addresses carry province, city and operator (the maps and province figures use them).
    EXPECT_EQ(GetIPAreaSrc("114.114.114.114"), "亚洲|中国|江苏省|南京市||||China|CN||");
    EXPECT_EQ(GetIPAreaSrc("1.0.1.5"), "亚洲|中国|福建省|福州市||电信||China|CN||");
    EXPECT_EQ(GetIPAreaBrief("202.96.128.86"), "中国 广东省 广州市 电信");
    EXPECT_EQ(GetIPAreaIpInfo("8.8.8.8", "CN").Country, "美国");
    EXPECT_EQ(GetIPAreaIpInfo("8.8.8.8", "CN").Continent, "北美洲");
    EXPECT_EQ(GetIPAreaIpInfo("8.8.8.8", "EN").Country, "US");
    EXPECT_EQ(GetIPAreaIpInfo("10.1.2.3", "CN").Country, "内网地址");
}

TEST(IpSearchEmbedded, FirstUseFromManyThreadsAgrees) {
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    // The vector has its full size before the threads start and each writes only its own slot, so
    // no lock is needed. i is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = GetIPAreaSrc("114.114.114.114"); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, "亚洲|中国|江苏省|南京市||||China|CN||");
}

// The fixture is exactly what the project's tool makes of its text form.
TEST(RegionTool, FixtureMatchesTheToolOutput) {
    pl::testing::TempHome home;
    const std::string out = home.Home("tiny.dat");
    const std::string tool = std::string(PALISOR_BINARY_DIR) + "/palisor_regiondb";
    const std::string in = kFixtureDir + "/tiny.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The cast matters because execl takes variable arguments, and its end mark must have
        // pointer size.
        execl(tool.c_str(), tool.c_str(), "--ranges", in.c_str(), "--out", out.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and the output buffers copied
        // from the parent, which would otherwise run and print twice.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto made = common::ReadFile(out);
    ASSERT_TRUE(made.ok());
    // Compared byte for byte, so a change to tiny.txt or to the tool's format needs tiny.dat made
    // again.
    EXPECT_EQ(made.value(), Fixture());
}

}  // namespace
}  // namespace pl::pub
