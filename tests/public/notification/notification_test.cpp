// Alert channels against loopback stand-ins: the mail server (TLS from the first byte, STARTTLS,
// AUTH PLAIN checked) and a webhook server that answers as each robot service does.
#include "public/notification/notification.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "support/files.h"
#include "support/smtp_standin.h"
#include "support/stub_http_server.h"
#include "support/temp_home.h"
#include "support/test_cert.h"

namespace pl::notification {
namespace {

using pl::testing::SmtpStandin;
using pl::testing::StubHttpServer;
using pl::testing::StubReply;
using pl::testing::StubRequest;

// Pins the three text forms a Message is turned into, since each channel sends one of them word
// for word. The title "## CC alert ##" loses its # marks for mail but keeps the spaces inside
// them, giving " CC alert ".
TEST(AlertMessage, Renderings) {
    const Message m{"## CC alert ##", {"line 1", "line 2"}};
    EXPECT_EQ(m.MailTitle(), " CC alert ");
    EXPECT_EQ(m.MailText(), "<pre style=\"margin: 0;\">line 1\r\nline 2</pre>");
    // The two plain forms differ only in the break between parts: a blank line here, a single \r\n
    // in Text(). Neither ends with a break.
    EXPECT_EQ(m.DingDingText(), "## CC alert ##\r\n\r\nline 1\r\n\r\nline 2");
    EXPECT_EQ(m.Text(), "## CC alert ##\r\nline 1\r\nline 2");
    // A title of nothing but marks and outer spaces comes out empty, not as leftover blanks.
    EXPECT_EQ((Message{"  ###  ", {}}).MailTitle(), "");
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(common::MkdirAll(home.Home("config")));
        bundle = home.Home("ca.pem");
        pl::testing::WriteText(bundle, cert.CertPem());
        setenv("PALISOR_CA_BUNDLE", bundle.c_str(), 1);
        ctx = cert.ServerContext();
    }
    void TearDown() override {
        unsetenv("PALISOR_CA_BUNDLE");
        unsetenv("PALISOR_SMTP_TLS_PORTS");
        unsetenv("PALISOR_SMTP_STARTTLS_PORTS");
        SSL_CTX_free(ctx);
    }
    // Two receivers, so that the tests see both the joined To header and a separate RCPT for each.
    Email Mailer(const std::string& port, const std::string& password = "secret") {
        Email e;
        e.email = "alerts@example.com";
        e.host = "127.0.0.1";
        e.port = port;
        e.password = password;
        e.receivers = {"a@example.com", "b@example.org"};
        return e;
    }

    pl::testing::TempHome home;
    pl::testing::TestCert cert{pl::testing::TestKey::kEcP256};
    std::string bundle;
    SSL_CTX* ctx = nullptr;
};

TEST_F(ChannelTest, MailGoesOverTlsOrStartTlsWithPlainLogin) {
    for (auto mode : {SmtpStandin::Mode::kImplicitTls, SmtpStandin::Mode::kStartTls}) {
        SmtpStandin smtp(mode, ctx, "alerts@example.com", "secret");
        setenv(mode == SmtpStandin::Mode::kImplicitTls ? "PALISOR_SMTP_TLS_PORTS" : "PALISOR_SMTP_STARTTLS_PORTS",
               smtp.Port().c_str(), 1);
        const Email e = Mailer(smtp.Port());
        const Message m{"## CC alert ##", {"site a", "site b"}};
        ASSERT_FALSE(e.Notify(m)) << static_cast<int>(mode);
        auto sessions = smtp.Sessions(1);
        // Both receivers are served in a single session, not one session each.
        ASSERT_EQ(sessions.size(), 1u);
        const auto& s = sessions[0];
        EXPECT_TRUE(s.tls_at_auth);
        EXPECT_TRUE(s.auth_ok);
        EXPECT_EQ(s.auth_user, "alerts@example.com");
        EXPECT_EQ(s.mail_from, "alerts@example.com");
        EXPECT_EQ(s.rcpt_to, (std::vector<std::string>{"a@example.com", "b@example.org"}));
        // The title's own spaces stay in the header: "Subject:" plus a space plus " CC alert "
        // gives two spaces before CC and one before the line break.
        EXPECT_EQ(s.data,
                  "From: alerts@example.com\r\nTo: a@example.com,b@example.org\r\nSubject:  CC alert \r\n"
                  "Content-Type: text/html; charset=utf-8\r\n\r\n<pre style=\"margin: 0;\">site a\r\nsite b</pre>\r\n");
        EXPECT_TRUE(s.quit);
    }
}

TEST_F(ChannelTest, MailRefusals) {
    {
        SmtpStandin smtp(SmtpStandin::Mode::kImplicitTls, ctx, "alerts@example.com", "secret");
        setenv("PALISOR_SMTP_TLS_PORTS", smtp.Port().c_str(), 1);
        // An Err that tests true is a failure, so EXPECT_TRUE here demands that Notify fail.
        EXPECT_TRUE(Mailer(smtp.Port(), "wrong").Notify(Message{"t", {"x"}}));
        ASSERT_EQ(smtp.Sessions(1).size(), 1u);
        EXPECT_FALSE(smtp.Sessions()[0].auth_ok);
        // After a refused login the client must not go on to MAIL FROM.
        EXPECT_TRUE(smtp.Sessions()[0].mail_from.empty());
    }
    {
        // A STARTTLS port whose server offers no STARTTLS: the password is never sent.
        SmtpStandin smtp(SmtpStandin::Mode::kPlain, ctx, "alerts@example.com", "secret");
        setenv("PALISOR_SMTP_STARTTLS_PORTS", smtp.Port().c_str(), 1);
        EXPECT_TRUE(Mailer(smtp.Port()).Notify(Message{"t", {"x"}}));
        ASSERT_EQ(smtp.Sessions(1).size(), 1u);
        EXPECT_TRUE(smtp.Sessions()[0].auth_user.empty());
    }
    {
        // A certificate the console does not trust.
        unsetenv("PALISOR_CA_BUNDLE");
        SmtpStandin smtp(SmtpStandin::Mode::kImplicitTls, ctx, "alerts@example.com", "secret");
        setenv("PALISOR_SMTP_TLS_PORTS", smtp.Port().c_str(), 1);
        EXPECT_TRUE(Mailer(smtp.Port()).Notify(Message{"t", {"x"}}));
        // No number of sessions is asserted, because the connection fails during the handshake;
        // whatever was recorded must hold no login.
        for (const auto& s : smtp.Sessions()) EXPECT_TRUE(s.auth_user.empty());
    }
}

TEST_F(ChannelTest, RobotBodiesInEachServicesForm) {
    // The reply carries both errcode and code as zero, so one server can satisfy all three robots.
    StubHttpServer hook([](const StubRequest&) { return StubReply(200, R"({"errcode":0,"code":0})"); });
    const Message m{"## CC ##", {"a", "b"}};
    DingDing d;
    FeiShu f;
    WeiXin w;
    // The order of this list is the order of the requests, which the indexes into got below rely
    // on.
    for (Robot* r : std::initializer_list<Robot*>{&d, &f, &w}) {
        r->url = hook.Url("/" + r->Key());
        EXPECT_TRUE(r->IsConfigured());
        EXPECT_FALSE(r->Notify(m)) << r->Key();
    }
    auto got = hook.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    // Bodies are compared byte for byte, with keys in sorted order. The first robot gets the text
    // with blank lines and a separate title; the second has its mention of everyone joined
    // straight to the last line; the third gets the plain text alone.
    EXPECT_EQ(got[0].body,
              R"({"at":{"atMobiles":[],"isAtAll":true},"markdown":{"text":"## CC ##\r\n\r\na\r\n\r\nb","title":" CC "},"msgtype":"markdown"})");
    EXPECT_EQ(got[1].body, R"({"content":{"text":"## CC ##\r\na\r\nb<at userid='all'>所有人</at>"},"msg_type":"text"})");
    EXPECT_EQ(got[2].body, R"({"markdown":{"content":"## CC ##\r\na\r\nb"},"msgtype":"markdown"})");
}

// Success needs a numeric errcode of 0. A nonzero number with a text errmsg is shown as
// "[12345]bad"; a missing errcode, an errcode in quotes or an errmsg that is no text all fall back
// to the general unknown-error message.
TEST_F(ChannelTest, RobotReplies) {
    struct Case {
        std::string reply;
        std::string err;  // "" for success
    } cases[] = {
        {R"({"errcode":0,"errmsg":"ok"})", ""},
        {R"({"errcode":12345,"errmsg":"bad"})", "[12345]bad"},
        {R"({"errmsg":"bad"})", "发送钉钉通知失败：未知错误"},
        {R"({"errcode":"1","errmsg":"bad"})", "发送钉钉通知失败：未知错误"},
        {R"({"errcode":7,"errmsg":3})", "发送钉钉通知失败：未知错误"},
    };
    for (const auto& c : cases) {
        StubHttpServer hook([&](const StubRequest&) { return StubReply(200, c.reply); });
        DingDing d;
        d.url = hook.Url("/robot");
        const Err e = d.Notify(Message{"t", {"x"}});
        EXPECT_EQ(e ? e.Error() : std::string(), c.err) << c.reply;
    }
    // A 502 whose body is no JSON must also be an error; its wording is left open.
    StubHttpServer html([](const StubRequest&) { return StubReply(502, "<html>"); });
    FeiShu f;
    f.url = html.Url("/x");
    EXPECT_TRUE(f.Notify(Message{"t", {"x"}}));
}

TEST_F(ChannelTest, NotifyAllSendsThroughConfiguredChannelsOnly) {
    Init();  // no file: empty records, file written
    NotifyAll("t", {"x"});  // nothing configured: returns at once, nothing sent
    StubHttpServer hook([](const StubRequest&) { return StubReply(200, R"({"errcode":0,"code":0})"); });
    for (const char* key : {"dingding", "weixin"}) {
        auto ch = Notifier(key);
        ASSERT_TRUE(ch.ok());
        Json cfg = Json::object();
        cfg["url"] = hook.Url(std::string("/") + key);
        // Apply hands back a notifier of its own, and UpdateConfig is called on that result; only
        // then does NotifyAll use the new url.
        auto next = (*ch)->Apply(cfg);
        ASSERT_TRUE(next.ok()) << next.err().Error();
        ASSERT_FALSE((*next)->UpdateConfig());
    }
    NotifyAll("## CC ##", {"a"});
    std::vector<std::string> targets;
    for (const auto& r : hook.Received()) targets.push_back(r.target);
    // Sorted because the order in which channels are served is not part of the promise. The exact
    // match also shows one request per configured channel and none from the others.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/dingding", "/weixin"}));
}

TEST_F(ChannelTest, FileWrittenWholeAndLoadedBack) {
    const std::string file = home.Home("config/notification.json");
    Init();
    // The file holds the mail password as plain text, so only its owner may read it.
    EXPECT_EQ(pl::testing::FileMode(file), 0600u);
    // Channels with no settings are written too, each with its full set of empty fields, so the
    // file can be filled in by hand.
    EXPECT_EQ(pl::testing::ReadText(file),
              "{\n    \"dingding\": {\n        \"url\": \"\"\n    },\n    \"email\": {\n        \"email\": \"\",\n"
              "        \"host\": \"\",\n        \"port\": \"\",\n        \"password\": \"\",\n"
              "        \"receivers\": []\n    },\n    \"feishu\": {\n        \"url\": \"\"\n    },\n"
              "    \"weixin\": {\n        \"url\": \"\"\n    }\n}");
    // A hand-edited file: a text where a record belongs, a receivers list with a number.
    pl::testing::WriteText(file, R"({"weixin":"http://x.example.com","feishu":{"url":" http://h.example.com/f "},
        "email":{"email":"a@example.com","host":"smtp.example.com","port":"465","password":"p","receivers":["b@example.com",5]}})");
    // Init runs again to read the edited file in place of the records it loaded before.
    Init();
    auto map = NotifierMap();
    // A malformed record leaves just its own channel unconfigured; the others still load. Below,
    // the spaces around the url are trimmed and the number 5 is dropped from the receivers.
    EXPECT_FALSE(map.at("weixin")->IsConfigured());
    EXPECT_EQ(map.at("feishu")->ToJson()["url"], "http://h.example.com/f");
    EXPECT_TRUE(map.at("email")->IsConfigured());
    EXPECT_EQ(map.at("email")->ToJson()["receivers"], JsonDecode(R"(["b@example.com"])").value());
    // Clearing writes the file with the channel emptied.
    ASSERT_FALSE(map.at("email")->ClearConfig());
    // Loading again proves that the clearing reached the disk, and that the other channels'
    // settings survived the rewrite.
    Init();
    EXPECT_FALSE(NotifierMap().at("email")->IsConfigured());
    EXPECT_TRUE(NotifierMap().at("feishu")->IsConfigured());
}

// Keys are matched without regard to case, and the notifier reports the lower-case key; an unknown
// key is repeated in the error.
TEST(AlertChannelKeys, UnknownKeyAndCase) {
    pl::testing::TempHome home;
    EXPECT_EQ(Notifier("sms").err().Error(), "不支持的告警通知类型：sms");
    auto e = Notifier("Email");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ((*e)->Key(), "email");
}

}  // namespace
}  // namespace pl::notification
