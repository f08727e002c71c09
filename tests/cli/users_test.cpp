// The super administrator from the command line: creation, password and name resets.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli_fixture.h"
#include "public/convert.h"
#include "support/manual_clock.h"

namespace pl::cli {
namespace {

class CliUsers : public CliTest {
protected:
    // Gives the single user as an object. With no rows or several it gives the whole array, so an
    // is_object check fails and can print what was found.
    Json User() {
        auto rows = Rows("SELECT id, username, salt, md5_passwd, pwd_update_time FROM pl_users");
        return rows.size() == 1 ? rows[0] : Json(rows);
    }
    // Every log file of the home, for the check that no password is written down.
    std::string AllLogs() {
        // Messages still waiting in a buffer would be missed, and the search for a password would
        // then pass for the wrong reason.
        logging::FlushAll();
        std::string all;
        // With an error code, a missing log folder yields an empty walk instead of an exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home_.Home("logs"), ec)) {
            if (!e.is_regular_file()) continue;
            std::ifstream f(e.path());
            std::stringstream ss;
            ss << f.rdbuf();
            all += ss.str();
        }
        return all;
    }
    // Hashes the password with the salt stored in the row and compares the results, since the
    // table holds no plain text. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void ExpectPassword(const std::string& password) {
        const Json u = User();
        ASSERT_TRUE(u.is_object()) << JsonDump(u);
        EXPECT_EQ(u["md5_passwd"], pub::StringMd5WithSalt(password, u["salt"].get<std::string>()));
    }
};

TEST_F(CliUsers, DefaultUserIsCreatedOnceWithASaltedHash) {
    EXPECT_EQ(RunCli({"default_user_created"}).out, "0\n");

    auto r = RunCli({"create_default_user", "admin", "Secret-pass1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Create default account success\nusername:  admin\npassword:  Secret-pass1\n");
    const Json u = User();
    ASSERT_TRUE(u.is_object());
    EXPECT_EQ(u["id"], 1);
    EXPECT_EQ(u["username"], "admin");
    EXPECT_EQ(u["salt"].get<std::string>().size(), 20u);
    ExpectPassword("Secret-pass1");

    r = RunCli({"DEFAULT_USER_CREATED"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1\n");

    // A second account is refused even under another name, and the first row must be unchanged in
    // every selected column.
    r = RunCli({"create_default_user", "other", "Another-pass2"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "Create default account failed: account exists\n");
    EXPECT_EQ(User(), u);

    r = RunCli({"get_username"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "admin\n");
    // The password is shown once on standard output but must not reach a log file.
    EXPECT_EQ(AllLogs().find("Secret-pass1"), std::string::npos);
}

TEST_F(CliUsers, CreateDefaultUserNeedsNameAndPassword) {
    // With too few arguments the answer is the same as for an unknown command, and no user is
    // created.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create_default_user"}, {"Create_Default_User", "admin"}}) {
        auto r = RunCli(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "Command not supported\n");
    }
    EXPECT_TRUE(Rows("SELECT id FROM pl_users").empty());
}

TEST_F(CliUsers, PasswordReset) {
    ASSERT_EQ(RunCli({"create_default_user", "admin", "First-pass1"}).status, 0);
    const Json before = User();
    // Lies 1000 seconds after the creation, so the first reset is clearly later than the stored
    // time.
    const int64_t t = before["pwd_update_time"].get<int64_t>() + 1000;
    // The clock stands still for the rest of the test, so all resets happen in the same second.
    // The three that succeed must still store rising times: at least t, t + 1 and t + 2.
    pl::testing::ManualClock clk(pl::testing::ManualClock::At(t));

    struct Case {
        std::vector<std::string> args;
        std::string out;  // empty: a generated password is expected
        bool ok;
    };
    // Length is counted in characters, not bytes: the seven Chinese characters take 21 bytes in
    // UTF-8 and are still too short, while eight are accepted.
    const Case cases[] = {
        {{"reset_password", "seven77"}, "Password length cannot less than 8\n", false},
        {{"reset_password", "密码密码密码密"}, "Password length cannot less than 8\n", false},
        {{"reset_password", "eight888"}, "Reset password success:  eight888\n", true},
        {{"RESET_PASSWORD", "密码密码密码密码"}, "Reset password success:  密码密码密码密码\n", true},
        {{"reset_password"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(generated)");
        const Json prior = User();
        auto r = RunCli(c.args);
        EXPECT_EQ(r.status == 0, c.ok);
        std::string password = c.ok && c.args.size() > 1 ? c.args[1] : "";
        if (c.out.empty()) {
            const std::string lead = "Reset password success:  ";
            ASSERT_EQ(r.out.rfind(lead, 0), 0u) << r.out;
            ASSERT_EQ(r.out.back(), '\n');
            // Cuts the generated password out of the output by dropping the lead and the final
            // line break.
            password = r.out.substr(lead.size(), r.out.size() - lead.size() - 1);
            EXPECT_EQ(password.size(), 10u);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (!c.ok) {
            // A refused reset leaves the hash and the update time alone.
            EXPECT_EQ(User(), prior);
            continue;
        }
        ExpectPassword(password);
        // A reset keeps the salt made at creation and replaces only the hash.
        EXPECT_EQ(User()["salt"], before["salt"]);
        // Later than every earlier change, even within one second: the tokens issued before end.
        EXPECT_GE(User()["pwd_update_time"].get<int64_t>(), t);
        EXPECT_GT(User()["pwd_update_time"].get<int64_t>(), prior["pwd_update_time"].get<int64_t>());
        EXPECT_EQ(AllLogs().find(password), std::string::npos);
    }
}

TEST_F(CliUsers, WithoutTheDefaultUserResetsFailAndChangeNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The arguments are valid, so the failures come from the missing account alone. Reading the
    // name prints <nil> and also returns a failing status.
    const Case cases[] = {
        {{"reset_password", "eight888"}, "Reset password failed:  account does not exist\n"},
        {{"reset_username", "root"}, "Reset username failed:  account does not exist\n"},
        {{"get_username"}, "<nil>\n"},
    };
    for (const auto& c : cases) {
        auto r = RunCli(c.args);
        EXPECT_NE(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(Rows("SELECT id FROM pl_users").empty());
}

TEST_F(CliUsers, NameReset) {
    ASSERT_EQ(RunCli({"create_default_user", "admin", "First-pass1"}).status, 0);
    auto r = RunCli({"reset_username"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "Command not supported\n");

    r = RunCli({"reset_username", "root"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Reset username success:  root\n");
    EXPECT_EQ(RunCli({"get_username"}).out, "root\n");
    // The old password still matches after the new name is set, so a rename must leave the salt
    // and hash as they are.
    ExpectPassword("First-pass1");
}

TEST_F(CliUsers, MissingDatabaseSettingsFailWithoutACrash) {
    // The commands look up the database through this file, so without it they cannot open a
    // connection.
    std::filesystem::remove(home_.Home("config/sqlite.json"));
    for (const std::string cmd : {"get_username", "default_user_created"}) {
        auto r = RunCli({cmd});
        EXPECT_NE(r.status, 0) << cmd;
        // Some error text is required, but its wording is left open.
        EXPECT_FALSE(r.out.empty()) << cmd;
    }
}

}  // namespace
}  // namespace pl::cli
