// TCP/UDP port forwarding through the nginx/ routes, judged by Debian's real nginx -t through the
// container stand-in.
#include "modules/nginx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/registry.h"
#include "core/request.h"
#include "core/response.h"
#include "providers/installer.h"
#include "providers/sqlite.h"
#include "public/file_undo.h"
#include "public/tcp_load_balance.h"
#include "standins/standins.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/temp_home.h"

namespace pl::modules {
namespace {

using pl::testing::ReadText;
using pl::testing::WriteText;

// The result is unwrapped without a check, so callers pass only text that is valid JSON.
Json J(std::string_view t) { return JsonDecode(t).value(); }

class PortForwarding : public ::testing::Test {
protected:
    void SetUp() override {
        // The installer and the databases come first, then the directories, then the routes.
        // ASSERT_FALSE on a returned error means "no error"; a fatal failure here makes gtest skip
        // the test body.
        pl::testing::Installer::Sqlite();
        ASSERT_FALSE(providers::sqliteProvider::CreateDatabases());
        for (const char* d : {"/www/palisor/vhost/nginx_json", "/www/palisor/nginx/conf.d/stream",
                              "/www/palisor/nginx/conf.d/vhost", "/www/palisor/nginx/logs"})
            ASSERT_FALSE(common::MkdirAll(home_.Root(d)));
        RegisterNginx();
        // The port is part of the rule name, the stream text and the messages, so the tests build
        // what they expect from port_ and not from a fixed number.
        port_ = std::to_string(pl::testing::FreeLoopbackPort());
    }
    // Runs a route of the nginx module by its action name and gives back its code and result. In
    // these tests 0 is success and -1 a refusal, with the message as the result.
    std::pair<int64_t, Json> Call(const char* action, const Json& body) {
        auto r = core::CallModuleActionSimulateAssertJson("nginx", action, body);
        EXPECT_TRUE(r.ok());
        return {(*r)->Code, (*r)->Res()};
    }
    // A complete add request with one node. The address, protocol and port are set after parsing,
    // so a test can pass text with line breaks or semicolons without escaping it for JSON. port_
    // is read at the call: a test that wants a second rule changes port_ first and then builds the
    // body.
    Json AddBody(const std::string& address, const std::string& protocol = "tcp") {
        Json b = J(R"({"max_timeout":"8","not_timeout":"86400","ps":"db","node_info":[
            {"node_address":"10.0.0.2","node_port":"3306","node_weight":"1","node_max_fails":"2",
             "node_fail_timeout":"600","node_status":"1","ps":"","node_address_follow":false}]})");
        b["protocol"] = protocol;
        b["listen_address"] = address;
        b["listen_port"] = port_;
        return b;
    }
    // Stream and Store read the disk at each call, so a value taken before an action can be
    // compared with one taken after it.
    std::string Stream() { return ReadText(home_.Root("/www/palisor/nginx/conf.d/stream/tcp.conf")); }
    std::string Store() { return ReadText(home_.Root("/www/palisor/vhost/nginx_json/nginx.json")); }

    pl::testing::TempHome home_;
    pl::standins::Standins s_{home_};
    std::string port_;
};

TEST_F(PortForwarding, AddRendersStreamTextThatNginxAccepts) {
    auto [code, res] = Call("add_tcp_load_balance", AddBody("127.0.0.1", "tcp/udp"));
    ASSERT_EQ(code, 0) << res;
    EXPECT_EQ(res, "添加【" + port_ + "】端口的端口转发成功");
    const std::string name = "127_0_0_1__" + port_;
    // The whole text is compared, so spacing and the order of directives count too. "tcp/udp"
    // gives two listen directives on the same address and port, the second with "udp"; the numbers
    // 8 and 86400 from the request get the unit "s", and the rule name serves as upstream name,
    // proxy_pass target and part of both log names.
    EXPECT_EQ(Stream(), "upstream " + name + " {\n\tserver 10.0.0.2:3306 weight=1 max_fails=2 fail_timeout=600s;\n}\n"
                        "server {\n\tlisten 127.0.0.1:" + port_ + ";\n\tlisten 127.0.0.1:" + port_ + " udp;\n"
                        "\tproxy_connect_timeout 8s;\n\tproxy_timeout 86400s;\n\tproxy_pass " + name + ";\n"
                        "\taccess_log /www/wwwlogs/tcp_udp_" + name + ".log tcp_udp_format;\n"
                        "\terror_log /www/wwwlogs/tcp_udp_" + name + ".error.log;\n}\n");
    // The configuration is tested before the reload, and one add makes exactly these two calls.
    // Another call or the other order fails here.
    EXPECT_EQ(s_.DockerCalls(),
              (std::vector<std::string>{"exec palisor_nginx nginx -t", "exec palisor_nginx nginx -s reload"}));
    // The rule is stored under its name, with a count that starts at 0 and the single entry of
    // node_info turned into a map of one node.
    Json rule = J(Store())["tcp_load_balance"][name];
    EXPECT_EQ(rule["listen_address"], "127.0.0.1");
    EXPECT_EQ(rule["count"], 0);
    EXPECT_EQ(rule["node_address_map"].size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. It looks at the
    // raw text because the order of the keys in the file is part of what is checked.
    EXPECT_EQ(Store().rfind(R"({"tcp_load_balance":{")" + name + R"(":{"protocol":"tcp/udp","listen_address")", 0), 0u);
    // The rule listens for both TCP and UDP, yet its port appears once, since the result is a set.
    EXPECT_EQ(pub::GetTcpAllPorts(), (std::set<std::string>{port_}));
}

// An IPv6 listen address gives a rule name without ":" (which nginx would read as a port), in
// the address's one canonical form; the form of IPv4 names stays.
TEST(TcpRuleName, Ipv6NamesAreNginxNames) {
    // Dots become "_" and colons "-", then "__" and the port follow: "::1" gives "--1__80". Before
    // that an IPv6 address is shortened and put in lower case, so 2001:DB8:0:0::7 is read as
    // 2001:db8::7. In ::ffff:a00:1 the last two groups are 0x0a00 and 0x0001, which are the bytes
    // 10.0.0.1. ::ffff:10:0:0:1 has four groups after ffff, so it is no mapped IPv4 address and
    // keeps its hyphens.
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.1", "10_0_0_1__80"},
        {"::1", "--1__80"},
        {"::", "--__80"},
        {"0:0::1", "--1__80"},
        {"2001:DB8:0:0::7", "2001-db8--7__80"},
        {"::ffff:10.0.0.1", "--ffff-10_0_0_1__80"},
        {"::ffff:a00:1", "--ffff-10_0_0_1__80"},  // the same address
        {"::ffff:10:0:0:1", "--ffff-10-0-0-1__80"},  // another one
    };
    for (const auto& [address, name] : cases) EXPECT_EQ(pub::TcpRuleName(address, "80"), name) << address;
}

TEST_F(PortForwarding, Ipv6ListenAddressesAreAdded) {
    for (const char* address : {"::1", "::"}) {
        SCOPED_TRACE(address);
        // A new port for each address, so that the rule for "::" is judged on its own and not
        // against the one just added for "::1".
        port_ = std::to_string(pl::testing::FreeLoopbackPort());
        auto [code, res] = Call("add_tcp_load_balance", AddBody(address));
        ASSERT_EQ(code, 0) << res;
        const std::string name = pub::TcpRuleName(address, port_);
        EXPECT_TRUE(J(Store())["tcp_load_balance"].contains(name)) << Store();
        // The listen directive keeps the address as given, but in brackets, which part its colons
        // from the one before the port. The name with hyphens is used where nginx expects a plain
        // name, as in proxy_pass below.
        EXPECT_NE(Stream().find("\tlisten [" + std::string(address) + "]:" + port_ + ";\n"), std::string::npos) << Stream();
        EXPECT_NE(Stream().find("\tproxy_pass " + name + ";\n"), std::string::npos);
        EXPECT_NE(Stream().find("/www/wwwlogs/tcp_udp_" + name + ".log tcp_udp_format;"), std::string::npos);
    }
    // The same address written another way is the rule already there.
    EXPECT_EQ(Call("add_tcp_load_balance", AddBody("0:0::")).second, "此端口的端口转发已存在");
}

TEST_F(PortForwarding, RefusalsWriteNothing) {
    // One rule has to exist first: it gives the duplicate cases something to clash with, and it
    // makes the two snapshots non-empty, so a file that was emptied would be noticed as well.
    ASSERT_EQ(Call("add_tcp_load_balance", AddBody("127.0.0.1")).first, 0);
    const std::string store = Store(), stream = Stream();
    // The same node twice in one request, equal in both address and port.
    const auto twice = [&] {
        Json b = AddBody("10.1.1.1");
        b["node_info"].push_back(b["node_info"][0]);
        return b;
    };
    const struct {
        Json body;
        const char* want;
    } cases[] = {
        {AddBody("0.0.0.0"), "此端口的端口转发已存在"},
        {AddBody("127.0.0.1"), "此端口的端口转发已存在"},
        {twice(), "节点地址和端口已存在,请勿重复添加"},
        {AddBody("1.2.3.4;\n\tinclude /etc/passwd"), "监听地址不正确"},
        {[&] { Json b = AddBody("10.1.1.1"); b["max_timeout"] = "8s; deny all"; return b; }(), "超时时间不正确"},
        {[&] { Json b = AddBody("10.1.1.1"); b["node_info"][0]["node_weight"] = "1 backup"; return b; }(), "节点参数不正确"},
        {AddBody("10.1.1.1", "sctp"), "协议不正确"},
        {[&] { Json b = AddBody("10.1.1.1"); b["node_info"][0]["node_address"] = "db.local"; return b; }(), "目标主机地址不正确"},
        {[&] { Json b = AddBody("10.1.1.1"); b.erase("ps"); return b; }(), "参数错误"},
    };
    // Both files are compared after each case and not once at the end, so a refusal that wrote
    // something is reported under its own message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto [code, res] = Call("add_tcp_load_balance", c.body);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(res.get<std::string>(), c.want);
        EXPECT_EQ(Store(), store);
        EXPECT_EQ(Stream(), stream);
    }
}

TEST_F(PortForwarding, ATextNginxRefusesIsTakenBack) {
    ASSERT_EQ(Call("add_tcp_load_balance", AddBody("127.0.0.1")).first, 0);
    // What must come back is the state with the first rule in it, not an empty store and stream.
    const std::string store = Store(), stream = Stream();
    // The complaint is set up only now, because the first add has to pass the test of the
    // configuration.
    s_.DockerComplain("test", "nginx: [emerg] duplicate listen\n", 1);
    // With the old port the request would be refused as a duplicate and never get as far as nginx,
    // so the second add needs another one.
    port_ = std::to_string(pl::testing::FreeLoopbackPort());
    auto [code, res] = Call("add_tcp_load_balance", AddBody("127.0.0.1"));
    EXPECT_EQ(code, -1);
    // The answer carries nginx's own words, so that the user can see why the change was turned
    // down.
    EXPECT_NE(res.get<std::string>().find("nginx: [emerg] duplicate listen"), std::string::npos);
    EXPECT_EQ(Store(), store);
    EXPECT_EQ(Stream(), stream);
}

// A site's files that nginx refuses are moved out of nginx's way (the vhost, which loads them),
// so they never block a forwarding change; the site's other files stay for its repair.
TEST_F(PortForwarding, ASitesRefusedFilesAreSetAsideAndNeverBlockAChange) {
    const std::string vhost_dir = home_.Root("/www/palisor/nginx/conf.d/vhost/");
    // Writes a small site file named after its id. The extra text goes inside the server block,
    // which is where a case puts the part that nginx refuses.
    const auto vhost = [&](const std::string& id, const std::string& extra) {
        WriteText(vhost_dir + id + ".conf", "server {\n\tlisten 80;\n\tserver_name " + id + ".example.net;\n" + extra + "}\n");
    };
    struct Case {
        const char* what;
        std::function<void()> leave;         // what was on disk before the change
        std::vector<std::string> set_aside;  // the vhosts renamed to <id>.conf.refused
    } cases[] = {
        {"a vhost nginx refuses", [&] { vhost("zz_bad", "\tno_such_directive on;\n"); }, {"zz_bad"}},
        {"a user include nginx refuses",
         [&] {
             // The site file itself is well formed; the fault is in the file it includes. The
             // include uses the path inside the container, while the test writes the same file
             // under the home's conf.d/user.
             vhost("inc", "\tinclude /etc/nginx/user/inc.conf;\n");
             WriteText(home_.Root("/www/palisor/nginx/conf.d/user/inc.conf"), "no_such_directive on;\n");
         },
         {"inc"}},
    };
    // The forwarding file set aside earlier stays as it was for its repair.
    const std::string earlier = home_.Root("/www/palisor/nginx/conf.d/stream/tcp.conf.refused");
    WriteText(earlier, "an earlier refused text;\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the site files of the case before, including those renamed to .refused, so that
        // the list collected below belongs to this case alone.
        for (const auto& e : std::filesystem::directory_iterator(vhost_dir)) std::filesystem::remove(e.path());
        c.leave();
        // The rules of earlier passes stay in the list, so each pass needs a port that is not
        // taken yet.
        port_ = std::to_string(pl::testing::FreeLoopbackPort());
        auto [code, res] = Call("add_tcp_load_balance", AddBody("127.0.0.1"));
        EXPECT_EQ(code, 0) << res;
        EXPECT_NE(Stream().find("listen 127.0.0.1:" + port_ + ";"), std::string::npos);
        std::vector<std::string> aside;
        // The extension is taken off in two steps: "zz_bad.conf.refused" has the extension
        // ".refused", its stem is "zz_bad.conf", and the stem of that is the id "zz_bad".
        for (const auto& e : std::filesystem::directory_iterator(vhost_dir))
            if (e.path().extension() == ".refused") aside.push_back(e.path().stem().stem().string());
        EXPECT_EQ(aside, c.set_aside);
    }
    // Only the site file that loads the include was renamed; the included file keeps its place and
    // its text.
    EXPECT_EQ(ReadText(home_.Root("/www/palisor/nginx/conf.d/user/inc.conf")), "no_such_directive on;\n");
    EXPECT_TRUE(common::PathExists(earlier));
    if (common::PathExists(earlier)) EXPECT_EQ(ReadText(earlier), "an earlier refused text;\n");
}

TEST_F(PortForwarding, ModifyAndDeleteTouchOnlyTheirRule) {
    ASSERT_EQ(Call("add_tcp_load_balance", AddBody("127.0.0.1")).first, 0);
    const std::string name = "127_0_0_1__" + port_;
    // The stored rule is sent back as load_info with one member changed, so the request has the
    // same form as the record in the store.
    Json load = J(Store())["tcp_load_balance"][name];
    load["ps"] = "renamed";
    auto [code, res] = Call("modify_tcp_load_balance", Json{{"load_balance_name", name}, {"load_info", load}});
    EXPECT_EQ(res, "编辑【" + port_ + "】端口的端口转发成功");
    EXPECT_EQ(J(Store())["tcp_load_balance"][name]["ps"], "renamed");
    // A name without a rule is not an error: the answer is still the success message, with nothing
    // where the port would be.
    EXPECT_EQ(Call("modify_tcp_load_balance", Json{{"load_balance_name", "none"}, {"load_info", load}}).second,
              "编辑【】端口的端口转发成功");

    const std::string logs = home_.Root("/www/palisor/nginx/logs/");
    WriteText(logs + "tcp_udp_" + name + ".log", "x");
    WriteText(logs + "tcp_udp_other.log", "y");
    // The name becomes part of log file names, so one that contains a path is refused before
    // anything is looked up or removed.
    EXPECT_EQ(Call("del_tcp_load_balance", J(R"({"load_balance_name":"../other","is_del_port":false,"port":"1"})")).second,
              "参数错误");
    // This name is well formed but has no rule. The call succeeds and must leave the log that
    // happens to match the name alone.
    EXPECT_EQ(Call("del_tcp_load_balance", Json{{"load_balance_name", "other"}, {"is_del_port", false}, {"port", "1"}})
                  .first,
              0);
    EXPECT_TRUE(common::PathExists(logs + "tcp_udp_other.log"));  // no such rule: its name's files stay
    EXPECT_EQ(Call("del_tcp_load_balance", Json{{"load_balance_name", name}, {"is_del_port", false}, {"port", port_}}).second,
              "删除【" + port_ + "】端口的端口转发成功");
    EXPECT_FALSE(common::PathExists(logs + "tcp_udp_" + name + ".log"));
    // Deleting the last rule leaves the empty object under its key and an empty stream file;
    // neither file is removed.
    EXPECT_EQ(Store(), R"({"tcp_load_balance":{}})");
    EXPECT_EQ(Stream(), "");
}

// The start makes the stream text what the forward list gives: a text that disagrees (a kill
// between the two files, a hand edit, a text set aside by another change) is written from the
// list, tested and reloaded; one that nginx refuses is put back, and the error names the rules
// that are not served.
TEST_F(PortForwarding, TheStartMakesTheStreamTextAgreeWithTheList) {
    ASSERT_EQ(Call("add_tcp_load_balance", AddBody("127.0.0.1")).first, 0);
    const std::string name = "127_0_0_1__" + port_;
    const std::string stream = home_.Root("/www/palisor/nginx/conf.d/stream/tcp.conf");
    const std::string record = home_.Home("data/site_changes/forwards.json");
    const std::string want = Stream();
    // Each run has its own undo with the same record file. The undo is gone when the lambda
    // returns, so the later checks that the record does not exist see the state after a finished
    // run.
    const auto sync = [&] {
        pub::FileUndo undo;
        EXPECT_FALSE(undo.Record(record));
        return pub::SyncTcpStreamText(undo);
    };
    // The cases run in order on the same files. Each one starts from the text the previous run
    // restored, which is why the stream is compared with the wanted text every time. The last
    // member says whether the sync should report that it wrote.
    struct Case {
        const char* what;
        std::function<void()> leave;
        bool written;
    } cases[] = {
        {"as the list says", [] {}, false},
        {"set aside", [&] { std::filesystem::rename(stream, stream + ".refused"); }, true},
        {"missing", [&] { std::filesystem::remove(stream); }, true},
        {"edited by hand", [&] { WriteText(stream, "# emptied by hand\n"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.leave();
        const size_t calls = s_.DockerCalls().size();
        auto written = sync();
        ASSERT_TRUE(written.ok()) << written.err().Error();
        EXPECT_EQ(*written, c.written);
        EXPECT_EQ(Stream(), want);
        const auto all = s_.DockerCalls();
        // A text that already agrees costs no test and no reload; one that was written needs both,
        // in this order.
        const std::vector<std::string> want_calls =
            c.written ? std::vector<std::string>{"exec palisor_nginx nginx -t", "exec palisor_nginx nginx -s reload"}
                      : std::vector<std::string>{};
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(calls), all.end()), want_calls);
        EXPECT_FALSE(common::PathExists(record));
    }
    WriteText(stream, "# emptied by hand\n");
    s_.DockerComplain("test", "nginx: [emerg] bind() to 127.0.0.1:" + port_ + " failed\n", 1);
    auto refused = sync();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.err().Error().find("未生效的端口转发：" + name), std::string::npos) << refused.err().Error();
    // What comes back is the text found before the run, here the hand edit, and not the text made
    // from the list.
    EXPECT_EQ(Stream(), "# emptied by hand\n");
    EXPECT_FALSE(common::PathExists(record));
}

TEST_F(PortForwarding, CountsOnlyNewLinesOfTheRulesPort) {
    WriteText(home_.Root("/www/palisor/vhost/nginx_json/nginx.json"),
              R"({"tcp_load_balance":{"0_0_0_0__3306":{"protocol":"tcp","listen_address":"0.0.0.0",)"
              R"("listen_port":"3306","max_timeout":"8","not_timeout":"60","ps":"","count":5,"count_time":150,)"
              R"("add_time":1,"node_address_map":{}}}})");
    // The record has count 5 and count_time 150. The entry at 100 is older and skipped, 200 makes
    // 6, 250 belongs to port 3307, "x" is no time, and 300 makes 7.
    WriteText(home_.Root("/www/palisor/nginx/logs/tcp_udp_0_0_0_0__3306.log"),
              "1.1.1.1|100|TCP|3306|200\n1.1.1.1|200|TCP|3306|200\n1.1.1.1|250|TCP|3307|200\n"
              "1.1.1.1|x|TCP|3306|200\n1.1.1.1|300|TCP|3306|200\n");
    auto counts = pub::PortForwardingCount();
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->at("0_0_0_0__3306"), 7);
    Json rule = J(Store())["tcp_load_balance"]["0_0_0_0__3306"];
    EXPECT_EQ(rule["count"], 7);
    // The time of the newest counted entry is stored with the count, so the next refresh starts
    // after 300 and does not count the same entries again.
    EXPECT_EQ(rule["count_time"], 300);
    // The list shows the figures of the previous refresh and refreshes them.
    EXPECT_EQ(Call("get_tcp_load_balance", Json::object()).second["tcp_load_balance"]["0_0_0_0__3306"]["count"], 7);
    // Without the store file the list route still answers, with null as its result.
    std::filesystem::remove(home_.Root("/www/palisor/vhost/nginx_json/nginx.json"));
    EXPECT_TRUE(Call("get_tcp_load_balance", Json::object()).second.is_null());
}

}  // namespace
}  // namespace pl::modules
