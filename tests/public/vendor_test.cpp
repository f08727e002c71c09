// The vendor cloud client against the loopback vendor: payload encoding, what each endpoint kind
// gets added, the binding login's stored account, and how replies turn into results, errors or
// the re-bind reply.
#include "public/vendor.h"

#include <gtest/gtest.h>

#include "core/authorization/server_id.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/convert.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/vendor_standin.h"

namespace pl::pub {
namespace {

using pl::testing::ReadText;
using pl::testing::VendorStandin;

// Checks how PanelRequest turns a parameter object into a vendor call, and the vendor's answer
// into a result, an error or a re-bind reply. The encoding tests need no server; the fixture tests
// set an answer on the loopback vendor, send the request and then look at the call it recorded.
// The account file data/.userinfo links these steps: a binding login writes it, later calls take
// their keys from it, and its uid decides which re-bind text comes back.
Json J(std::string_view t) { return JsonDecode(t).value(); }

TEST(PanelEncrypt, QueryStringAsHex) {
    // A space becomes a plus sign before the text is turned into lower-case hex, so a=x+y gives 61
    // 3d 78 2b 79.
    EXPECT_EQ(PanelEncrypt(J(R"({"a":"x y"})")), "613d782b79");
    EXPECT_EQ(PanelEncrypt(Json::object()), "");
    // The value's type decides its text: a boolean becomes a word, -2.9 is cut toward zero to -2,
    // and lists and objects become compact JSON that is then percent-encoded. Keys are encoded
    // like values, while ~ - _ . stay as they are.
    struct Case {
        std::string payload, text;
    } cases[] = {
        {R"({"b":true,"f":-2.9,"n":12})", "b=true&f=-2&n=12"},
        {R"({"l":[1,"a"],"o":{"k":"v"}})", "l=%5B1%2C%22a%22%5D&o=%7B%22k%22%3A%22v%22%7D"},
        {R"({"k&=":"~-_."})", "k%26%3D=~-_."},
    };
    for (const auto& c : cases) {
        auto back = PanelDecrypt(PanelEncrypt(J(c.payload)));
        EXPECT_FALSE(back.ok());  // a query string is no JSON
        std::string hex = PanelEncrypt(J(c.payload)), text;
        // Two hex digits make one byte of the query string, hence the step of two: 62 and 3d give
        // "b=".
        for (size_t i = 0; i < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(text, c.text) << c.payload;
    }
    // A null has no query form and throws; it is not sent as an empty value.
    EXPECT_THROW(PanelEncrypt(J(R"({"a":null})")), std::exception);
}

TEST(PanelDecrypt, HexOfEitherCaseThenJson) {
    EXPECT_EQ(PanelDecrypt("7B2261223A317D").value(), J(R"({"a":1})"));
    EXPECT_EQ(PanelDecrypt("7b2261223a317d").value(), J(R"({"a":1})"));
    // Half a byte at the end and digits that are not hex both come back as an error value, not as
    // an exception.
    EXPECT_FALSE(PanelDecrypt("7b2").ok());
    EXPECT_FALSE(PanelDecrypt("zz").ok());
    EXPECT_FALSE(PanelDecrypt("").ok());  // empty input is no JSON
}

TEST(MaskAccountName, ThreeStarsFour) {
    EXPECT_EQ(MaskAccountName("13812345678"), "138****5678");
    // Three leading and four trailing characters would show all seven, so this name gets no tail
    // after the stars.
    EXPECT_EQ(MaskAccountName("1234567"), "123****");
    EXPECT_EQ(MaskAccountName("12"), "12****");
}

class VendorClient : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so Init already finds the temporary home. A false
    // value means no error.
    void SetUp() override { ASSERT_FALSE(authorization::Init()); }
    pl::testing::TempHome home;
    // Must stay declared after home, because its initializer uses home and members are built in
    // declaration order.
    VendorStandin vendor{home.Home("vendor-ca.pem")};
    std::string Sid2() { return authorization::SID() + authorization::SID(); }
};

TEST_F(VendorClient, ApiCallWithoutAccountSendsThePlaceholder) {
    vendor.ApiOk("/pl_waf/x", J(R"({"ok":1})"));
    Json params = Json::object();
    auto out = PanelRequest(VendorApiUrl("/pl_waf/x"), params);
    ASSERT_TRUE(out.ok()) << out.error.Error();
    EXPECT_EQ(out.result, J(R"({"ok":1})"));
    auto call = vendor.CallsTo("/pl_waf/x").at(0);
    EXPECT_EQ(call.body["access_key"], std::string(48, 'k'));
    // The whole payload is compared, so a field added by accident fails too: empty parameters gain
    // exactly these two, with the server id written twice in a row.
    Json want = Json::object();
    want["secret_key"] = "";
    want["serverid"] = Sid2();
    EXPECT_EQ(call.payload, want);
}

TEST_F(VendorClient, BindingLoginStoresTheAccountAndLaterCallsCarryIt) {
    vendor.ApiOk("/Authorization/Login", J(R"({"access_key":"AK","ip":"203.0.113.9","secret_key":"SK",
        "server_id":"srv-1","uid":42,"username":"13812345678","extra":"kept"})"));
    Json params = J(R"({"data":{"username":"13812345678","password":"pw"}})");
    auto out = PanelRequest(VendorApiUrl("/Authorization/Login"), params);
    ASSERT_TRUE(out.ok()) << out.error.Error();
    auto call = vendor.Calls().at(0);
    // The fields inside "data" arrive at the top level of the payload, and the password arrives as
    // its MD5 text, not as typed.
    EXPECT_EQ(call.payload["password"], StringMd5("pw"));
    EXPECT_EQ(call.payload["username"], "13812345678");
    const std::string file = home.Home("data/.userinfo");
    EXPECT_EQ(pl::testing::FileMode(file), 0600u);
    // The additional field reaches the file too, so storing must not narrow the reply to the
    // fields read back below.
    EXPECT_EQ(J(ReadText(file))["extra"], "kept");
    const PlAccountInfo info = NewPlAccountInfo();
    EXPECT_EQ(info.uid, 42);
    EXPECT_EQ(info.server_id, "srv-1");

    vendor.ApiOk("/pl_waf/y", Json::array());
    // Starts from an empty object again, so the keys checked below can only come from the stored
    // account.
    params = Json::object();
    ASSERT_TRUE(PanelRequest(VendorApiUrl("/pl_waf/y"), params).ok());
    call = vendor.CallsTo("/pl_waf/y").at(0);
    EXPECT_EQ(call.body["access_key"], "AK");
    EXPECT_EQ(call.payload["secret_key"], "SK");

    // A web call carries the account and the server id in the body itself.
    vendor.WebOk("/api/v2/contact/nps/check", "yes");
    params = J(R"({"product_type":5})");
    auto web = PanelRequest(VendorWebUrl("/api/v2/contact/nps/check"), params);
    ASSERT_TRUE(web.ok()) << web.error.Error();
    EXPECT_EQ(web.result, "yes");
    call = vendor.CallsTo("/api/v2/contact/nps/check").at(0);
    EXPECT_EQ(call.host, vendor.WebHost());
    EXPECT_EQ(call.body["uid"], 42);
    EXPECT_EQ(call.body["access_key"], "AK");
    EXPECT_EQ(call.body["serverid"], Sid2());
    EXPECT_EQ(call.body["product_type"], 5);
}

TEST_F(VendorClient, RepliesBecomeResultsErrorsOrTheRebindReply) {
    // A 500 gives a fixed text whatever its body says, while a 499 with a JSON body gives that
    // body's msg. The API side asks for a new binding through err_no 2001, the web side through
    // status 401 or the "please log in" text. A web "res" that is no string falls back to a
    // general error. The error "*" accepts any text.
    struct Case {
        bool web;
        int status;
        std::string body;
        std::string error;   // expected error text ("" when none)
        int64_t rebind = 0;  // 2001 when the re-bind reply is expected
        std::string rebind_text;
    } cases[] = {
        {false, 500, "oops", "请求过程发生错误: Server Internal Error"},
        {false, 499, R"({"status":false,"err_no":7,"msg":"quota"})", "quota"},
        {false, 200, R"({"status":false,"err_no":2001,"msg":"x"})", "", 2001, "此功能需要绑定Palisor账号，请先绑定Palisor账号"},
        {false, 200, "not json", "*"},
        {false, 200, R"({"status":true,"data":"zz"})", "*"},
        {true, 200, R"({"success":false,"res":"请先登录"})", "", 2001, "此功能需要绑定Palisor账号，请先绑定Palisor账号"},
        {true, 401, R"({"success":false,"res":"x"})", "", 2001, "此功能需要绑定Palisor账号，请先绑定Palisor账号"},
        {true, 200, R"({"success":false,"res":{"a":1}})", "请求失败"},
        {true, 200, R"({"success":false,"res":"busy"})", "busy"},
    };
    for (const auto& c : cases) {
        vendor.Reply("/p", c.status, c.body);
        Json params = Json::object();
        auto out = PanelRequest(c.web ? VendorWebUrl("/p") : VendorApiUrl("/p"), params);
        // A re-bind reply counts as not ok as well, so callers have to look at rebind before they
        // read the error.
        EXPECT_FALSE(out.ok()) << c.body;
        if (c.rebind) {
            // Has to be an ASSERT, since the next lines dereference rebind.
            ASSERT_TRUE(out.rebind) << c.body;
            EXPECT_EQ(out.rebind->Code, 2001);
            EXPECT_EQ(out.rebind->StatusCode(), 400);
            EXPECT_EQ(out.rebind->Res(), c.rebind_text);
        } else if (c.error == "*") {
            EXPECT_TRUE(out.error) << c.body;
        } else {
            EXPECT_EQ(out.error.Error(), c.error) << c.body;
        }
    }
    // With an account of a non-zero uid the binding counts as expired.
    pl::testing::WriteText(home.Home("data/.userinfo"), R"({"uid":9,"access_key":"a"})", 0600);
    // The same err_no as in the table, where no account was stored; only the uid of 9 in the file
    // changes the text.
    vendor.Reply("/p", 200, R"({"status":false,"err_no":2001})");
    Json params = Json::object();
    auto out = PanelRequest(VendorApiUrl("/p"), params);
    ASSERT_TRUE(out.rebind);
    EXPECT_EQ(out.rebind->Res(), "绑定信息已失效，请重新绑定Palisor账号");
    // A binding login whose data does not decode stores nothing.
    std::remove(home.Home("data/.userinfo").c_str());
    vendor.Reply("/authorization/login", 200, R"({"status":true,"data":""})");
    params = J(R"({"data":{"username":"u","password":"p"}})");
    EXPECT_TRUE(PanelRequest(VendorApiUrl("/authorization/login"), params).error);
    // The file was removed before the login, so its absence shows that the failed login wrote
    // none.
    EXPECT_FALSE(common::PathExists(home.Home("data/.userinfo")));
    // Other hosts, and an account file that is not JSON.
    params = Json::object();
    EXPECT_EQ(PanelRequest("https://elsewhere.example.com/p", params).error.Error(), "不支持的域名：elsewhere.example.com");
    pl::testing::WriteText(home.Home("data/.userinfo"), "{broken", 0600);
    // A damaged account file stops the request with an error; the client does not fall back to the
    // placeholder key used when there is no file.
    EXPECT_TRUE(PanelRequest(VendorApiUrl("/p"), params).error);
}

// Stands outside the fixture, so no loopback vendor is built and the unset variable leaves the
// client without a host.
TEST(VendorClientSettings, NoHostMeansNoCall) {
    pl::testing::TempHome home;
    unsetenv("PALISOR_VENDOR_API");
    Json params = Json::object();
    EXPECT_EQ(PanelRequest(VendorApiUrl("/x"), params).error.Error(), "Palisor云服务地址未设置");
}

}  // namespace
}  // namespace pl::pub
