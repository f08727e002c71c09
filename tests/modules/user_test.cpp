// The login road over real HTTPS: wrong passwords, captcha, lock-out, password expiry, second
// factor, refresh, logout, revoked and expired tokens.
#include "modules/user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/cache/cache.h"
#include "core/common/base64.h"
#include "modules/console_fixture.h"
#include "public/two_auth.h"
#include "public/two_factor.h"

namespace pl::modules {
namespace {

using namespace std::chrono_literals;
using pl::testing::Body;
using pl::testing::Browser;
using pl::testing::HttpReply;
using pl::testing::Res;

// Builds a login body and leaves out the captcha fields that are empty. That lets a test send an
// answer without its id, which the route refuses with another message than a missing answer.
Json Creds(const std::string& user, const std::string& password, const std::string& code = {},
           const std::string& code_id = {}) {
    Json b = Json::object();
    b["username"] = user;
    b["password"] = password;
    if (!code.empty()) b["validate_code"] = code;
    if (!code_id.empty()) b["validate_code_id"] = code_id;
    return b;
}

// Operation-log rows of a type.
Json LogRows(int64_t type) {
    // Rows come oldest first, so index 0 is the earliest entry of that type.
    return *pub::S("logs").Field({"uid", "log_type", "content"}).Where("log_type", type).Order("id", "asc").Select();
}

// Failures and lock-outs are kept per client address. The tests therefore give browsers different
// addresses to keep scenes apart, and the same address where one browser's failures must affect
// another.
class LoginTest : public pl::testing::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Start();
    }
    // A fresh captcha: (id, answer), and the retry state it reports.
    struct Captcha {
        std::string id, answer;
        Json state;
    };
    // The reply carries the answer only as a picture, so it is looked up by id on the server's
    // side, which runs in the same process. The whole reply is kept because it also holds the
    // retry counters.
    Captcha NewCaptcha(Browser& b) {
        auto r = b.Post("/api/user/get_validate_code", Json::object());
        EXPECT_EQ(r.status, 200) << r.body;
        Json res = Body(r)["res"];
        Captcha c;
        c.id = res["validate_code_id"].get<std::string>();
        c.answer = testing::PeekCaptcha(c.id);
        c.state = res;
        return c;
    }
    // Reads the failure counter through the public captcha route. Asking does not raise the
    // counter, so it may be called between any two steps of a test.
    int64_t Retries(Browser& b) { return NewCaptcha(b).state["login_retries"].get<int64_t>(); }
    // Takes a new captcha on each call, because one login attempt uses its captcha up.
    HttpReply WrongWithCaptcha(Browser& b) {
        auto c = NewCaptcha(b);
        return b.Post("/api/user/login", Creds("admin", "wrong", c.answer, c.id));
    }
};

TEST_F(LoginTest, InputErrorsAreRefusedWithoutCounting) {
    auto b = NewBrowser("10.1.0.1");
    struct Case {
        std::string body;
        std::string res;
    } cases[] = {
        {R"({"password":"x"})", "请输入用户名"},
        {R"({"username":"admin","password":""})", "请输入密码"},
        {R"({"username":5,"password":"x"})", ""},
        {"[1]", "解析请求参数JSON失败："},
    };
    for (const auto& c : cases) {
        auto r = b->Call("POST", "/api/user/login", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(Body(r)["code"], -1) << c.body;
        // Only the start of the text is compared, since details of the parse error follow the last
        // message. An empty expected text matches any reply, so the numeric username is judged by
        // status and code alone.
        EXPECT_EQ(Res(r).rfind(c.res, 0), 0u) << c.body << " -> " << r.body;
    }
    // Four refusals in a row and the counter is still 0: a malformed request costs the address
    // nothing.
    EXPECT_EQ(Retries(*b), 0);

    // The language is switched while the server runs, and the next refusal is already in English.
    WriteSysConfig(pl::testing::J(R"({"language":"EN"})"));
    auto en = b->Call("POST", "/api/user/login", R"({"password":"x"})");
    EXPECT_EQ(Res(en), "Please enter your username");
}

TEST_F(LoginTest, WrongPasswordsAskForCaptchaThenLockTheAddressOut) {
    auto b = NewBrowser("10.1.0.2");
    // Five attempts are allowed, so the first wrong password leaves four. From here on this
    // address must also solve a captcha.
    auto first = b->Post("/api/user/login", Creds("admin", "wrong"));
    EXPECT_EQ(first.status, 400);
    EXPECT_EQ(Res(first), "用户名或密码错误，您还可以尝试[4]次");

    auto c = NewCaptcha(*b);
    EXPECT_EQ(c.state["must_validate_code"], true);
    EXPECT_EQ(c.state["login_retries"], 1);
    EXPECT_EQ(c.state["max_login_retries"], 5);
    const std::string image = c.state["validate_code_base64"].get<std::string>();
    ASSERT_EQ(image.rfind("data:image/png;base64,", 0), 0u);
    // The data prefix is 22 characters long; what follows is plain Base64. The first eight decoded
    // bytes must be the PNG signature.
    auto png = common::Base64StdDecode(image.substr(22));
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // Captcha refusals are not counted.
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("admin", "wrong"))), "请填写验证码");
    // An answer without an id is refused before the captcha itself is touched: the next line still
    // finds c.id alive.
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("admin", "wrong", "abcd"))), "缺少参数：图形验证码ID");
    // A wrong answer uses the captcha up. The right answer under the same id is then reported as
    // expired, so nobody can try several answers on one picture.
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("admin", "wrong", "zzzz", c.id))), "验证码错误");
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("admin", "wrong", c.answer, c.id))), "验证码已过期");
    EXPECT_EQ(Retries(*b), 1);

    // An answer typed in upper case counts; unknown users read like wrong passwords.
    auto c2 = NewCaptcha(*b);
    std::string upper = c2.answer;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The name "nobody" lowers the same counter as "admin", from four to three: the address is
    // counted, not the account, and the reply does not tell whether the user exists.
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("nobody", "wrong", upper, c2.id))), "用户名或密码错误，您还可以尝试[3]次");
    EXPECT_EQ(Res(WrongWithCaptcha(*b)), "用户名或密码错误，您还可以尝试[2]次");
    EXPECT_EQ(Res(WrongWithCaptcha(*b)), "用户名或密码错误，您还可以尝试[1]次");
    // This is the fifth counted failure, and it still reads as a wrong password with 0 tries left.
    // The lock-out message begins with the next attempt.
    EXPECT_EQ(Res(WrongWithCaptcha(*b)), "用户名或密码错误，您还可以尝试[0]次");

    // Locked: even the right password is refused, with the time left counting down from 300 s.
    auto c3 = NewCaptcha(*b);
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("admin", "Admin#123", c3.answer, c3.id))),
              "连续登录失败次数过多，请300秒后重试");
    clk.Advance(100s);
    // 300 - 100 = 200 seconds remain, so the refusal before did not start the time anew. No
    // captcha was sent either: the lock is checked before the captcha is asked for.
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("admin", "Admin#123"))), "连续登录失败次数过多，请200秒后重试");
    EXPECT_EQ(LogRows(2).size(), 7u);  // five wrong passwords, two refusals while locked
    // A failed login is logged under uid 0, even when the name it gave belongs to a real user.
    EXPECT_EQ(LogRows(2)[0]["uid"], 0);
    EXPECT_EQ(LogRows(2)[0]["content"].get<std::string>().rfind("登录IP：10.1.0.2，登录地点：", 0), 0u);

    // Another address is not affected.
    auto other = NewBrowser("10.1.0.3");
    LogIn(*other);

    // 300 s after the last counted attempt the address is free again, without captcha.
    clk.Advance(301s);
    EXPECT_EQ(Retries(*b), 0);
    LogIn(*b);
    EXPECT_EQ(Retries(*b), 0);
}

TEST_F(LoginTest, SuccessGivesATokenAndRefreshAndLogoutRevokeIt) {
    auto b = NewBrowser("10.1.0.4");
    b->Get("/");  // the session cookie
    ASSERT_FALSE(b->cookie.empty());
    // One failure goes first so that the counter is 1 and the success below has something to
    // clear.
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("admin", "wrong"))), "用户名或密码错误，您还可以尝试[4]次");
    auto c = NewCaptcha(*b);
    auto r = b->Post("/api/user/login", Creds("admin", "Admin#123", c.answer, c.id));
    ASSERT_EQ(r.status, 200) << r.body;
    Json res = Body(r)["res"];
    EXPECT_EQ(res["prefix"], "pl");
    EXPECT_EQ(res["ttl"], 7200);
    const std::string first = res["token"].get<std::string>();
    EXPECT_EQ(jwt::GetUidFromAuthorization("pl " + first), 1);
    EXPECT_EQ(Retries(*b), 0);  // a success frees the address
    auto rows = LogRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["uid"], 1);
    EXPECT_EQ(rows[0]["content"].get<std::string>().rfind("用户登录成功，登录IP：10.1.0.4，登录地点：", 0), 0u);
    // The cache key is the session prefix followed by the cookie's value, that is, everything
    // after the '='.
    const std::string session = std::string(cache::kSessionPrefix) + b->cookie.substr(b->cookie.find('=') + 1);
    EXPECT_EQ((*cache::Get(session))["IsLogin"], true);

    // The login was posted directly rather than through LogIn, so the token has to be handed to
    // the browser by hand.
    b->token = first;
    auto refreshed = b->Post("/api/user/refresh", Json::object());
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const std::string second = Body(refreshed)["res"]["token"].get<std::string>();
    // The clock has not moved since the login, and the tokens must differ all the same; otherwise
    // revoking the first would revoke the second with it.
    EXPECT_NE(second, first);
    // The browser still holds the first token here. The refresh has ended it, so it cannot be
    // exchanged twice.
    auto old = b->Post("/api/user/refresh", Json::object());
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(Res(old), "Token invalid");

    b->token = second;
    auto out = b->Post("/api/user/logout", Json::object());
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(Res(out), "已退出登录");
    // Logout keeps the session entry and sets its IsLogin to false, rather than deleting the
    // entry.
    EXPECT_EQ((*cache::Get(session))["IsLogin"], false);
    ASSERT_EQ(LogRows(5).size(), 1u);
    EXPECT_EQ(LogRows(5)[0]["uid"], 1);
    auto again = b->Post("/api/user/logout", Json::object());
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(Res(again), "Token invalid");

    // The revocation outlives the cache entry: the file brings it back at the next start.
    auto parsed = jwt::ParseTokenWithString("pl " + second);
    const std::string jti = parsed->payload.Find("jti")->TextValue();
    // With the cache entry gone the token is accepted again, which shows that requests are checked
    // against the cache and not the file. Loading the file puts the entry back, and the same
    // request is refused.
    ASSERT_FALSE(cache::Remove(std::string(jwt::kBlackListPrefix) + jti));
    EXPECT_EQ(b->Get("/api/multi/user_list").status, 200);
    ASSERT_FALSE(jwt::GetBlackList().LoadFromFile());
    auto reloaded = b->Get("/api/multi/user_list");
    EXPECT_EQ(reloaded.status, 401);
    EXPECT_EQ(Res(reloaded), "Token invalid");
}

TEST_F(LoginTest, TokensEndWithTheirUserAndWithAPasswordChange) {
    const int64_t ops_id = AddUser("ops", "Ops#12345", "s4");
    auto admin = NewBrowser("10.1.0.20");
    auto admin_elsewhere = NewBrowser("10.1.0.21");
    auto ops = NewBrowser("10.1.0.22");
    LogIn(*admin);
    LogIn(*admin_elsewhere);
    LogIn(*ops, "ops", "Ops#12345");
    // Moves the removal and the password change one second past the three logins. The case of a
    // shared second comes at the end, with the new login.
    clk.Advance(1s);

    Json gone = Json::object();
    gone["uids"] = Json::array({ops_id});
    ASSERT_EQ(admin->Post("/api/multi/remove_user", gone).status, 200);
    // The refresh is tried twice, so a first refusal that brought the removed user's token back to
    // life would be noticed.
    for (int i = 0; i < 2; ++i) {  // neither used nor refreshed again
        auto r = ops->Post("/api/user/refresh", Json::object());
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(Res(r), "Token invalid");
    }

    Json change = Json::object();
    // User 1 is the admin who sends the request, so the change ends the caller's own token
    // together with the one at the other address.
    change["id"] = 1;
    change["password"] = "Fresh#2024x";
    ASSERT_EQ(admin->Post("/api/multi/update_user_password", change).status, 200);
    for (auto* b : {admin.get(), admin_elsewhere.get()}) {  // the changer's own token too
        auto r = b->Get("/api/multi/user_list");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(Res(r), "Token invalid");
    }
    LogIn(*admin, "admin", "Fresh#2024x");  // in the same second as the change
    EXPECT_EQ(admin->Get("/api/multi/user_list").status, 200);
}

TEST_F(LoginTest, TokenLivesExactlyItsTtl) {
    // The setting is in minutes: 30 * 60 = 1800 s. The token passes at 1799 s and is refused at
    // exactly 1800 s.
    WriteSysConfig(pl::testing::J(R"({"session_timeout": 30})"));
    auto b = NewBrowser("10.1.0.5");
    LogIn(*b);
    clk.Advance(1799s);
    EXPECT_EQ(b->Get("/api/multi/user_list").status, 200);
    clk.Advance(1s);
    auto late = b->Get("/api/multi/user_list");
    EXPECT_EQ(late.status, 401);
    // Age gives its own message; a revoked token reads "Token invalid" instead.
    EXPECT_EQ(Res(late), "Token is expired");
}

TEST_F(LoginTest, ExpiredPasswordIsRefusedAndCounted) {
    WriteSysConfig(pl::testing::J(R"({"password_expire": 30})"));
    // With a limit of 30 days, the password set 31 days ago is too old and the one set 29 days ago
    // is not. 86400 is the seconds of a day.
    AddUser("old", "Old#12345", "s2", clock::Unix() - 31 * 86400);
    AddUser("fresh", "Fresh#1234", "s3", clock::Unix() - 29 * 86400);
    auto b = NewBrowser("10.1.0.6");
    // The password is right, yet the refusal costs one of the five attempts like a wrong one.
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("old", "Old#12345"))),
              "密码已过期，请联系管理员重置密码，您还可以尝试[4]次");
    EXPECT_EQ(Retries(*b), 1);
    // The other user needs a captcha here, because the counted refusal before came from the same
    // address.
    auto c = NewCaptcha(*b);
    EXPECT_EQ(b->Post("/api/user/login", Creds("fresh", "Fresh#1234", c.answer, c.id)).status, 200);
}

TEST_F(LoginTest, SecondFactorHandsOffAndCountsWrongCodes) {
    const std::string key = "12345678901234567890";
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // Base32 of the key
    Json two = Json::object();
    two["open"] = true;
    two["secret_key"] = secret;
    ASSERT_FALSE(core::Wconfigfile(pub::kTwoAuthFile, two));
    // The code is worked out anew from the test clock at each call, so it stays current after the
    // clock is advanced.
    auto valid = [&] { return pub::TotpCode(key, clock::Unix()); };
    // Should the valid code happen to be 000000, 111111 is sent instead, so this can never be
    // right by chance.
    auto wrong = [&] { return valid() == "000000" ? std::string("111111") : std::string("000000"); };
    auto code = [](const std::string& c) {
        Json b = Json::object();
        b["code"] = c;
        return b;
    };

    auto b = NewBrowser("10.1.0.7");
    // Fetches the session cookie first. The pending second step belongs to this browser's session,
    // so the browser must have one before it logs in.
    b->Get("/");
    auto r = b->Post("/api/user/login", Creds("admin", "Admin#123"));
    ASSERT_EQ(r.status, 200) << r.body;
    // With the second factor on, a right password yields neither a token nor a login row; both
    // come after the code.
    EXPECT_EQ(Body(r)["res"], pl::testing::J(R"({"two_auth":true})"));
    EXPECT_EQ(LogRows(1).size(), 0u);

    // Missing code, another address, another browser on the same address: refused.
    EXPECT_EQ(Res(b->Post("/api/user/check_two_auth", Json::object())), "请填写验证码");
    // These two send a valid code and are refused: the first comes from another address, the
    // second from the same address with a session of its own.
    auto elsewhere = NewBrowser("10.1.0.8");
    EXPECT_EQ(Res(elsewhere->Post("/api/user/check_two_auth", code(valid()))), "动态口令错误!");
    auto neighbour = NewBrowser("10.1.0.7");
    neighbour->Get("/");
    EXPECT_EQ(Res(neighbour->Post("/api/user/check_two_auth", code(valid()))), "动态口令错误!");

    // A wrong code is a counted failure; the pending step stays.
    EXPECT_EQ(Res(b->Post("/api/user/check_two_auth", code(wrong()))), "动态口令错误!");
    // Neither the missing code nor the neighbour's try from the same address is part of this
    // number.
    EXPECT_EQ(Retries(*b), 2);  // the hand-off and the wrong code
    // No captcha is asked for at this step, although two failures are on record. Success clears
    // them, as it does for a plain login.
    auto ok = b->Post("/api/user/check_two_auth", code(valid()));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(jwt::GetUidFromAuthorization("pl " + Body(ok)["res"]["token"].get<std::string>()), 1);
    EXPECT_EQ(Retries(*b), 0);
    ASSERT_EQ(LogRows(1).size(), 1u);
    // The pending step is used up.
    EXPECT_EQ(Res(b->Post("/api/user/check_two_auth", code(valid()))), "动态口令错误!");

    // Wrong codes share the budget of five with the password step, then the address is locked.
    auto c = NewCaptcha(*b);
    ASSERT_EQ(b->Post("/api/user/login", Creds("admin", "Admin#123", c.answer, c.id)).status, 200);
    // The hand-off counts as one and the four wrong codes make five, so the valid code that
    // follows meets the lock.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Res(b->Post("/api/user/check_two_auth", code(wrong()))), "动态口令错误!");
    EXPECT_EQ(Res(b->Post("/api/user/check_two_auth", code(valid()))), "连续登录失败次数过多，请300秒后重试");

    // The pending step ends after 300 s.
    clk.Advance(301s);
    // A new address keeps the lock-out above away from this part, so just the age of the pending
    // step decides. The code is computed after the wait and is itself current; the refusal comes
    // from the step having ended.
    auto later = NewBrowser("10.1.0.9");
    later->Get("/");
    ASSERT_EQ(later->Post("/api/user/login", Creds("admin", "Admin#123")).status, 200);
    clk.Advance(301s);
    EXPECT_EQ(Res(later->Post("/api/user/check_two_auth", code(valid()))), "动态口令错误!");
}

TEST_F(LoginTest, CheckTwoAuthWithoutPendingStepFailsWhileTwoFactorIsOff) {
    auto b = NewBrowser("10.1.0.10");
    // With the second factor off this login is already complete and leaves nothing pending, so any
    // code is answered like a wrong one.
    ASSERT_EQ(b->Post("/api/user/login", Creds("admin", "Admin#123")).status, 200);
    Json body = Json::object();
    body["code"] = "123456";
    EXPECT_EQ(Res(b->Post("/api/user/check_two_auth", body)), "动态口令错误!");
}

// Wrong passwords sent side by side: one at most is checked before the captcha is required,
// and none gets past a lock-out.
TEST_F(LoginTest, ParallelWrongLoginsCannotPassCaptchaOrLockOut) {
    constexpr int kParallel = 24;
    // Sends one wrong login from each of 24 threads at the same address and returns the replies.
    // Without captchas the requests carry none; otherwise thread i uses entry i, so the list must
    // hold at least 24.
    auto run = [&](const std::string& ip, const std::vector<std::pair<std::string, std::string>>& captchas) {
        // The vector has its full size before the threads start and each thread writes its own
        // slot, so no lock is needed.
        std::vector<std::string> replies(kParallel);
        std::vector<std::thread> ts;
        std::atomic<int> ready{0};
        for (int i = 0; i < kParallel; ++i)
            ts.emplace_back([&, i] {
                auto b = NewBrowser(ip);
                b->Get("/");
                // A starting line: each thread prepares its browser and session, reports in, and
                // spins until all 24 are there. Without it the first logins could be finished
                // before the last threads begin.
                ++ready;
                while (ready.load() < kParallel) std::this_thread::yield();
                // Both branches give a temporary pair, which the const reference keeps alive to
                // the end of the thread's body.
                const auto& [id, answer] = captchas.empty() ? std::pair<std::string, std::string>() : captchas[i];
                replies[i] = Res(b->Post("/api/user/login", Creds("admin", "wrong", answer, id)));
            });
        for (auto& t : ts) t.join();
        return replies;
    };
    auto count = [](const std::vector<std::string>& replies, const std::string& lead) {
        int n = 0;
        // Each comparison adds 1 or 0, which counts the replies beginning with lead.
        for (const auto& r : replies) n += r.rfind(lead, 0) == 0;
        return n;
    };

    // A fresh address without captcha answers.
    auto fresh = run("10.2.0.1", {});
    // At most one request may have its password checked before the counter demands a captcha. The
    // sum after it leaves no room for another kind of reply, such as an error under load.
    EXPECT_LE(count(fresh, "用户名或密码错误"), 1);
    EXPECT_EQ(count(fresh, "用户名或密码错误") + count(fresh, "请填写验证码") + count(fresh, "连续登录失败次数过多"),
              kParallel);

    // An address one failure short of the lock-out, every request with a valid captcha.
    const std::string ip = "10.2.0.2";
    // Puts the counter straight to 4 of 5 for 300 s, which spares the test four real failures.
    ASSERT_FALSE(cache::Set(std::string(kLoginRetriesPrefix) + ip, Json(4), 300));
    auto b = NewBrowser(ip);
    std::vector<std::pair<std::string, std::string>> captchas;
    // The captchas are fetched before the race, so the threads compete at the login alone. They
    // come from another session than the ones that use them.
    for (int i = 0; i < kParallel; ++i) {
        auto c = NewCaptcha(*b);
        captchas.emplace_back(c.id, c.answer);
    }
    auto locked = run(ip, captchas);
    // One attempt was left, so at most one of the 24 may hear about its password; the others must
    // find the address locked although their captchas are valid.
    EXPECT_LE(count(locked, "用户名或密码错误"), 1);
    EXPECT_EQ(count(locked, "用户名或密码错误") + count(locked, "连续登录失败次数过多"), kParallel);
    auto c = NewCaptcha(*b);
    // The right password with a fresh captcha is refused as well: the race has really left the
    // address locked.
    EXPECT_EQ(Res(b->Post("/api/user/login", Creds("admin", "Admin#123", c.answer, c.id))).rfind("连续登录失败次数过多", 0),
              0u);
}

}  // namespace
}  // namespace pl::modules
