// The costs that grow with the number of sites, measured on the console program itself (a child
// process with its own home, database and the stand-ins), each figure beside its anchor and the
// load average of the moment:
//  - at 1k / 10k / 100k sites (SITE_SCALE_SIZES): one site made through create_site, then cloned
//    by SQL into site_info and site_check and into the engine's site.json and domains.json, as a
//    real installation holds them; then
//      * the console's own time per creation: the reply time minus the time the container program
//        spent in `nginx -t` (timed by a small static program in front of the stand-in, whose own
//        start counts as the console's), median and worst;
//      * one list page of 20 and one of 1,000 (get_site_list) beside the same SQL run directly;
//      * the resident set at start, after the work and after it has been idle a while, beside
//        the start plus 50 MB;
//    The clones get no nginx files: the console never reads them for a creation or the list,
//    and nginx could not even be tested with two log files per site beyond its descriptor limit.
//  - at 1,000,000 sites (SITE_SCALE_SEARCH; rows only, cloned by SQL): a search whose text every
//    site's domain holds, a page of 20 beside the same SQL, and the total it answered;
//  - with SITE_SCALE_BEFORE naming another console program (an earlier build), the list and
//    search figures of that program too, on the same installation right after, side by side;
//  - at 10 / 100 / 1,000 sites (SITE_SCALE_START): a restart of a console whose sites have no
//    nginx text yet (as after an image change): start to first answer, the whole re-render (last
//    vhost written and tested), and how many `nginx -t` and reloads it ran.
//   make bench, or: ./scripts/test-services.sh run build-bench/bench_site_scale_bench
// Settings: SITE_SCALE_SIZES ("1000 10000 100000"), SITE_SCALE_CREATIONS (5), SITE_SCALE_LISTS (10),
//           SITE_SCALE_SEARCH ("1000000"), SITE_SCALE_START ("10 100 1000"), SITE_SCALE_IDLE_SECONDS
//           (40), SITE_SCALE_CONSOLE (the console program to measure; default: the one of this
//           build), SITE_SCALE_BEFORE (an earlier console program to measure beside it; none).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/common.h"
#include "core/common/files_together.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/db/mysql.h"
#include "public/engine_files.h"
#include "public/waf_config.h"
#include "standins/engine_standin.h"
#include "startup/console_process.h"
#include "support/browser.h"
#include "support/loopback.h"
#include "support/mysql_env.h"

namespace {

using namespace pl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Console() {
    const char* v = std::getenv("SITE_SCALE_CONSOLE");
    return v && *v ? v : testing::ConsoleBinary();
}

// The earlier console program measured beside it; empty for none.
std::string Before() {
    const char* v = std::getenv("SITE_SCALE_BEFORE");
    return v && *v ? v : "";
}

constexpr const char* kEntrance = "/bench-entrance";
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Bench#Scale1";
constexpr double kListGoalMs = 50;
constexpr int64_t kIdleSlackBytes = 50LL << 20;

// Ends the bench through the installations' destructors, so no console is left running.
[[noreturn]] void Fatal(const std::string& what) { throw std::runtime_error(what); }

std::vector<long> Numbers(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    std::istringstream in(v && *v ? v : fallback);
    std::vector<long> out;
    for (long n; in >> n;) out.push_back(n);
    return out;
}

long Number(const char* var, long fallback) {
    const char* v = std::getenv(var);
    return v && *v ? std::atol(v) : fallback;
}

std::string Load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int64_t Rss(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
    long long total = 0, resident = 0;
    f >> total >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double Mb(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    (void)common::MkdirAll(common::DirName(path), 0755);
    if (Err e = common::WriteFileAtomic(path, text, mode)) Fatal(e.Error());
}

// One call of the container program: when it ran and what it was asked.
struct DockerCall {
    int64_t start_ns = 0, end_ns = 0;
    std::string args;
};

// A console installation in a folder of its own: home, host root, database, stand-ins.
class Installation {
public:
    explicit Installation(const testing::MySqlEnv& env) : env_(env) {
        char tmpl[] = "/tmp/palisor-site-scale.XXXXXX";
        if (!mkdtemp(tmpl)) Fatal("mkdtemp");
        dir_ = tmpl;
        setenv("PALISOR_HOME", (dir_ + "/home").c_str(), 1);
        setenv("PALISOR_ROOT", (dir_ + "/root").c_str(), 1);
        db_name_ = "site_scale_" + std::to_string(getpid()) + "_" + std::to_string(++serial_);
        auto a = db::NewMySql(env.host, env.port, env.user, env.password, env.db, "");
        if (!a.ok()) Fatal(a.err().Error());
        admin_ = *a;
        if (auto r = admin_->Exec("CREATE DATABASE `" + db_name_ + "` CHARACTER SET utf8mb4"); !r.ok())
            Fatal(r.err().Error());
        auto c = db::NewMySql(env.host, env.port, env.user, env.password, db_name_, "");
        if (!c.ok()) Fatal(c.err().Error());
        conn_ = *c;
        port_ = testing::FreeLoopbackPort();
        WriteInstallerFiles();
        engine_ = std::make_unique<standins::EngineStandin>();
        // The container stand-in behind a small program that notes when each call started and ended.
        docker_log_ = dir_ + "/docker-times.log";
        testing::ChildProcess cli(Console(), {"create_default_user", kUser, kPassword}, dir_,
                                  "create-user", Env());
        if (!testing::ExitedWith(cli.Wait(60s), 0)) Fatal("create_default_user: " + cli.Out() + cli.Err());
    }
    ~Installation() {
        Stop();
        if (conn_) conn_->Close();
        (void)admin_->Exec("DROP DATABASE IF EXISTS `" + db_name_ + "`");
        admin_->Close();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Home(const std::string& rel) const { return dir_ + "/home/" + rel; }
    std::string Root(const std::string& abs) const { return dir_ + "/root" + abs; }
    db::MySql& Sql() { return *conn_; }
    pid_t Pid() const { return console_ ? console_->pid() : -1; }

    // Starts the console (or another console program); gives the time from the start to its
    // first HTTPS answer.
    double Start(const std::string& name, const std::string& program = Console()) {
        const auto t0 = Clock::now();
        console_ = std::make_unique<testing::ChildProcess>(program, std::vector<std::string>{}, dir_,
                                                           name, Env());
        testing::CurlClient probe(Base(), "");
        testing::HttpCall c;
        c.timeout_seconds = 5;
        for (;;) {
            if (probe.Do(c).status != 0) break;
            if (!console_->Running()) Fatal("the console ended: " + console_->Err() + console_->Out());
            if (Clock::now() - t0 > 1800s) Fatal("the console did not answer");
            std::this_thread::sleep_for(5ms);
        }
        return Ms(Clock::now() - t0);
    }
    void Stop() {
        if (!console_) return;
        kill(console_->pid(), SIGTERM);
        if (!console_->Wait(30s)) kill(console_->pid(), SIGKILL), console_->Wait(10s);
        console_.reset();
    }

    // A logged-in browser with a client address of its own per call (the rate limit counts
    // calls per address and path).
    testing::Browser& Browser() {
        if (!browser_) {
            browser_ = std::make_unique<testing::Browser>(Base(), "", NextAddress());
            if (browser_->Get(kEntrance).status != 200) Fatal("the entrance did not answer");
            Json body = Json::object();
            body["username"] = kUser;
            body["password"] = kPassword;
            auto r = browser_->Post("/api/user/login", body);
            auto j = JsonDecode(r.body);
            if (!j.ok() || !(*j)["res"].is_object()) Fatal("login: " + r.body);
            browser_->token = (*j)["res"]["token"].get<std::string>();
        }
        browser_->ip = NextAddress();
        return *browser_;
    }
    void ForgetBrowser() { browser_.reset(); }

    // The API's reply as JSON; a transport failure or a code other than 0 ends the bench.
    Json Api(const std::string& path, const Json& body) {
        auto& b = Browser();
        testing::HttpCall c;
        c.method = "POST";
        c.path = path;
        c.body = JsonDump(body);
        c.send_body = true;
        c.timeout_seconds = 1800;  // a creation "before" took minutes at 100,000 sites
        c.headers = {"Content-Type: application/json", "X-Forwarded-For: " + b.ip, "Cookie: " + b.cookie,
                     "Authorization: pl " + b.token};
        auto r = b.client_.Do(c);
        auto j = JsonDecode(r.body);
        if (r.status != 200 || !j.ok() || (*j)["code"] != 0) Fatal(path + ": " + std::to_string(r.status) + " " + r.body);
        return (*j)["res"];
    }

    // The reply's bytes as they came; only a transport failure ends the bench.
    std::string Raw(const std::string& path, const Json& body) {
        auto& b = Browser();
        testing::HttpCall c;
        c.method = "POST";
        c.path = path;
        c.body = JsonDump(body);
        c.send_body = true;
        c.timeout_seconds = 1800;
        c.headers = {"Content-Type: application/json", "X-Forwarded-For: " + b.ip, "Cookie: " + b.cookie,
                     "Authorization: pl " + b.token};
        auto r = b.client_.Do(c);
        if (r.status == 0) Fatal(path + ": no reply");
        return r.body;
    }
    // The whole reply {code, res}.
    static Json Decoded(const std::string& path, const std::string& raw) {
        auto j = JsonDecode(raw);
        if (!j.ok()) Fatal(path + ": " + raw.substr(0, 200));
        return *j;
    }

    std::vector<DockerCall> DockerCalls() const {
        std::vector<DockerCall> out;
        std::ifstream f(docker_log_);
        for (std::string line; std::getline(f, line);) {
            DockerCall c;
            std::istringstream in(line);
            in >> c.start_ns >> c.end_ns;
            std::getline(in >> std::ws, c.args);
            out.push_back(std::move(c));
        }
        return out;
    }

private:
    std::vector<std::pair<std::string, std::string>> Env() const {
        return {{"PALISOR_HOME", dir_ + "/home"},
                {"PALISOR_ROOT", dir_ + "/root"},
                {"PALISOR_DOCKER", std::string(PALISOR_BINARY_DIR) + "/bench_timed_run"},
                {"TIMED_RUN_PROGRAM", std::string(PALISOR_SOURCE_DIR) + "/tests/standins/docker"},
                {"TIMED_RUN_LOG", docker_log_},
                {"PALISOR_DOCKER_STATE", dir_ + "/docker"},
                {"PALISOR_ENGINE_URL", engine_ ? engine_->Url() : std::string()},
                {"PALISOR_ACME_INSTALL", "0"}};
    }
    std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string NextAddress() {
        ++address_;
        return "10." + std::to_string((address_ >> 16) & 255) + "." + std::to_string((address_ >> 8) & 255) + "." +
               std::to_string(address_ & 255);
    }

    void WriteInstallerFiles() {
        Write(Home("data/.cluster-state"), "0");
        Write(Home("data/.server-port"), std::to_string(port_));
        Write(Home("config/sqlite.json"), R"({"default":{"DbFile":"data/console.db","PreFix":"pl_"}})");
        Json entry = JsonRecord();
        entry["Host"] = env_.host;
        entry["Port"] = env_.port;
        entry["UserName"] = env_.user;
        entry["DbName"] = db_name_;
        Json m = Json::object();
        m["default"] = entry;
        Write(Home("config/mysql.json"), JsonEncodeIndent(m).value(), 0600);
        Write(Root("/www/palisor/nginx/conf.d/waf/mysql_default.pl"), env_.password + "\n", 0600);
        Write(Home("config/sysconfig.json"),
              std::string(R"({"accept_domain": "", "accept_ip": [], "admin_path": ")") + kEntrance +
                  R"(", "language": "CN", "password_expire": 0, "session_timeout": 120})",
              0600);
        Write(Home("config/two_auth.json"), R"({"open": false})", 0600);
        Write(Home("config/basic_auth.json"), R"({"open": false, "basic_user": "", "basic_pwd": ""})");
        const std::string engine = "/www/palisor/nginx/conf.d/waf/config/";
        Write(Root(engine + "config.json"), JsonDump(pub::DefaultSiteSettings()));
        Write(Root(engine + "site.json"), "{}");
        Write(Root(engine + "domains.json"), "[]");
        for (const char* d : {"/www/palisor/nginx/conf.d/waf/rule", "/www/palisor/nginx/conf.d/other"})
            (void)common::MkdirAll(Root(d), 0755);
    }

    static inline int serial_ = 0;
    testing::MySqlEnv env_;
    std::string dir_, db_name_, docker_log_;
    std::shared_ptr<db::MySql> admin_, conn_;
    int port_ = 0;
    int address_ = 0;
    std::unique_ptr<standins::EngineStandin> engine_;
    std::unique_ptr<testing::ChildProcess> console_;
    std::unique_ptr<testing::Browser> browser_;
};

Json SiteBody(const std::string& name) {
    Json body = JsonDecode(R"({"status":1,"server":{"listen_port":["80"],"ssl":{"is_ssl":0},
        "upstream":{"polling_algorithm":"round_robin","host":"$host_optimize","source_protocol":"http",
        "server":[{"address":"10.0.0.2"}]}}})")
                    .value();
    body["site_name"] = name;
    body["domain_list"] = Json::array({name + ".example.com"});
    return body;
}

std::string OneValue(db::MySql& sql, const std::string& query) {
    auto rows = sql.Query(query, {});
    if (!rows.ok() || rows->empty()) Fatal(query + ": " + (rows.ok() ? "no row" : rows.err().Error()));
    const Json& v = (*rows)[0].begin().value();
    return v.is_string() ? v.get<std::string>() : JsonDump(v);
}

void Exec(db::MySql& sql, const std::string& query) {
    if (auto r = sql.Exec(query); !r.ok()) Fatal(query.substr(0, 200) + ": " + r.err().Error());
}

// Makes `count` clones of the template site: rows by SQL, engine entries in both copies of
// site.json and domains.json (the engine form, written under their locks); with rows_only, the
// rows alone (the list and its search read no engine file of a site but its settings entry).
void CloneSites(Installation& in, const std::string& tmpl, long count, bool rows_only = false) {
    auto& sql = in.Sql();
    const std::string id = "CONCAT('clone', s.seq, '_example_com_0')";
    const std::string domain = "CONCAT('clone', s.seq, '.example.com')";
    // The template's rows are copied from tables of their own: a table filled from itself needs
    // a temporary table on the server's disk. A few thousand rows a statement.
    Exec(sql, "CREATE TABLE clone_info ENGINE=InnoDB AS SELECT * FROM site_info WHERE site_id = '" + tmpl + "'");
    Exec(sql, "CREATE TABLE clone_check ENGINE=InnoDB AS SELECT * FROM site_check WHERE site_id = '" + tmpl + "'");
    constexpr long kBatch = 5000;
    for (long from = 1; from <= count; from += kBatch) {
        const std::string seq = "seq_" + std::to_string(from) + "_to_" + std::to_string(std::min(count, from + kBatch - 1));
        Exec(sql, "INSERT INTO site_info (site_id, site_name, server, is_cdn, load_group_id, status, create_time, "
                  "update_time) SELECT " + id + ", CONCAT('clone', s.seq), REPLACE(REPLACE(t.server, '" + tmpl + "', " +
                      id + "), 'tmpl.example.com', " + domain + "), t.is_cdn, t.load_group_id, t.status, "
                      "t.create_time - s.seq, t.update_time FROM " + seq + " s JOIN clone_info t");
        Exec(sql, "INSERT INTO site_check (site_id, domain_string, port, create_time) SELECT " + id + ", " + domain +
                      ", t.port, t.create_time FROM " + seq + " s JOIN clone_check t");
    }
    Exec(sql, "DROP TABLE clone_info, clone_check");
    if (rows_only) return;

    auto settings = pub::GetWafSiteConfigRules();
    if (!settings.ok() || !settings->contains(tmpl)) Fatal("the template site has no settings entry");
    const Json entry = (*settings)[tmpl];
    Json all = Json::object();
    Json domains = Json::array();
    for (long i = 1; i <= count; ++i) {
        const std::string n = "clone" + std::to_string(i);
        all[n + "_example_com_0"] = entry;
        Json d = Json::object();
        d["name"] = n + "_example_com_0";
        d["domains"] = Json::array({n + ".example.com"});
        domains.push_back(std::move(d));
    }
    all[tmpl] = entry;
    Json t = Json::object();
    t["name"] = tmpl;
    t["domains"] = Json::array({"tmpl.example.com"});
    domains.push_back(std::move(t));
    if (Err e = pub::WriteSiteConfig(all)) Fatal(e.Error());
    for (const auto& p : {pub::DomainsFiles().first, pub::DomainsFiles().second})
        if (Err e = pub::WriteJsonFile(p, domains)) Fatal(e.Error());
}

// What a creation cannot avoid: writing both copies of site.json and domains.json whole, each
// through a temporary file that is synced and renamed (scratch names here, removed after): one
// file after the other, and the two copies of each file together as the console writes them.
struct WriteFloor {
    double serial_ms = 0, together_ms = 0, small_ms = 0, site_json_ms = 0;
};

WriteFloor FileWriteFloor() {
    auto copy_of = [](const std::string& path) -> common::AtomicWrite {
        common::AtomicWrite w;
        w.path = path + ".bench-copy";
        w.fill = [path](int out) -> Err {
            const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (in < 0 || fstat(in, &st) != 0) return Err("open " + path);
            off_t off = 0;
            while (off < st.st_size)
                if (copy_file_range(in, &off, out, nullptr, static_cast<size_t>(st.st_size - off), 0) <= 0) {
                    close(in);
                    return Err::FromErrno("copy");
                }
            close(in);
            return {};
        };
        return w;
    };
    auto run = [&](bool together) {
        const auto t0 = Clock::now();
        for (const auto& files : {pub::SiteConfigFiles(), pub::DomainsFiles()}) {
            std::vector<common::AtomicWrite> writes = {copy_of(files.first), copy_of(files.second)};
            std::vector<Err> errs;
            if (together) {
                errs = common::WriteFilesAtomicWith(writes, true);
            } else {
                for (const auto& w : writes) errs.push_back(common::WriteFileAtomicWith(w.path, 0644, w.fill));
            }
            for (const auto& w : writes) unlink(w.path.c_str());
            for (const Err& e : errs)
                if (e) Fatal(e.Error());
        }
        return Ms(Clock::now() - t0);
    };
    // One synced copy of site.json alone: what a creation cannot avoid whatever it writes beside.
    auto site_json = [&] {
        const auto w = copy_of(pub::SiteConfigFiles().second);
        const auto t0 = Clock::now();
        Err e = common::WriteFileAtomicWith(w.path, 0644, w.fill);
        const double ms = Ms(Clock::now() - t0);
        unlink(w.path.c_str());
        if (e) Fatal(e.Error());
        return ms;
    };
    std::vector<double> serial, together, small, one;
    for (int i = 0; i < 3; ++i) {
        serial.push_back(run(false));
        together.push_back(run(true));
        one.push_back(site_json());
        const std::string scratch = pub::SiteConfigFiles().first + ".bench-small";
        const auto t0 = Clock::now();
        if (Err e = common::WriteFileAtomic(scratch, std::string(2000, 'x'))) Fatal(e.Error());
        small.push_back(Ms(Clock::now() - t0));
        unlink(scratch.c_str());
    }
    return {Median(serial), Median(together), Median(small), Median(one)};
}

double FileMb(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : 0;
}

// The time the container program spent in `nginx -t` between two moments.
double TestMsWithin(const Installation& in, int64_t from_ns, int64_t to_ns) {
    double ms = 0;
    for (const auto& c : in.DockerCalls()) {
        if (c.args.find("nginx -t") == std::string::npos) continue;
        const int64_t s = std::max(c.start_ns, from_ns), e = std::min(c.end_ns, to_ns);
        if (e > s) ms += static_cast<double>(e - s) / 1e6;
    }
    return ms;
}

// A page of the list through the console beside the same SQL run directly, medians.
// (The reply is read whole and the rows are fetched whole within the times; decoding either
// into the bench's own values is not.)
struct ListTimes {
    double console_ms = 0, sql_ms = 0, reply_mb = 0;
};

ListTimes TimeListPages(Installation& in, long size, long rounds) {
    Json page = Json::object();
    page["p"] = 1;
    page["p_size"] = size;
    std::vector<double> list_ms, sql_ms;
    size_t reply_bytes = 0;
    for (long i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        const std::string raw = in.Raw("/api/wafmastersite/get_site_list", page);
        list_ms.push_back(Ms(Clock::now() - t0));
        reply_bytes = raw.size();
        const Json reply = Installation::Decoded("get_site_list", raw);
        if (reply["code"] != 0) Fatal("get_site_list: " + raw.substr(0, 300));
        const Json& res = reply["res"];
        if (static_cast<long>(res["list"].size()) != size)
            Fatal("the page holds " + std::to_string(res["list"].size()) + " sites");
        t0 = Clock::now();
        (void)OneValue(in.Sql(), "SELECT COUNT(*) FROM site_info");
        auto rows = in.Sql().Query(
            "SELECT id, site_id, site_name, server, is_cdn, load_group_id, status, create_time FROM site_info "
            "ORDER BY create_time DESC LIMIT 0, " + std::to_string(size),
            {});
        sql_ms.push_back(Ms(Clock::now() - t0));
        if (!rows.ok()) Fatal(rows.err().Error());
    }
    return {Median(list_ms), Median(sql_ms), static_cast<double>(reply_bytes) / (1 << 20)};
}

void ScaleRow(const testing::MySqlEnv& env, long sites, long creations, long lists, long idle_seconds) {
    Installation in(env);
    const double first = in.Start("console");
    std::this_thread::sleep_for(3s);
    const int64_t rss_start = Rss(in.Pid());
    in.Api("/api/wafmastersite/create_site", SiteBody("tmpl"));
    const std::string tmpl = OneValue(in.Sql(), "SELECT site_id FROM site_info LIMIT 1");
    CloneSites(in, tmpl, sites - 1);
    const std::string held = OneValue(in.Sql(), "SELECT COUNT(*) FROM site_info");
    std::fprintf(stderr, "%ld sites cloned; the console (pid %d) creates now\n", sites, in.Pid());

    const WriteFloor floor = FileWriteFloor();
    const double floor_ms = floor.together_ms;
    std::vector<double> own, reply;
    for (long i = 0; i < creations; ++i) {
        const int64_t from = NowNs();
        const auto t0 = Clock::now();
        in.Api("/api/wafmastersite/create_site", SiteBody("new" + std::to_string(i)));
        const double ms = Ms(Clock::now() - t0);
        std::this_thread::sleep_for(1500ms);  // the reload a second later is not the next creation's
        reply.push_back(ms);
        own.push_back(ms - TestMsWithin(in, from, from + static_cast<int64_t>(ms * 1e6)));
    }
    const std::string load_create = Load();

    const ListTimes page20 = TimeListPages(in, 20, lists);
    const ListTimes page1000 = TimeListPages(in, 1000, lists);
    const std::string load_list = Load();
    const int64_t rss_busy = Rss(in.Pid());
    in.ForgetBrowser();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const int64_t rss_idle = Rss(in.Pid());

    std::printf("%7ld sites (%s held) | first start (schema made) answered after %.0f ms\n", sites, held.c_str(), first);
    std::printf("  creation, console's own: median %.1f ms, worst %.1f ms (reply median %.1f ms)   "
                "goal < %s ms   load %s\n",
                Median(own), *std::max_element(own.begin(), own.end()), Median(reply),
                sites >= 100000 ? "100" : "20", load_create.c_str());
    std::printf("    of which the unavoidable write: %.1f ms (site.json %.1f MB and domains.json %.1f MB, two copies "
                "each, synced, the two copies written together; one after the other: %.1f ms); beyond it: median %.1f ms, where "
                "each small file written and synced costs %.1f ms\n",
                floor_ms, FileMb(pub::SiteConfigFiles().second), FileMb(pub::DomainsFiles().second), floor.serial_ms,
                Median(own) - floor_ms, floor.small_ms);
    std::printf("    beyond one synced write of site.json alone (%.1f ms): median %.1f ms   goal < %s ms\n",
                floor.site_json_ms, Median(own) - floor.site_json_ms, sites >= 100000 ? "100" : "20");
    std::printf("  list page of 20: median %.1f ms   same SQL %.1f ms   goal < %.0f ms   load %s\n", page20.console_ms,
                page20.sql_ms, kListGoalMs, load_list.c_str());
    std::printf("  list page of 1,000 (%.1f MB): median %.1f ms   same SQL %.1f ms   %.1fx the SQL   goal <= 3x\n",
                page1000.reply_mb, page1000.console_ms, page1000.sql_ms, page1000.console_ms / page1000.sql_ms);
    std::printf("  RSS: start %.1f MB, after the work %.1f MB, idle %lds later %.1f MB   goal <= %.1f MB   load %s\n",
                Mb(rss_start), Mb(rss_busy), idle_seconds, Mb(rss_idle), Mb(rss_start + kIdleSlackBytes),
                Load().c_str());
    std::fflush(stdout);
    if (Before().empty()) return;
    // The earlier program on the same installation, right after.
    in.Stop();
    in.ForgetBrowser();
    (void)in.Start("console-before", Before());
    const ListTimes before20 = TimeListPages(in, 20, lists);
    const ListTimes before1000 = TimeListPages(in, 1000, lists);
    std::printf("  before (%s): list page of 20: median %.1f ms   same SQL %.1f ms; page of 1,000: median %.1f ms   "
                "same SQL %.1f ms   %.1fx the SQL   load %s\n",
                Before().c_str(), before20.console_ms, before20.sql_ms, before1000.console_ms, before1000.sql_ms,
                before1000.console_ms / before1000.sql_ms, Load().c_str());
    std::fflush(stdout);
}

// A search whose text every clone's domain holds ("example"): its page of 20 beside the same
// SQL (one statement with the domains' sub-query), and the total the console answered.
struct SearchTimes {
    double console_ms = 0, sql_ms = 0;
    int64_t total = -1;
    std::string refused;
};

SearchTimes TimeSearch(Installation& in, long rounds) {
    Json body = Json::object();
    body["p"] = 1;
    body["p_size"] = 20;
    body["site_name"] = "example";
    body["site_id"] = "";
    const std::string where =
        " WHERE site_name LIKE '%example%' OR site_id IN (SELECT site_id FROM site_check WHERE domain_string LIKE "
        "'%example%')";
    SearchTimes out;
    std::vector<double> console_ms, sql_ms;
    for (long i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        const std::string raw = in.Raw("/api/wafmastersite/get_site_list", body);
        console_ms.push_back(Ms(Clock::now() - t0));
        const Json reply = Installation::Decoded("get_site_list", raw);
        if (reply["code"] == 0) out.total = reply["res"]["total"].get<int64_t>();
        else out.refused = JsonDump(reply["res"]);
        t0 = Clock::now();
        (void)OneValue(in.Sql(), "SELECT COUNT(*) FROM site_info" + where);
        auto rows = in.Sql().Query("SELECT id, site_id, site_name, server, is_cdn, load_group_id, status, create_time "
                                   "FROM site_info" + where + " ORDER BY create_time DESC LIMIT 0, 20",
                                   {});
        sql_ms.push_back(Ms(Clock::now() - t0));
        if (!rows.ok()) Fatal(rows.err().Error());
    }
    out.console_ms = Median(console_ms);
    out.sql_ms = Median(sql_ms);
    return out;
}

void SearchRow(const testing::MySqlEnv& env, long sites, long rounds) {
    Installation in(env);
    (void)in.Start("console");
    in.Api("/api/wafmastersite/create_site", SiteBody("tmpl"));
    const std::string tmpl = OneValue(in.Sql(), "SELECT site_id FROM site_info LIMIT 1");
    CloneSites(in, tmpl, sites - 1, true);
    std::fprintf(stderr, "%ld sites cloned for the search\n", sites);
    auto line = [&](const char* who, const SearchTimes& t) {
        std::printf("  %s: search \"example\" (%ld sites match): answered %s, median %.0f ms   same SQL %.0f ms   "
                    "load %s\n",
                    who, sites,
                    t.refused.empty() ? ("total " + std::to_string(t.total)).c_str() : ("refused " + t.refused).c_str(),
                    t.console_ms, t.sql_ms, Load().c_str());
        std::fflush(stdout);
    };
    std::printf("%7ld sites\n", sites);
    line("this build", TimeSearch(in, rounds));
    if (Before().empty()) return;
    in.Stop();
    in.ForgetBrowser();
    (void)in.Start("console-before", Before());
    line("before", TimeSearch(in, rounds));
}

size_t VhostFiles(const Installation& in) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(in.Root("/www/palisor/nginx/conf.d/vhost"), ec)) {
        (void)e;
        ++n;
    }
    return n;
}

void StartRow(const testing::MySqlEnv& env, long sites) {
    Installation in(env);
    (void)in.Start("console-first");
    in.Api("/api/wafmastersite/create_site", SiteBody("tmpl"));
    const std::string tmpl = OneValue(in.Sql(), "SELECT site_id FROM site_info LIMIT 1");
    in.ForgetBrowser();
    std::this_thread::sleep_for(1500ms);
    in.Stop();
    if (sites > 1) CloneSites(in, tmpl, sites - 1);
    const size_t calls_before = in.DockerCalls().size();

    const int64_t t0 = NowNs();
    const double first = in.Start("console");
    const std::string load = Load();
    // The re-render is over once every site has its vhost file, nginx has tested them (a call is
    // logged when it ends, and under load one test can take longer than the quiet spell) and the
    // container program has been quiet for three seconds.
    const auto limit = Clock::now() + 1800s;
    size_t seen = 0;
    auto quiet_since = Clock::now();
    for (;;) {
        const auto now_calls = in.DockerCalls();
        if (now_calls.size() != seen) {
            seen = now_calls.size();
            quiet_since = Clock::now();
        }
        const bool tested = std::any_of(now_calls.begin() + static_cast<std::ptrdiff_t>(std::min(calls_before, now_calls.size())),
                                        now_calls.end(),
                                        [](const DockerCall& c) { return c.args.find("nginx -t") != std::string::npos; });
        if (tested && VhostFiles(in) >= static_cast<size_t>(sites) && Clock::now() - quiet_since > 3s) break;
        if (Clock::now() > limit) Fatal("the re-render did not end");
        std::this_thread::sleep_for(50ms);
    }
    int64_t last_ns = t0;
    int tests = 0, reloads = 0;
    const auto calls = in.DockerCalls();
    for (size_t i = calls_before; i < calls.size(); ++i) {
        if (calls[i].args.find("nginx -t") != std::string::npos) {
            ++tests;
            last_ns = std::max(last_ns, calls[i].end_ns);
        }
        if (calls[i].args.find("-s reload") != std::string::npos) ++reloads;
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(in.Root("/www/palisor/nginx/conf.d/vhost"), ec)) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0)
            last_ns = std::max<int64_t>(last_ns, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    }
    std::printf("%7ld sites | start to first answer %.0f ms (goal < 1000 ms at 1,000) | whole re-render %.1f s "
                "(goal < 10 s at 1,000) | nginx -t %d, reloads %d | load %s\n",
                sites, first, static_cast<double>(last_ns - t0) / 1e9, tests, reloads, load.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
    (void)argc;
    (void)argv;  // run-bench.sh passes the benchmark library's flags; there are none here
    const auto env = testing::ReadMySqlEnv();
    if (!env) Fatal(testing::kMySqlEnvMissing);
    const long creations = Number("SITE_SCALE_CREATIONS", 5), lists = Number("SITE_SCALE_LISTS", 10);
    const long idle = Number("SITE_SCALE_IDLE_SECONDS", 40);
    std::printf("== the cost per site (load average: 1, 5, 15 minutes)\n");
    for (long n : Numbers("SITE_SCALE_SIZES", "1000 10000 100000")) ScaleRow(*env, n, creations, lists, idle);
    std::printf("== a search over many sites\n");
    for (long n : Numbers("SITE_SCALE_SEARCH", "1000000")) SearchRow(*env, n, std::min(lists, 3L));
    std::printf("== start-up with sites whose nginx text is to be rendered\n");
    for (long n : Numbers("SITE_SCALE_START", "10 100 1000")) StartRow(*env, n);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "site_scale_bench: %s\n", e.what());
    return 1;
}
