/*
 * Checks the text validators with tables of accepted and refused inputs, mostly at the edges:
 * number ranges, leading zeros, signs, missing parts and empty text. The named patterns come
 * first, then hosts, addresses, ports and URLs, and last the parts that the URL parser returns.
 * The validators differ on purpose-built inputs such as "+80", so each table stands for its own
 * function and cannot be carried over to another.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "public/validate/url.h"
#include "public/validate/validate.h"

namespace pl::validate {
namespace {

TEST(Validate, NamedPatternsCompileAndMatch) {
    // A pattern that does not compile would show up only when it is first used, so each name is
    // looked up and its state checked here.
    for (const char* name : {"dotAndNumber", "host", "email", "admin_path", "chinese", "double_byte", "base63"}) {
        const re2::RE2* re = Regexp(name);
        ASSERT_NE(re, nullptr) << name;
        EXPECT_TRUE(re->ok()) << name << ": " << re->error();
    }
    EXPECT_EQ(Regexp("nope"), nullptr);
    // An unknown name is a plain "no match" and not an error, so a mistyped name makes Match
    // refuse everything.
    EXPECT_FALSE(Match("nope", "x"));

    struct Case {
        const char* name;
        const char* text;
        bool match;
    } cases[] = {
        {"email", "a.b@example.com", true},
        {"email", "root@[10.0.0.1]", true},
        {"email", "no-at.example.com", false},
        {"admin_path", "/admin-1/x.y_z", true},
        {"admin_path", "/admin path", false},
        {"chinese", "abc\xe4\xb8\xad", true},  // anywhere in the text
        {"chinese", "abc", false},
        {"double_byte", "caf\xc3\xa9", false},  // U+00E9 is below U+0100
        {"double_byte", "x\xe2\x80\x94", true},  // U+2014
        {"base63", "user_id9", true},
        {"base63", "user.id", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Match(c.name, c.text), c.match) << c.name << " " << c.text;
}

TEST(Validate, IsHost) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"10.0.0.5", true},      {"10.0.0.256", false}, {"10.0.0", false},        {"010.0.0.5", false},
        {"0.0.0.0", true},       {"1.2.3.4.5", false},  {"10.0.0.5:8379", true},  {"abc.def", true},
        {"abc.def:443", true},   {"localhost", false},  {"a b.com", false},       {"::1", false},
        {"x_y-z.example.com", true}, {"abc.def:", false}, {"", false},            {"...", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsHost(c.text), c.ok) << c.text;
}

TEST(Validate, IpAndCidrTexts) {
    struct Case {
        const char* text;
        bool ip, cidr;
    } cases[] = {
        {"1.2.3.4", true, false},        {"01.2.3.4", false, false},     {"::1", true, false},
        {"fe80::1%eth0", false, false},  {"1.2.3.4:80", false, false},   {" 1.2.3.4", false, false},
        {"::ffff:1.2.3.4", true, false}, {"1.2.3.4/0", false, true},     {"1.2.3.5/32", false, true},
        {"1.2.3.4/33", false, false},    {"2001:db8::/128", false, true}, {"2001:db8::/129", false, false},
        {"1.2.3.4/", false, false},      {"/24", false, false},          {"1.2.3.4/+8", false, false},
        {"1.2.3.4/24/1", false, false},  {"1.2.3/24", false, false},     {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsIpText(c.text), c.ip) << c.text;
        EXPECT_EQ(IsCidr(c.text), c.cidr) << c.text;
    }
}

// The text is read as a number from 1 to 65535, so "+80" and "0080" pass, which a caller that
// copies the text into a configuration must expect. A number too long for the integer type is
// refused and does not wrap.
TEST(Validate, IsPort) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1", true},     {"65535", true},  {"0", false},  {"65536", false}, {"80a", false},
        {"", false},     {"+80", true},    {"0080", true}, {"-80", false},  {"-0", false},
        {"99999999999999999999", false},   {"+", false},  {" 80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPort(c.text), c.ok) << c.text;
}

TEST(Validate, IsUrl) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"http://abc.com", true},
        {"https://abc.com:8443/a/b?x=1#frag", true},
        {"ftp://files.example.com/x", true},
        {"http://[::1]:80/", true},
        {"http://user:pw@host.com/", true},
        {"abc.com", false},
        {"/path/only", false},
        {"mailto:a@b.com", false},
        {"http://", false},
        {"http://a b.com/", false},
        {"http://a.com:abc/", false},
        {"http://a.com/%zz", false},
        {"http://a.com/#%zz", false},
        {"http://a.com/\n", false},
        {"", false},
        {"1http://a.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUrl(c.text), c.ok) << c.text;
}

TEST(Url, Parts) {
    // Each part has its own treatment: the scheme is lowered, the host keeps its case and port,
    // user info and path are decoded, and the query stays raw. The user info is split off before
    // decoding, so the "@" from %40 does not end it early.
    auto u = ParseUrl("HTTPS://u%40x@Example.com:8443/a%20b?q=1#top");
    ASSERT_TRUE(u.ok()) << u.err().Error();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->userinfo, "u@x");
    EXPECT_EQ(u->host, "Example.com:8443");
    EXPECT_EQ(u->path, "/a b");
    EXPECT_EQ(u->raw_query, "q=1");
    EXPECT_EQ(u->fragment, "top");
    // The request form keeps "#" in the path.
    auto r = ParseRequestUri("/x#y");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->path, "/x#y");
    EXPECT_FALSE(ParseUrl(":nothing").ok());
    // Either outcome is accepted, a refusal or a result without a host; what must not happen is
    // that a host is read out of this text.
    EXPECT_FALSE(ParseUrl("a:b/c:d").ok() && ParseUrl("a:b/c:d")->host != "");
}

}  // namespace
}  // namespace pl::validate
