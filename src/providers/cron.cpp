// The adders: one common registration form for every row of the job table.
#include "providers/cron.h"
#include "providers/cron_internal.h"

#include <memory>
#include <mutex>

#include "core/logging/logging.h"
#include "providers/main.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/tools.h"
#include "public/files.h"
#include "public/public.h"
#include "public/scheduler.h"
#include "public/waf_rule_backup.h"

namespace pl::providers {
namespace {

using namespace std::chrono_literals;

// Shared by the adders' gates and the restart job: TrySetNginxRestarting claims it,
// SetNginxRestartingFlag(false) releases it.
std::atomic<bool> g_restarting{false};

std::mutex g_override_mu;
std::function<JobBody(const JobRow&)> g_override;

// A body still built elsewhere: says so once, then keeps quiet.
JobBody PendingBody(const JobRow& row) {
    // std::function copies its target, so the flag lives behind a shared pointer and all copies of
    // the body share it. The texts are copied into the closure, which then doesn't depend on the
    // row.
    auto said = std::make_shared<std::atomic<bool>>(false);
    return [said, tag = std::string(row.tag), what = std::string(row.pending)] {
        if (!said->exchange(true)) logging::Info("任务未就绪：", tag, what);
    };
}

// An override wins even over a pending row. It is called with the mutex held, so it must not call
// SetBodyOverride itself, or it would deadlock.
JobBody BodyOf(const JobRow& row) {
    {
        std::lock_guard lk(g_override_mu);
        if (g_override) return g_override(row);
    }
    // A row without a body is treated as pending too, since calling an empty std::function would
    // throw.
    if (!row.pending.empty() || !row.body) return PendingBody(row);
    return row.body;
}

// Judged once, when the adder runs. A closed gate means the job is not registered by that call; it
// doesn't pause a job that is already scheduled.
bool GateOpen(JobGate gate) {
    switch (gate) {
        case JobGate::kNone: return true;
        case JobGate::kRestartClear: return !NginxRestarting();
        case JobGate::kMasterRestartClear: return cluster_core::ClusterState() == 1 && !NginxRestarting();
        case JobGate::kPanel: return cluster_core::ClusterState() != 2;
    }
    return true;
}

// A set refusal selects the row's refused text, an empty one the registered text. The journals
// differ in what they keep: kInfo writes nothing on success, while the slice log takes both
// outcomes.
void WriteJournal(const JobRow& row, const Err& refusal) {
    const std::string text(refusal ? row.refused : row.registered);
    switch (row.journal) {
        case JobJournal::kNone: return;
        case JobJournal::kSliceLog:
            (void)pub::AppendFile(pub::Paths().slice_site_log, text, true);
            if (refusal) logging::Error(text, refusal);
            return;
        case JobJournal::kInfo:
            if (refusal) logging::Info(text, refusal);
            return;
        case JobJournal::kRuleBackupLog:
            pub::BackupLog(refusal ? text + refusal.Error() : text);
            return;
        case JobJournal::kRuleRestoreLog:
            pub::RestoreLog(refusal ? text + refusal.Error() : text);
            return;
    }
}

std::string TagList() {
    // Tags are parted by single spaces: a and b give "[a b]", and no tags give "[]".
    std::string out = "[";
    const auto tags = pub::GetAllTask();
    for (size_t i = 0; i < tags.size(); ++i) out += (i ? " " : "") + tags[i];
    return out + "]";
}

}  // namespace

bool NginxRestarting() { return g_restarting.load(); }

// The order matters: the gate comes first, then the one-off backup, and only then the tag check,
// which may return early. Nothing after that check runs for a job that is already there, including
// the sync flag and the journal.
void AddJob(const JobRow& row) {
    if (!GateOpen(row.gate)) return;
    const JobBody body = BodyOf(row);
    // The start-up backup runs in every role, whatever happens to the daily job.
    if (row.extra == JobExtra::kOnceBackupDailyInClusterRoles) (void)pub::AddTaskOnce(body, 1s);
    // Removal comes before the tag check, which would otherwise find the old job and return.
    if (row.form == JobForm::kReplace) pub::RemoveTaskByTag(row.tag);
    if (row.form != JobForm::kNoCheck && pub::CheckTaskByTag(row.tag)) return;

    const std::string tag(row.tag);
    if (!row.debug_before.empty()) logging::Debug(row.debug_before);
    Err refusal;
    // With ClusterState() at 0 the daily backup is not registered; refusal stays empty and the
    // steps after registration still run.
    const bool registers =
        row.extra != JobExtra::kOnceBackupDailyInClusterRoles || cluster_core::ClusterState() != 0;
    if (registers) {
        if (row.Daily()) {
            // The daily call reports its outcome at once, so this is the only branch that can set
            // refusal for the journal.
            auto r = pub::AddTaskDayAtTime(tag, std::string(row.daily_at), body, 0s);
            if (!r.ok()) refusal = r.err();
        } else {
            // Registered by a background task once the first delay has passed; a refusal then is
            // logged by the scheduler.
            (void)pub::AddTaskInterval(tag, row.period, body, row.first_delay);
        }
    }
    if (row.extra == JobExtra::kRaiseSyncFlag) cluster_core::ToolsSingleton().SyncAll();
    if (!row.debug_after.empty()) logging::Debug(row.debug_after);
    WriteJournal(row, refusal);
    if (row.extra == JobExtra::kListAllTags) logging::Info("全部任务" + TagList());
}

void RegisterJobAdders(JobList list) {
    for (const JobRow& row : JobTable()) {
        if (row.list != list) continue;
        // The adder keeps a reference to the row and runs later, so the vector behind JobTable()
        // must stay alive and unchanged until the providers have run.
        Provider adder = [&row] { AddJob(row); };
        switch (list) {
            case JobList::kAlways: registerProviderAlways(std::move(adder)); break;
            case JobList::kPlain: registerProvider(std::move(adder)); break;
            case JobList::kMaster: registerProviderCluster(std::move(adder)); break;
        }
    }
}

// Returns a pointer into the table, not a copy: the first row with that tag, or null when there is
// none.
const JobRow* FindJob(std::string_view tag) {
    for (const JobRow& row : JobTable())
        if (row.tag == tag) return &row;
    return nullptr;
}

namespace testing {
// AddJob picks the body at registration, so a change here affects later adders only; jobs already
// scheduled keep theirs.
void SetBodyOverride(std::function<JobBody(const JobRow&)> override_fn) {
    std::lock_guard lk(g_override_mu);
    g_override = std::move(override_fn);
}
void SetNginxRestarting(bool on) { g_restarting.store(on); }
}  // namespace testing

void SetNginxRestartingFlag(bool on) { g_restarting.store(on); }
bool TrySetNginxRestarting() {
    bool expected = false;
    // Test and set are one atomic step: of two callers that meet here, one gets true and the other
    // false. A separate load and store could let both through.
    return g_restarting.compare_exchange_strong(expected, true);
}

}  // namespace pl::providers
