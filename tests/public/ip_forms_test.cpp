// Address forms of the allow and deny lists and the IP groups.
#include "public/ip_forms.h"

#include <gtest/gtest.h>

namespace pl::pub {
namespace {

// Packs four octets with the first one highest: N(192, 0, 2, 7) is 0xC0000207. The parameters are
// unsigned so that shifting 192 by 24 bits stays within the type.
constexpr uint32_t N(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(IpForms, ImportLines) {
    struct Case {
        const char* line;
        const char* error;  // nullptr: accepted
        IpLine::Kind kind = IpLine::kV4;
        uint32_t start = 0, end = 0;
        const char* text = "";
    } cases[] = {
        {"192.0.2.7", nullptr, IpLine::kV4, N(192, 0, 2, 7), N(192, 0, 2, 7), ""},
        {"0.0.0.0", nullptr, IpLine::kV4, 0, 0, ""},
        {"255.255.255.255", nullptr, IpLine::kV4, 0xFFFFFFFFu, 0xFFFFFFFFu, ""},
        {"192.0.2.0/24", nullptr, IpLine::kV4, N(192, 0, 2, 0), N(192, 0, 2, 255), ""},
        // The address as written starts the range; only the low bits of the end are set.
        {"192.0.2.5/24", nullptr, IpLine::kV4, N(192, 0, 2, 5), N(192, 0, 2, 255), ""},
        {"192.0.2.7/32", nullptr, IpLine::kV4, N(192, 0, 2, 7), N(192, 0, 2, 7), ""},
        {"0.0.0.0/0", nullptr, IpLine::kV4, 0, 0xFFFFFFFFu, ""},
        {"10.1.2.3/1", nullptr, IpLine::kV4, N(10, 1, 2, 3), 0x7FFFFFFFu, ""},
        {"192.0.2.9-192.0.2.1", nullptr, IpLine::kV4, N(192, 0, 2, 9), N(192, 0, 2, 1), ""},
        {"0.0.0.0-255.255.255.255", nullptr, IpLine::kV4, 0, 0xFFFFFFFFu, ""},
        {"2001:db8::1", nullptr, IpLine::kV6, 0, 0, "2001:db8::1"},
        {"::ffff:1.2.3.4", nullptr, IpLine::kV6, 0, 0, "::ffff:1.2.3.4"},
        {"2001:db8::/5", nullptr, IpLine::kV6, 0, 0, "2001:db8::/5"},
        {"2001:db8::/128", nullptr, IpLine::kV6, 0, 0, "2001:db8::/128"},
        {"2001:db8::/64/junk", nullptr, IpLine::kV6, 0, 0, "2001:db8::/64"},
        {"2001:db8::/4", kIpInvalid},
        {"2001:db8::/129", kIpInvalid},
        {"2001:db8::/x", "parsing \"x\": invalid syntax"},
        {"2001:db8::/", "parsing \"\": invalid syntax"},
        {"2001:db8::/99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
        {"192.0.2.0/33", kIpInvalid},
        {"300.1.1.1/24", kIpInvalid},
        {"1.2.3.4-1.2.3.256", kIpInvalid},
        {"1.2.3.4/", kIpMalformed},
        {"010.0.0.1", kIpMalformed},
        {"1.2.3", kIpMalformed},
        {"#ip_group:office", kIpMalformed},
        {"example.com", kIpMalformed},
        {"1.2.3.4 - 1.2.3.5", kIpMalformed},
    };
    for (const auto& c : cases) {
        auto r = ParseIpImportLine(c.line);
        if (c.error) {
            // A line accepted by mistake gives the empty string, which matches no expected
            // message, so the row fails without reading an error that is not there.
            EXPECT_EQ(r.ok() ? std::string() : r.err().Error(), c.error) << c.line;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.line << ": " << r.err().Error();
        EXPECT_EQ(r->kind, c.kind) << c.line;
        EXPECT_EQ(r->start, c.start) << c.line;
        EXPECT_EQ(r->end, c.end) << c.line;
        EXPECT_EQ(r->text, c.text) << c.line;
    }
}

TEST(IpForms, Ipv6EntriesAndIpv4Numbers) {
    // Stricter than the import lines: a second slash, as in "2001:db8::/64/8", is refused here,
    // and so is an IPv4 address.
    struct Case {
        const char* text;
        const char* error;
    } v6[] = {
        {"2001:db8::/32", nullptr}, {"2001:db8::1", nullptr},    {"2001:db8::/5", nullptr},
        {"2001:db8::/4", kIpInvalid}, {"2001:db8::/129", kIpInvalid}, {"2001:db8::/64/8", kIpInvalid},
        {"2001:db8::/x", "parsing \"x\": invalid syntax"},           {"10.0.0.1", kIpMalformed},
        {"2001:zz8::/64", kIpMalformed}, {"", kIpMalformed},
    };
    for (const auto& c : v6) {
        Err e = CheckIpv6Entry(c.text);
        // The empty string stands for acceptance on both sides.
        EXPECT_EQ(e ? e.Error() : std::string(), c.error ? c.error : "") << c.text;
    }
    EXPECT_EQ(Ipv4Number("10.0.0.1"), N(10, 0, 0, 1));
    EXPECT_EQ(Ipv4Number("255.255.255.255"), 0xFFFFFFFFu);
    // Only a plain dotted address counts: no mapped form, leading zero, octet above 255, missing
    // part or prefix length.
    for (const char* bad : {"::ffff:10.0.0.1", "010.0.0.1", "10.0.0.256", "10.0.0", "10.0.0.1/32", ""})
        EXPECT_FALSE(Ipv4Number(bad)) << bad;
    EXPECT_EQ(NetworkEnd(N(10, 0, 0, 0), 8), N(10, 255, 255, 255));
    EXPECT_EQ(NetworkEnd(N(10, 0, 0, 9), 32), N(10, 0, 0, 9));
    // Length 0 is the edge case: it must set all 32 bits, and C++ does not define shifting a
    // 32-bit value by 32.
    EXPECT_EQ(NetworkEnd(5, 0), 0xFFFFFFFFu);
}

TEST(IpForms, GroupMembers) {
    // network tells whether a prefix length was written, not how many addresses it covers:
    // "2001:db8::/128" is a network, "2001:db8::1" is not. Ranges with a dash, which the import
    // lines accept, are malformed as group members.
    struct Case {
        const char* text;
        const char* error;
        bool v6 = false, network = false;
    } cases[] = {
        {"10.0.0.1", nullptr, false, false},
        {"10.0.1.0/24", nullptr, false, true},
        {"2001:db8::1", nullptr, true, false},
        {"2001:db8::/5", nullptr, true, true},
        {"2001:db8::/128", nullptr, true, true},
        // A mapped address is one member, of the IPv6 kind.
        {"::ffff:1.2.3.4", nullptr, true, false},
        {"2001:db8::/4", kIpInvalid},
        {"2001:db8::/x", "parsing \"x\": invalid syntax"},
        {"300.1.1.1/24", kIpInvalid},
        {"10.0.0.0/40", kIpInvalid},
        {"1.2.3.4/", kIpMalformed},
        {"192.168.10.1-192.168.10.255", kIpMalformed},
        {"office", kIpMalformed},
    };
    for (const auto& c : cases) {
        auto r = ParseGroupMember(c.text);
        if (c.error) {
            // As in the import test, a member accepted by mistake shows up as an empty message.
            EXPECT_EQ(r.ok() ? std::string() : r.err().Error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.err().Error();
        EXPECT_EQ(r->v6, c.v6) << c.text;
        EXPECT_EQ(r->network, c.network) << c.text;
    }
}

}  // namespace
}  // namespace pl::pub
