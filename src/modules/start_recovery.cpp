/*
 * Runs the repairs of a start one after another, each inside a guard that turns an exception into
 * a log line, so that a failure in one step leaves the next ones running. The two steps that touch
 * site changes each take the site-change lock for themselves and drop it when their lambda ends.
 */
#include "modules/start_recovery.h"

#include <string>

#include "core/common/panic.h"
#include "core/logging/logging.h"
#include "modules/customize.h"
#include "modules/site_change.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/file_undo.h"
#include "public/tcp_load_balance.h"
#include "public/write_leftovers.h"

namespace pl::modules {
namespace {

template <typename F>
void Step(const char* what, F&& f) {
    try {
        f();
    } catch (...) {
        logging::Error(what, CurrentPanicTrace());
    }
}

}  // namespace

void RecoverAtStart() {
    Step("删除临时文件失败：", [] {
        for (const auto& path : pub::RemoveWriteLeftovers(pub::ConsoleWriteFolders(), pub::ProcessStartTime()))
            logging::Info("删除中断写入留下的临时文件：", path);
    });
    Step("恢复网站变更失败：", [] {
        auto lock = LockSiteChanges();
        (void)RecoverSiteChanges();
    });
    Step("核对端口转发配置失败：", [] {
        auto lock = LockSiteChanges();
        pub::FileUndo undo;
        // Without a record the step ends here and the stream text stays as it is; the sync is
        // reached only with the undo recorded.
        if (Err e = RecordSiteChange(undo, kForwardRecord)) {
            logging::Error("核对端口转发配置失败：", e);
            return;
        }
        auto written = pub::SyncTcpStreamText(undo);
        if (!written.ok()) logging::Error("核对端口转发配置失败：", written.err());
        else if (*written) logging::Info("端口转发配置tcp.conf与端口转发列表不一致，已按列表重建");
    });
    if (cluster_core::ClusterState() == 2) return;
    Step("重建自定义规则文件失败：", [] {
        auto written = CustomizeInstance().syncIfChanged();
        if (!written.ok()) logging::Error("重建自定义规则文件失败：", written.err());
        else if (*written) logging::Info("自定义规则文件与数据表不一致，已按数据表重建");
    });
}

}  // namespace pl::modules
