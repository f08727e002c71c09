// Domain, port and origin-address checks, and the values allowed into nginx text.
#include "modules/site_checks.h"

#include <gtest/gtest.h>

#include "modules/site_fixture.h"
#include "public/resolver.h"

namespace pl::modules {
namespace {

// Replaces name lookup for the length of each test, so no result depends on real DNS:
// origin.example.com has one address and any other host fails to resolve. Rows with resolve set
// can therefore tell a name that is merely unknown from one that is malformed.
class DomainPortChecks : public ::testing::Test {
protected:
    void SetUp() override {
        pub::SetResolver([](const std::string& host) -> Result<std::vector<std::string>> {
            if (host == "origin.example.com") return std::vector<std::string>{"192.0.2.7"};
            return Err("lookup " + host + ": no such host");
        });
    }
    // The resolver is set through a free function and is not held by the fixture, so it is taken
    // back here; otherwise later tests in the same process would still get the canned answers.
    void TearDown() override { pub::SetResolver(nullptr); }
};

TEST_F(DomainPortChecks, Table) {
    struct Case {
        std::vector<std::string> entries;
        bool ports_allowed, resolve;
        std::string text;
        int code;
    };
    const Case cases[] = {
        // domains
        {{" a.example.com:8080 "}, false, false, " a.example.com:8080 ", kBadAddress},
        {{"b.example.com", "a.example.com:8080"}, false, false, "a.example.com:8080", kBadAddress},
        {{"*.example.com"}, false, false, "", kDomainPortOk},
        {{"https://a.example.com"}, false, false, "", kDomainPortOk},
        {{"localhost"}, false, false, "localhost", kBadAddress},
        {{"例子.com"}, false, false, "例子.com", kBadAddress},
        {{"300.1.1.1"}, false, false, "300.1.1.1", kBadAddress},
        {{"1.2.3"}, false, false, "1.2.3", kBadAddress},
        {{"a.example.com;"}, false, false, "a.example.com;", kBadAddress},
        {{}, false, false, "", kDomainPortOk},
        // origins
        {{"10.0.0.2:99999"}, true, true, "99999", kBadPort},
        {{"10.0.0.2:080"}, true, true, "080", kBadPort},
        {{"no-such-name.invalid"}, true, true, "no-such-name.invalid", kNotResolved},
        {{"https://10.0.0.2"}, true, true, "", kDomainPortOk},
        {{"origin.example.com:8443", "10.0.0.3"}, true, true, "", kDomainPortOk},
        {{"no-such-name.invalid"}, true, false, "", kDomainPortOk},
        // the host part of host:port is checked as well
        {{"no-such-name.invalid:8080"}, true, true, "no-such-name.invalid", kNotResolved},
        {{"bad host:8080"}, true, false, "bad host", kBadAddress},
        {{"a.example.com;x:80"}, true, false, "a.example.com;x", kBadAddress},
        {{"::1"}, true, false, "::1", kBadAddress},
        {{"[2001:db8::1]:443"}, true, false, "[2001:db8::1]:443", kBadAddress},
    };
    for (const auto& c : cases) {
        // back() on an empty vector is undefined, and one row has no entries, hence the fixed
        // label.
        SCOPED_TRACE(c.entries.empty() ? "(none)" : c.entries.back());
        EXPECT_EQ(CheckDomainPort(c.entries, c.ports_allowed, c.resolve), std::make_pair(c.text, c.code));
    }
    EXPECT_EQ(ReturnDomainPortCheck({"10.0.0.2:0"}, true, false).Error(), "域名端口【0】不正确,端口范围为1-65535");
    EXPECT_EQ(ReturnDomainPortCheck({"x"}, false, false).Error(), "域名地址【x】不正确,正确填写示例：</br>192.168.10.11");
    EXPECT_EQ(ReturnDomainPortCheck({"nx.example.com"}, true, true).Error(), "域名【nx.example.com】未解析，请先解析域名！");
    EXPECT_FALSE(ReturnDomainPortCheck({"origin.example.com"}, true, true));
}

TEST(StringToLower, UnicodeAndOrder) {
    // The letters outside ASCII are lowered too, which a byte-wise tolower in the C locale would
    // not do. The empty entry keeps its place, so positions in the result match the input.
    EXPECT_EQ(StringToLower({"A.COM", "b.Com", "ÄÖ.Example", ""}),
              (std::vector<std::string>{"a.com", "b.com", "äö.example", ""}));
}

TEST(NginxValues, RefusedCharactersAndFields) {
    // In nginx text these characters end a directive, open or close a block, quote a string or
    // start a comment, so one of them inside a value could change the lines around it.
    for (const char* bad : {"a;b", "a\nb", "a\rb", "{", "}", "\"x\"", "'x'", "x#y"})
        EXPECT_TRUE(CheckNginxValue("host", bad)) << bad;
    EXPECT_FALSE(CheckNginxValue("host", "$host_optimize"));

    using Edit = void (*)(types::SiteJson&);
    // Each row damages one field; the first member is the text the error must contain, so the
    // message has to name the right field. The ftp row holds no refused character: the protocol is
    // judged by its value.
    const std::pair<const char*, Edit> cases[] = {
        {"polling_algorithm", [](types::SiteJson& s) { s.Server.Upstream.PollingAlgorithm = "ip_hash;\n}"; }},
        {"host", [](types::SiteJson& s) { s.Server.Upstream.Host = "a.com; return 200"; }},
        {"回源协议", [](types::SiteJson& s) { s.Server.Upstream.SourceProtocol = "ftp"; }},
        {"upstream.server", [](types::SiteJson& s) { s.Server.Upstream.Server[0].Address = "10.0.0.2;"; }},
        {"proxy_read_timeout", [](types::SiteJson& s) { s.Server.ProxyInfo.ProxyReadTimeout = "5s; }"; }},
        {"max_body_size", [](types::SiteJson& s) { s.Server.Client.MaxBodySize = "1m#"; }},
        {"端口", [](types::SiteJson& s) { s.Server.ListenPort = {"80;"}; }},
        {"match_arguments", [](types::SiteJson& s) {
             types::LocationJson l;
             l.MatchPriority = "^~";
             l.MatchArguments = "/a { }";
             s.Server.Location.LocationTilde = {l};
         }},
        {"匹配内容", [](types::SiteJson& s) { s.Server.Location.LocationStar = {types::LocationJson{}}; }},
        {"匹配方式", [](types::SiteJson& s) {
             types::LocationJson l;
             // The argument is a usable "/", so only the match type can be at fault; the default
             // LocationJson in the row before is reported for its content instead.
             l.MatchPriority = "!";
             l.MatchArguments = "/";
             s.Server.Location.LocationStar = {l};
         }},
    };
    for (const auto& [what, edit] : cases) {
        auto s = pl::testing::NewSite("a_com_0", {"a.com"});
        // The untouched site must pass first, which proves that the error below comes from the
        // edit alone.
        ASSERT_FALSE(CheckSiteTextValues(s));
        edit(s);
        const auto e = CheckSiteTextValues(s);
        EXPECT_NE(e.Error().find(what), std::string::npos) << what << ": " << e.Error();
    }
    // The user include text is the administrator's own nginx text.
    auto s = pl::testing::NewSite("a_com_0", {"a.com"});
    // Braces, a semicolon and a # are refused in the fields above but must pass here.
    s.Server.UserIncludeText = "location /x { return 204; } # own";
    EXPECT_FALSE(CheckSiteTextValues(s));
}

}  // namespace
}  // namespace pl::modules
