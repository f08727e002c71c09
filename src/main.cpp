// The console program: the long-running service, or one maintenance command when started
// with arguments. Every package is initialised here, explicitly and in dependency order, before
// the entry runs; nothing starts from a static initialiser.
#include <string>
#include <vector>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/panic.h"
#include "core/config.h"
#include "core/jwt/jwt.h"
#include "core/language/language.h"
#include "core/logging/logging.h"
#include "core/server_ip.h"
#include "modules/register_all.h"
#include "public/access/access.h"
#include "providers/main.h"
#include "providers/mysql.h"
#include "providers/self_signed_cert.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/modules/node_handlers.h"
#include "public/ip_search.h"
#include "public/notification/notification.h"
#include "public/public.h"
#include "public/waf_config.h"
#include "public/scheduler.h"
#include "public/table_prefixes.h"
#include "public/validate/validate.h"
#include "startup/node_agent_link.h"
#include "startup/self_node.h"
#include "startup/service.h"
#include "types/paths.h"

namespace {

// Initialisation that cannot go on without a step ends the program here.
void Stop(const std::string& what, const pl::Err& err) {
    pl::logging::StdLog(what + err.Error());
    pl::startup::EndProcess(1);
}

void InitPackages() {
    // 1. Message texts.
    pl::language::Init();
    // 2. Named validation patterns.
    pl::validate::Init();
    // 3. Shared path constants and the rule operator table.
    pl::types::Init();
    // 4. Server identity (./data/.sid): nothing can be told apart without it.
    if (auto e = pl::authorization::Init()) Stop("服务器标识初始化失败：", e);
    // 5. Cache: persisted sessions and the sweeper.
    pl::cache::Init();
    // 6. Logging: level file, writers, flusher.
    pl::logging::Init();
    // 7. Access tokens: revocation list and signing key; without a key no login can work.
    if (auto e = pl::jwt::Init()) Stop("访问令牌签名密钥初始化失败：", e);
    // 8. Cluster role helpers.
    pl::cluster_core::Init();
    // 9. Package core: file paths, no-login list, version file by role.
    pl::core::InitConfig();
    // 10. Utility package: shared values, the scheduler (created, not started), captcha store.
    //     Then the engine files' start-up repairs and working folders.
    pl::pub::SetLanguageSource(pl::core::Language);
    pl::providers::SetServerIpSource(pl::core::GetServerIp);
    pl::providers::SetSelfEventPusher(pl::startup::PushSelfEvent);
    pl::pub::SetCreateScheduler(pl::pub::InitScheduler);
    pl::pub::InitPublic();
    pl::pub::InitEngineFiles();
    //     A table prefix the schema is not made under would have every statement miss its table.
    if (auto e = pl::pub::CheckTablePrefixes()) {
        pl::logging::Error(e);
        Stop("", e);
    }
    // 11. Menus and API access nodes, with the role tables.
    pl::access::Init();
    // 12. Node agent package and its node-side handlers (roles 1 and 2; a node whose cipher
    //     file cannot be read stops here).
    pl::cluster_core::RegisterNodeHandlers();
    pl::startup::InstallNodeAgentForCommands();
    // 13. Alert channels from ./config/notification.json.
    pl::notification::Init();
    // 14. Handler modules register their types.
    pl::modules::RegisterAll();
    // 15. Start-up providers filed; default files and the SQLite schema made now.
    pl::providers::Init();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        InitPackages();
    } catch (...) {
        // A configuration the program cannot start without (e.g. an unreadable sqlite.json).
        const std::string trace = pl::CurrentPanicTrace();
        pl::logging::Error(trace);
        pl::logging::StdLog("程序初始化失败：" + trace);
        pl::startup::EndProcess(1);
    }
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    pl::startup::EndProcess(pl::startup::Entry(args));
}
