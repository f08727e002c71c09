/*
 * Builds a JSON report of an installation and posts it, and separately prepares the surroundings
 * of the shared library. RunSubmit reads the error text from a file, adds the host's facts through
 * InstallReport and prints the reply or the first failure to the given stream, so callers get no
 * status back.
 */
#include "public/install_report.h"

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/config.h"
#include "core/jwt/jwt.h"
#include "core/logging/logging.h"
#include "core/settings.h"
#include "public/http.h"
#include "public/system/system.h"

namespace pl::pub {
namespace {

constexpr int kSubmitTimeout = 60;

}  // namespace

std::string InstallReport(const std::string& src_code, const std::string& err_msg, const types::Host& host) {
    Json report = JsonRecord();
    report["arch"] = host.KernelArch;
    report["err_msg"] = err_msg;
    report["src_code"] = src_code;
    report["status"] = 0;
    report["system"] = host.PlatformFamily + "__" + host.Platform + "__" + host.PlatformVersion + "__" + host.KernelVersion;
    return JsonDump(report, false);
}

void RunSubmit(const std::vector<std::string>& args, std::ostream& out) {
    // args[0] is the source code and args[1] the path of the file with the error text. Further
    // arguments are ignored.
    if (args.size() < 2) {
        out << "Missing parameter\n";
        return;
    }
    auto err_msg = common::ReadFile(args[1]);
    if (!err_msg.ok()) {
        out << err_msg.err().Error() << "\n";
        return;
    }
    const types::SystemInfo info = GetSystemInfo();
    const std::string body = InstallReport(args[0], *err_msg, info.Host);
    const std::string url = settings::VendorUrl("/pl_waf/setup_count");
    if (url.empty()) {
        out << "vendor API host not set (PALISOR_VENDOR_API)\n";
        return;
    }
    HttpClient client;
    client.timeout_seconds = kSubmitTimeout;
    client.verify_tls = true;
    client.follow_redirects = true;
    // No context is passed, so the 60-second limit alone bounds the wait.
    auto reply = client.Do("POST", url, {{"Content-Type", "application/json;charset=utf-8"}}, body);
    if (!reply.ok()) {
        out << reply.err().Error() << "\n";
        return;
    }
    out << reply->body << "\n";
}

void InitSubmitLibrary() {
    (void)common::MkdirAll(common::AbsPath("./data"), 0755);
    logging::Init("debug");
    // Failures here and in the jwt step are logged and the remaining steps still run, so returning
    // doesn't mean that everything was set up.
    if (Err e = authorization::Init()) logging::StdLog(e.Error());
    cache::Init();
    if (Err e = jwt::Init()) logging::StdLog(e.Error());
    (void)core::GetServerPort("8379");
}

}  // namespace pl::pub
