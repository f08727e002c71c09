/*
 * Carries events from the master to its nodes, which fetch them by pulling, and brings the results
 * back to whoever pushed. A push becomes an Op whose event enters the node's queue, or parks while
 * that is full; the node's pull takes the whole queue in one answer, and its "Receive" ends the Op
 * by event id. One lock, mu_, guards queues, pending pulls and receivers. Steps under it only
 * collect callbacks in an Effects, and Apply runs them after the lock is released, because a
 * callback may push again and mu_ is not recursive.
 */
#include "public/cluster_core/event_bus.h"

#include "public/cluster_core/tools.h"

#include <condition_variable>
#include <deque>
#include <shared_mutex>

#include "core/authorization/server_id.h"
#include "core/cache/cache.h"
#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/logging/logging.h"
#include "core/request.h"
#include "public/cluster_core/cluster_lower.h"
#include "public/cluster_core/common/link_timing.h"
#include "public/cluster_core/link_tokens.h"
#include "public/cluster_core/models/cluster_message.h"
#include "public/database.h"
#include "public/scheduler.h"
#include "types/cluster_nodes.h"
#include "public/cluster_core/event_catalogue.h"

namespace pl::cluster_core {

struct EventBus::Op {
    // kNew leads to kResult or kDone when the event enters the queue, or to kRoom when it has to
    // park; kRoom then leads to kResult or kDone. Expire acts on kRoom and kResult alone, so a
    // timer that fires late cannot end an op twice.
    enum class Stage { kNew, kRoom, kResult, kDone };

    std::string sid;
    ClusterEvent event;
    bool wants_result = false;
    Done done;  // the async continuation, if any

    // Guarded by the bus's mu_; err and message are final once the stage is kDone.
    Stage stage = Stage::kNew;
    Err err;
    std::optional<ClusterMessage> message;

    // The blocking waiter's signal.
    std::mutex m;
    std::condition_variable cv;
    // Kept apart from stage because it is set under m after the bus lock is gone; the blocking
    // waiter reads err and message only once this is true.
    bool finished = false;
};

// Two rules hold whenever mu_ is free: parked has entries only while queue is full, and a pull is
// pending only while queue is empty.
struct EventBus::Node {
    struct Pull {
        uint64_t serial = 0;
        std::function<void(Json)> answer;
    };
    std::deque<ClusterEvent> queue;
    std::deque<std::shared_ptr<Op>> parked;  // waiting for room, in push order
    std::optional<Pull> pull;
};

namespace {

// What a step under the bus lock leaves to do once the lock is released.
struct Effects {
    std::vector<std::shared_ptr<EventBus::Op>> ended;
    std::vector<std::pair<std::function<void(Json)>, Json>> answers;
};

constexpr std::chrono::milliseconds kWaitStep{37};

// Needs mu_ held. It fixes the outcome but wakes nobody; the reference put into ended keeps the op
// alive until Apply, even after receivers_ or parked has dropped it.
void Finish(EventBus::Op& op, Err err, std::optional<ClusterMessage> message, Effects& fx,
            const std::shared_ptr<EventBus::Op>& self) {
    op.stage = EventBus::Op::Stage::kDone;
    op.err = std::move(err);
    op.message = std::move(message);
    fx.ended.push_back(self);
}

void Apply(Effects& fx) {
    for (auto& [answer, events] : fx.answers) answer(std::move(events));
    for (auto& op : fx.ended) {
        {
            // Setting the flag under m closes the gap between the waiter's test and its wait,
            // where a notification would otherwise be lost.
            std::lock_guard lk(op->m);
            op->finished = true;
        }
        op->cv.notify_all();
        if (op->done) op->done(op->err, op->message);
    }
}

// The event has entered the queue: a push without a result is done now.
void Entered(const std::shared_ptr<EventBus::Op>& op, Effects& fx) {
    if (op->wants_result) op->stage = EventBus::Op::Stage::kResult;
    else Finish(*op, {}, std::nullopt, fx, op);
}

// Under the bus lock: every queued event as the pull's answer, then the parked pushes move in.
Json TakeAll(EventBus::Node& n, Effects& fx) {
    Json events = Json::array();
    for (auto& ev : n.queue) events.push_back(ToJson(ev));
    n.queue.clear();
    // With 16 events queued and 3 parked, the answer carries the 16 and the 3 move into the queue
    // for the next pull. Those among them that want no result end here.
    while (n.queue.size() < kNodeQueueCapacity && !n.parked.empty()) {
        auto next = n.parked.front();
        n.parked.pop_front();
        n.queue.push_back(next->event);
        Entered(next, fx);
    }
    return events;
}

std::mutex g_installed_mu;
std::shared_ptr<EventBus> g_installed;

// Writes the node's facts where the row has none, and fills a waiting install status.
Err StoreFacts(const std::string& sid, const std::string& install_key, const ClusterMessage& m) {
    if (!m.Status) return Err(m.ErrMsg);
    types::ClusterNodeDetail d;
    if (!m.Data.is_object()) return Err("json: cannot unmarshal " + std::string(JsonKindName(m.Data)) + " into the node facts");
    if (Err e = FromJson(m.Data, d)) return e;
    auto text = types::NodeDetailText(d);
    if (!text) return text.err();
    const std::string remark = d.ServerIp + "(" + d.LocalIp + ")";
    auto nodes = pub::M("cluster_nodes");
    // The IF tests sit inside the one UPDATE, so a remark or detail written in the meantime is
    // kept, without a read beforehand.
    auto r = nodes.Exec("UPDATE `" + nodes.TableName + "` SET `detail` = IF(`detail` IS NULL, ?, `detail`), " +
                            "`remark` = IF(`remark` = '', ?, `remark`) WHERE `sid` = ?",
                        *text, remark, sid);
    if (!r) return r.err();
    if (!install_key.empty()) {
        (void)cache::Update(std::string(kInstallPrefix) + install_key, [&](Json& v) {
            types::ClusterLowerInstallStatus s;
            s.Sid = sid;
            s.Status = 1;
            s.Detail = d;
            v = ToJson(s);
        });
    }
    return {};
}

}  // namespace

// ---- pushes ----

std::shared_ptr<EventBus::Op> EventBus::NewOp(const std::string& sid, const std::string& uri, const Json& data,
                                             bool wants_result) {
    auto op = std::make_shared<Op>();
    op->sid = sid;
    op->wants_result = wants_result;
    op->event.Uri = uri;
    op->event.Data = data;
    // Only a push that waits for a result draws an id; it is the key under which Start files the
    // op in receivers_.
    if (wants_result) op->event.Id = ids_.Next();
    return op;
}

EventBus::Node& EventBus::NodeOf(const std::string& sid) {
    auto& slot = nodes_[sid];
    if (!slot) slot = std::make_shared<Node>();
    return *slot;
}

void EventBus::Start(const std::shared_ptr<Op>& op) {
    Effects fx;
    {
        std::lock_guard lk(mu_);
        // Filed under the same lock that queues the event, so no reply can come in before its
        // receiver is known.
        if (op->wants_result) receivers_[op->event.Id] = op;
        Node& n = NodeOf(op->sid);
        // Testing parked as well keeps push order: a newcomer never takes room ahead of a push
        // that is already waiting.
        if (n.queue.size() < kNodeQueueCapacity && n.parked.empty()) {
            n.queue.push_back(op->event);
            Entered(op, fx);
        } else {
            op->stage = Op::Stage::kRoom;
            n.parked.push_back(op);
        }
        // The queue was empty while the pull was held, so this answer carries just the event
        // queued above.
        if (n.pull && !n.queue.empty()) {
            fx.answers.emplace_back(std::move(n.pull->answer), TakeAll(n, fx));
            n.pull.reset();
        }
    }
    Apply(fx);
}

void EventBus::Expire(const std::shared_ptr<Op>& op) {
    Effects fx;
    {
        std::lock_guard lk(mu_);
        auto drop_receiver = [&] {
            // Compares the op as well as the id, so only this op's own entry is removed; a push
            // without a result has none and nothing happens.
            auto it = receivers_.find(op->event.Id);
            if (it != receivers_.end() && it->second == op) receivers_.erase(it);
        };
        // A parked event is withdrawn, so the node never gets to see it.
        if (op->stage == Op::Stage::kRoom) {
            if (auto it = nodes_.find(op->sid); it != nodes_.end()) std::erase(it->second->parked, op);
            drop_receiver();
            Finish(*op, Err(std::string(kQueueTimeout)), std::nullopt, fx, op);
        } else if (op->stage == Op::Stage::kResult) {
            drop_receiver();
            Finish(*op, Err(std::string(kResultTimeout)), std::nullopt, fx, op);
        }
    }
    Apply(fx);
}

// Blocks the calling thread until the push ends. Without a callback that is when the event enters
// the node's queue, not when the node has fetched or handled it; with one, the callback's own
// error becomes the push's error.
Err EventBus::pushEvent(const std::string& sid, const std::string& uri, const Json& data,
                        const PushCallback& callback, const Context& deadline) {
    if (sid == authorization::SID()) {
        if (!callback) return {};
        const std::string id = ids_.Next();
        auto m = ClusterLowerSingleton().TriggerEvent(id, uri, data);
        if (!m) {
            (void)callback(FailureMessage(uri, sid, id, m.err().Error()));
            return m.err();
        }
        return callback(*m);
    }
    while (!LowerExists(sid)) {
        if (deadline.WaitFor(kWaitStep)) return Err(OfflineText(uri, sid));
    }

    auto op = NewOp(sid, uri, data, static_cast<bool>(callback));
    Start(op);
    {
        std::unique_lock lk(op->m);
        while (!op->finished) {
            if (deadline.Done()) {
                lk.unlock();
                // Expire takes mu_ and, through Apply, op->m, so op->m must be free here. If
                // another thread has just ended the op, Expire does nothing and the loop goes on
                // until that thread has set finished.
                Expire(op);
                lk.lock();
                continue;
            }
            auto wake = Context::Clock::now() + kWaitStep;
            // Sleeps to the nearer of the next step and the deadline: with 10 ms left it wakes
            // after 10 ms, not 37. The step also brings the loop back to deadline.Done() when no
            // deadline time is set.
            if (auto d = deadline.Deadline(); d && *d < wake) wake = *d;
            op->cv.wait_until(lk, wake);
        }
    }
    if (op->err) {
        // Only a missing result is also reported to the callback, as a failure message; a push
        // that never found room returns its error alone.
        if (callback && op->err.Error() == kResultTimeout)
            (void)callback(FailureMessage(uri, sid, op->event.Id, std::string(kResultTimeout)));
        return op->err;
    }
    if (!callback) return {};
    return callback(*op->message);
}

void EventBus::PushAsync(const std::string& sid, const std::string& uri, const Json& data,
                         std::chrono::milliseconds deadline, Done done) {
    if (!LowerExists(sid)) {
        done(Err(OfflineText(uri, sid)), std::nullopt);
        return;
    }
    auto op = NewOp(sid, uri, data, true);
    op->done = std::move(done);
    Start(op);
    // The timer holds the bus weakly, so it does not prolong the bus's life, but it holds the op
    // until it fires. If the result came first, the op is already kDone and Expire leaves it
    // alone.
    std::weak_ptr<EventBus> self = weak_from_this();
    (void)pub::AddTaskOnce(
        [self, op] {
            if (auto bus = self.lock()) bus->Expire(op);
        },
        deadline);
}

// Parked pushes end at once with the queue timeout. Pushes whose event had already entered the
// queue stay in receivers_ and end by a reply or their own deadline, although events still queued
// are dropped.
void EventBus::RemoveLower(const std::string& sid) {
    Effects fx;
    {
        std::lock_guard lk(mu_);
        auto it = nodes_.find(sid);
        if (it == nodes_.end()) return;
        Node& n = *it->second;
        for (auto& op : n.parked) {
            receivers_.erase(op->event.Id);
            Finish(*op, Err(std::string(kQueueTimeout)), std::nullopt, fx, op);
        }
        if (n.pull) fx.answers.emplace_back(std::move(n.pull->answer), Json::array());
        nodes_.erase(it);
    }
    Apply(fx);
}

size_t EventBus::Queued(const std::string& sid) const {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(sid);
    return it == nodes_.end() ? 0 : it->second->queue.size();
}

// ---- the endpoint ----

core::ResponsePtr EventBus::HandleRequest(core::Request& r) {
    ClusterMessage m;
    if (Err e = core::GetParamsFromRequestToStruct(r, m)) return core::Fail("无效的请求参数：" + e.Error());
    if (m.Uri.empty() || m.Secret.size() != 32 || m.Sid.size() != 32) return core::Fail("无效的消息");
    // Has to come before the dispatch: the handlers below take m.Sid as the sender without
    // checking it again.
    if (Err e = CheckNodeToken(m.Secret, m.Sid)) return core::Fail(e);
    if (m.Uri == "Heartbeat") return heartbeat(m);
    if (m.Uri == "Receive") return receive(m);
    if (m.Uri == "Pull") return pull(m);
    return core::Fail("Invalid URI " + m.Uri);
}

void EventBus::updateLowerExistsState(const std::string& sid) {
    const std::string key = std::string(kLowerExistsPrefix) + sid;
    // Read before the Set below, which would make the node look present each time and hide its
    // return.
    const bool present = cache::Has(key);
    (void)cache::Set(key, Json(1), Timing().presence_seconds);
    if (present) return;
    (void)pub::M("cluster_nodes").Where("sid = ?", sid).Update(Json{{"is_online", 1}});
    // Back after an absence (or first seen since this start): whatever the rule set became
    // meanwhile was pushed to the others only, so the node gets all of it at once.
    OwedFullPushes().Owe(sid);
}

core::ResponsePtr EventBus::receive(const ClusterMessage& m) {
    if (m.EvtId.empty()) return core::Success("ok");
    Effects fx;
    bool taken = false;
    std::string addressee;
    {
        std::lock_guard lk(mu_);
        auto it = receivers_.find(m.EvtId);
        // A parked op is in receivers_ too, but its event has not entered the queue yet, so a
        // reply to it is not accepted.
        if (it != receivers_.end() && it->second->stage == Op::Stage::kResult) {
            // Ids are time-based and guessable: only the node the event went to may answer it.
            if (it->second->sid != m.Sid) {
                addressee = it->second->sid;
            } else {
                auto op = it->second;
                receivers_.erase(it);
                Finish(*op, {}, m, fx, op);
                taken = true;
            }
        }
    }
    Apply(fx);
    // Answered like an id nobody waits for, so a guess learns nothing.
    if (!addressee.empty())
        logging::Error("拒绝节点[", m.Sid, "]对事件[", m.EvtId, "]的回复：该事件发往节点[", addressee, "]");
    return core::Success((taken ? "ok " : "fail ") + m.EvtId);
}

core::ResponsePtr EventBus::pull(const ClusterMessage& m) {
    const std::string busy = std::string(kPullingPrefix) + m.Sid;
    const LinkTiming t = Timing();
    // The counter lets one pull per node through; the answer callback removes it, and if that
    // never runs it lapses after busy_seconds.
    if (cache::IncOrSet(busy, t.busy_seconds) != 1) return core::Fail("其它进程正在拉取事件...");
    updateLowerExistsState(m.Sid);

    auto async = core::NewAsyncResponse();
    std::shared_ptr<core::AsyncReply> reply = async->SharedReply();
    auto answer = [reply, busy](Json events) {
        (void)cache::Remove(busy);
        reply->Resolve(core::Success(events));
    };
    Effects fx;
    uint64_t serial = 0;
    {
        std::lock_guard lk(mu_);
        Node& n = NodeOf(m.Sid);
        // A pull can still be pending here once its busy flag has lapsed. The older one is
        // answered empty, as a node has a single pending pull.
        if (n.pull) fx.answers.emplace_back(std::move(n.pull->answer), Json::array());
        n.pull.reset();
        if (!n.queue.empty()) {
            fx.answers.emplace_back(answer, TakeAll(n, fx));
        } else {
            serial = ++pull_serial_;
            n.pull = Node::Pull{serial, answer};
        }
    }
    Apply(fx);
    // Serials start at 1, so 0 means the pull was answered from the queue and needs no timer.
    if (serial != 0) {
        std::weak_ptr<EventBus> self = weak_from_this();
        (void)pub::AddTaskOnce(
            [self, sid = m.Sid, serial] {
                auto bus = self.lock();
                if (!bus) return;
                std::function<void(Json)> answer;
                {
                    std::lock_guard lk(bus->mu_);
                    auto it = bus->nodes_.find(sid);
                    // The serial ties the timer to its own pull: if pull 5 was answered and pull 6
                    // is now waiting, the timer of 5 finds serial 6 and leaves it be.
                    if (it == bus->nodes_.end() || !it->second->pull || it->second->pull->serial != serial) return;
                    answer = std::move(it->second->pull->answer);
                    it->second->pull.reset();
                }
                answer(Json::array());
            },
            t.pull_hold);
    }
    return async;
}

core::ResponsePtr EventBus::heartbeat(const ClusterMessage& m) {
    const std::string sid = m.Sid;
    const std::string busy = std::string(kHeartbeatingPrefix) + sid;
    const LinkTiming t = Timing();
    if (cache::IncOrSet(busy, t.busy_seconds) != 1) return core::Fail("其它进程正在处理心跳...");
    (void)cache::Remove(std::string(kUpdatingPrefix) + sid);
    updateLowerExistsState(sid);

    // Shared ending of the direct and the asynchronous path: it releases the busy flag either way,
    // but stamps the heartbeat time only on success.
    auto end = [sid, busy](Err e) -> core::ResponsePtr {
        if (!e) {
            auto r = pub::M("cluster_nodes")
                         .Where("sid = ?", sid)
                         .Update(Json{{"is_online", 1}, {"last_heartbeat_time", clock::Unix()}});
            if (!r) logging::Error("更新被控心跳时间失败：", r.err().Error());
        }
        (void)cache::Remove(busy);
        if (e) return core::Fail("获取被控节点配置信息失败：" + e.Error());
        return core::Success("ok");
    };

    auto row = pub::M("cluster_nodes").Field({"id", "detail"}).Where("sid = ?", sid).Find();
    bool inserted = false;
    if (row && row->is_null()) {
        Json fresh = JsonRecord();
        fresh["is_online"] = 1;
        fresh["type"] = 1;
        fresh["create_time"] = clock::Unix();
        fresh["release_time"] = 0;
        fresh["sid"] = sid;
        // IGNORE lets the insert pass when another request has added the same sid since the
        // look-up. A real failure is put into row, so the check below covers both statements.
        auto id = pub::M("cluster_nodes").Insert(fresh, "IGNORE");
        if (!id) row = id.err();
        inserted = true;
    }
    if (!row) {
        (void)cache::Remove(busy);
        return core::Fail("新增节点失败：" + row.err().Error());
    }

    std::string install_key;
    if (m.Data.is_object()) {
        auto it = m.Data.find("key");
        if (it != m.Data.end() && it->is_string()) install_key = it->get<std::string>();
    }
    const bool no_detail = inserted || !row->is_object() || (*row)["detail"].is_null();
    // The node is asked for its facts only when its row has none or an install command is waiting
    // for them under a key; other heartbeats end here.
    if (!inserted && !no_detail && install_key.empty()) return end({});

    // The facts come back with the node's "Receive"; the heartbeat answers then, holding no thread.
    auto async = core::NewAsyncResponse();
    std::shared_ptr<core::AsyncReply> reply = async->SharedReply();
    PushAsync(sid, std::string(events::kSystemGetSystemInfo), nullptr, t.push_deadline,
              [reply, end, sid, install_key](Err e, std::optional<ClusterMessage> msg) {
                  if (!e && msg) e = StoreFacts(sid, install_key, *msg);
                  reply->Resolve(end(std::move(e)));
              });
    return async;
}

std::shared_ptr<EventBus> InstallEventBus() {
    // The bus has to be owned by a shared_ptr: PushAsync and pull call weak_from_this, which would
    // otherwise give an empty pointer and leave their timers without effect.
    auto bus = std::make_shared<EventBus>();
    {
        std::lock_guard lk(g_installed_mu);
        g_installed = bus;
    }
    SetClusterUpper(bus);
    return bus;
}

std::shared_ptr<EventBus> InstalledEventBus() {
    std::lock_guard lk(g_installed_mu);
    return g_installed;
}

}  // namespace pl::cluster_core
