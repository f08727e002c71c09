/*
 * Runs the node's side of the cluster link. Run starts a heartbeat loop and a pull loop; pulled
 * events pass through the bounded queue in Fetched to Run, which hands each to HandleEvent on a
 * limited task group. TriggerEvent calls the registered method, and its outcome goes back to the
 * master as a "Receive" message. Messages leave through Request, which adds the identity and
 * chooses the certificate pin. mu_ guards identity, URL and pins, registry_mu_ the methods; Init
 * must succeed before the loops start.
 */
#include "public/cluster_core/cluster_lower.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>

#include "core/authorization/server_id.h"
#include "core/common/json.h"
#include "core/common/panic.h"
#include "core/common/record.h"
#include "core/config.h"
#include "core/logging/logging.h"
#include "core/tasks.h"
#include "public/cluster_core/cipher.h"
#include "public/cluster_core/common/cluster_state.h"
#include "public/cluster_core/common/link_timing.h"
#include "public/http.h"

namespace pl::cluster_core {

// Events fetched and not yet dispatched; the pull loop waits while it is full.
struct ClusterLower::Fetched {
    // Guards events. The one condition variable serves both directions: Run waits on it for an
    // event, the pull loop for a free place, hence notify_all at every change.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ClusterEvent> events;
};

namespace {

constexpr const char* kNoPin = "the install blob carries no pin of the master's certificate";

// The texts of a failed "Receive" when the handler gave no JSON reply.
std::string NotJsonReply(const std::any& value) {
    return "未知错误：事件处理结果不是期望的返回值　*core.JsonResponse 实际类型为 " + core::detail::ArgTypeName(value);
}

}  // namespace

Err ClusterLower::Init() {
    std::unique_lock lk(mu_);
    if (!fetched_) fetched_ = std::make_shared<Fetched>();
    // Skipped once both values are set, so a second Init, as Run makes after the singleton's,
    // keeps the link as it is. In state 1 the agent talks to its own console over loopback and has
    // no pin; in other states a blob without a pin is an error.
    if (secret_.empty() || upper_url_.empty()) {
        if (ClusterState() == 1) {
            secret_ = authorization::SID();
            upper_url_ = "https://127.0.0.1:" + core::GetServerPort() + "/api/cluster/main";
        } else {
            auto c = parseCipher();
            if (!c) return Err(std::string(kAgentInitFailed) + c.err().Error());
            if (c->PinnedSha256().empty()) return Err(std::string(kAgentInitFailed) + kNoPin);
            secret_ = c->secret;
            upper_url_ = c->upperUrl;
            pin_ = c->PinnedSha256();
            next_pin_ = c->NextPinnedSha256();
        }
    }
    if (sid_.empty()) sid_ = authorization::SID();
    return {};
}

namespace {
// The registry takes methods of an object, so a plain function is wrapped in a holder whose single
// method Call passes the data on.
struct FunctionMethod {
    ClusterLower::NodeMethod fn;
    core::ResponsePtr Call(const Json& data) { return fn(data); }
};
}  // namespace

void ClusterLower::RegisterFunction(std::string_view type_name, std::string_view method, NodeMethod fn) {
    auto holder = std::make_shared<FunctionMethod>(FunctionMethod{std::move(fn)});
    core::MethodDef<FunctionMethod> def("Call", &FunctionMethod::Call);
    // Replaces the placeholder "Call", so the function is found under the name the caller gave.
    def.name = method;
    std::unique_lock lk(registry_mu_);
    registry_.RegisterMethods(std::move(holder), type_name, {def});
}

std::vector<std::string> ClusterLower::Keys() const {
    std::shared_lock lk(registry_mu_);
    return registry_.Keys();
}

void ClusterLower::SetLinkForTest(std::string sid, std::string secret, std::string upper_url, std::string pin) {
    std::unique_lock lk(mu_);
    if (!fetched_) fetched_ = std::make_shared<Fetched>();
    sid_ = std::move(sid);
    secret_ = std::move(secret);
    upper_url_ = std::move(upper_url);
    pin_ = std::move(pin);
}

std::string ClusterLower::Sid() const {
    std::shared_lock lk(mu_);
    return sid_;
}
std::string ClusterLower::Secret() const {
    std::shared_lock lk(mu_);
    return secret_;
}
std::string ClusterLower::UpperUrl() const {
    std::shared_lock lk(mu_);
    return upper_url_;
}

Err ClusterLower::SetUpperUrl(const std::string& url) {
    // Held exclusively from reading the cipher file to saving it. AcceptNextPin and PromotePin
    // rewrite the same file under this lock; without it one change could undo another.
    std::unique_lock lk(mu_);
    auto c = parseCipher();
    if (!c) return c.err();
    c->upperUrl = url;
    // Saved before the member changes, so a failed write leaves the agent on the old URL in file
    // and memory alike.
    if (Err e = c->Save()) return e;
    upper_url_ = url;
    return {};
}

Result<ClusterMessage> ClusterLower::TriggerEvent(const std::string& id, const std::string& uri, const Json& data) {
    if (uri.empty()) return Err(std::string(kEmptyEventUri));
    // Only the first slash cuts: "Site/Add" gives type "Site" and method "Add", and further
    // slashes stay in the method name.
    const size_t cut = uri.find('/');
    if (cut == std::string::npos) return Err(std::string(kInvalidEventUri));
    Result<std::any> out = std::any();
    {
        // The shared lock lasts as long as the handler runs. Handlers can run side by side, but
        // one that calls RegisterFunction would wait for itself.
        std::shared_lock lk(registry_mu_);
        out = registry_.Call(uri.substr(0, cut), uri.substr(cut + 1), std::any(data));
    }
    // Tested after the call on purpose of order: an event without an id is still carried out,
    // there is just no reply to address.
    if (id.empty()) return Err(std::string(kNoEventId));

    ClusterMessage m;
    m.Uri = "Receive";
    m.EvtId = id;
    m.Sid = Sid();
    m.Secret = Secret();
    if (!out) {
        m.ErrMsg = out.err().Error();
        return m;
    }
    // The pointer form of any_cast gives null for another type instead of throwing, so an
    // unexpected result ends in the error text below.
    const auto* reply = std::any_cast<core::ResponsePtr>(&*out);
    auto json = reply ? std::dynamic_pointer_cast<core::JsonResponse>(*reply) : nullptr;
    if (!json) {
        m.ErrMsg = NotJsonReply(*out);
        return m;
    }
    if (json->Code != 0) {
        m.ErrMsg = json->Res().is_string() ? json->Res().get<std::string>() : std::string("未知错误");
        return m;
    }
    m.Status = true;
    m.Data = json->Res();
    return m;
}

void ClusterLower::HandleEvent(const ClusterEvent& event) {
    Result<ClusterMessage> m = Err();
    try {
        m = TriggerEvent(event.Id, event.Uri, event.Data);
    } catch (...) {
        const std::string trace = CurrentPanicTrace();
        logging::Error(trace);
        if (event.Id.empty()) return;
        ClusterMessage failed = FailureMessage("Receive", "", event.Id, trace);
        auto r = Request(std::move(failed));
        if (!r) logging::Debug("Receive ", event.Id, ": ", r.err().Error());
        return;
    }
    if (!m) {
        logging::Debug("event ", event.Uri, ": ", m.err().Error());
        return;
    }
    auto r = Request(*m);
    logging::Debug("Receive ", event.Id, ": ", r ? JsonDump(*r) : r.err().Error());
}

Err ClusterLower::AcceptNextPin(const std::string& pin) {
    if (ClusterState() == 1) return Err("主控不接受证书指纹");
    // A SHA-256 fingerprint is 32 bytes, hence 64 hex digits. Both cases are accepted and stored
    // in lower case.
    if (pin.size() != 64 || !std::all_of(pin.begin(), pin.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return Err("无效的证书指纹：" + pin);
    std::string lower = pin;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::unique_lock lk(mu_);
    if (lower == pin_) return {};
    // The file first: an agent started again after the switch must still know the new pin.
    auto c = parseCipher();
    if (!c) return c.err();
    if (!c->payloads.is_object()) c->payloads = Json::object();
    c->payloads[std::string(kNextPinPayloadKey)] = lower;
    if (Err e = c->Save()) return e;
    next_pin_ = lower;
    return {};
}

std::pair<std::string, std::string> ClusterLower::Pins() const {
    std::shared_lock lk(mu_);
    return {pin_, next_pin_};
}

void ClusterLower::PromotePin(const std::string& pin) {
    std::unique_lock lk(mu_);
    // Heartbeat, pull and event replies may all succeed with the new pin at about the same time.
    // The first call promotes it; later ones find next_pin_ empty and return, and a pin announced
    // meanwhile is not overwritten.
    if (next_pin_ != pin) return;
    if (auto c = parseCipher(); !c) {
        logging::Error("更新主控证书指纹失败：", c.err().Error());
    } else {
        if (!c->payloads.is_object()) c->payloads = Json::object();
        c->payloads[std::string(kPinPayloadKey)] = pin;
        c->payloads.erase(std::string(kNextPinPayloadKey));
        // A failed save is only logged, since the master has already shown the new certificate.
        // The file then still holds both pins, so a restarted agent can reach the master through
        // the second attempt in Request.
        if (Err e = c->Save()) logging::Error("更新主控证书指纹失败：", e.Error());
    }
    pin_ = pin;
    next_pin_.clear();
    logging::Info("主控已更换证书，节点已改用新的证书指纹");
}

Result<Json> ClusterLower::Request(ClusterMessage message) {
    std::string pin, next;
    {
        // Everything needed is copied here and the lock released before the network call. Holding
        // it would block pin changes for the length of a pull, and PromotePin below takes the same
        // lock exclusively.
        std::shared_lock lk(mu_);
        if (message.Sid.empty()) message.Sid = sid_;
        if (message.Secret.empty()) message.Secret = secret_;
        pin = pin_;
        next = next_pin_;
    }
    auto reply = Send(message, pin);
    // A refused pin ends the handshake before anything is sent: trying the next one is safe.
    if (!reply && !next.empty() && reply.err().Error().find(pub::kPinMismatch) != std::string::npos) {
        reply = Send(message, next);
        // Promotion needs a complete, well-formed reply under the new pin; a timeout or a bad
        // reply leaves both pins as they were.
        if (reply) PromotePin(next);
    }
    return reply;
}

Result<Json> ClusterLower::Send(const ClusterMessage& message, const std::string& pin) const {
    std::string url;
    {
        std::shared_lock lk(mu_);
        url = upper_url_;
    }
    const LinkTiming t = Timing();
    auto body = JsonEncode(ToJson(message));
    if (!body) return body.err();
    pub::HttpClient client;
    client.follow_redirects = true;
    client.pinned_sha256 = pin;
    // The master holds a pull up to its own limit; the client waits a little longer.
    const Context ctx = Context::WithTimeout(message.Uri == "Pull" ? t.pull_timeout : t.request_timeout, stop_);
    auto resp = client.Do("POST", url, {{"Content-Type", "application/json;charset=utf-8"}}, *body, &ctx);
    ctx.Cancel();
    if (!resp) return resp.err();
    auto reply = JsonDecode(resp->body);
    if (!reply) return reply.err();
    // Callers rely on this test: PullLoop reads "code" as an integer without checking it again.
    if (!reply->is_object() || !reply->contains("code") || !(*reply)["code"].is_number_integer())
        return Err("the master's reply is no JSON reply");
    return reply;
}

void ClusterLower::HeartBeatLoop() {
    int beats = 0;
    auto next = Context::Clock::now();
    while (running_.load()) {
        ClusterMessage m;
        m.Status = true;
        m.Uri = "Heartbeat";
        if (beats < kPayloadBeats) {
            // Read anew for each of the first beats, so they carry the file's present payloads. A
            // file that cannot be read leaves the data out, but the beat still counts.
            if (auto c = parseCipher()) m.Data = c->payloads;
            ++beats;
        }
        auto r = Request(std::move(m));
        logging::Debug(r ? JsonDump(*r) : r.err().Error(), " Heartbeat");
        // Beats follow a fixed schedule rather than a pause after each reply. With a period of 10
        // s, a request of 3 s is followed by a wait of 7 s; after one of 12 s, next moves up to
        // now and the next beat goes out at once, without making up lost ones.
        next += Timing().heartbeat_period;
        const auto now = Context::Clock::now();
        if (next < now) next = now;
        if (stop_.WaitFor(next - now)) break;
    }
}

void ClusterLower::PullLoop() {
    auto fetched = fetched_;
    while (running_.load()) {
        ClusterMessage m;
        m.Status = true;
        m.Uri = "Pull";
        auto r = Request(std::move(m));
        std::vector<ClusterEvent> events;
        bool ok = r && (*r)["code"].get<int64_t>() == 0 && (*r)["res"].is_array();
        if (ok) {
            for (const auto& item : (*r)["res"]) {
                ClusterEvent ev;
                // FromJson returns an error, so true means failure. One malformed item rejects the
                // whole reply, and none of its events is queued.
                if (!item.is_object() || FromJson(item, ev)) {
                    ok = false;
                    break;
                }
                events.push_back(std::move(ev));
            }
        }
        if (!ok) {
            logging::Debug("Pull: ", r ? JsonDump(*r) : r.err().Error());
            // Only a failed pull pauses. After a good one the loop asks again at once, because the
            // master itself holds a pull open.
            if (stop_.WaitFor(Timing().pull_retry)) break;
            continue;
        }
        for (auto& ev : events) {
            // Locked per event, so Run can take events out while a long list is still being
            // queued. When the agent stops, the rest of the list is dropped.
            std::unique_lock lk(fetched->mu);
            fetched->cv.wait(lk, [&] { return fetched->events.size() < kFetchedCapacity || !running_.load(); });
            if (!running_.load()) return;
            fetched->events.push_back(std::move(ev));
            fetched->cv.notify_all();
        }
    }
}

void ClusterLower::Run() {
    if (Err e = Init()) {
        logging::Error(e.Error());
        return;
    }
    // Set before the tasks start: both loops test it first and would otherwise end at once.
    running_.store(true);
    // Every task of the agent ends before Run returns: they all use the agent. Events run on a
    // bounded group: a burst of pushes waits for slots instead of starting a thread each.
    core::RecoveryGoroutineGroup tasks;
    core::RecoveryGoroutineGroup events(kEventTaskLimit);
    tasks.Immediate([this] { HeartBeatLoop(); });
    tasks.Immediate([this] { PullLoop(); });
    auto fetched = fetched_;
    for (;;) {
        ClusterEvent ev;
        {
            std::unique_lock lk(fetched->mu);
            fetched->cv.wait(lk, [&] { return !fetched->events.empty() || stop_.Done(); });
            // Stopping takes precedence over queued events; those not yet handed out are not run.
            if (stop_.Done()) break;
            ev = std::move(fetched->events.front());
            fetched->events.pop_front();
            fetched->cv.notify_all();
        }
        events.Immediate([this, ev = std::move(ev)] { HandleEvent(ev); });
    }
    running_.store(false);
    fetched->cv.notify_all();
    // Handlers already started are allowed to finish and send their replies, as they use this
    // agent through the captured pointer.
    events.Wait();
    tasks.Wait();
}

void ClusterLower::Stop() {
    // Cancelling first wakes the waits on stop_ and ends open requests. The notification is sent
    // under the queue's mutex, so a thread that has just tested its condition cannot miss it.
    // Before Init there is no queue to notify.
    stop_.Cancel();
    running_.store(false);
    if (auto f = fetched_) {
        std::lock_guard lk(f->mu);
        f->cv.notify_all();
    }
}

ClusterLower& ClusterLowerSingleton() {
    static ClusterLower* agent = [] {
        auto* a = new ClusterLower();  // never destroyed: its loops may run while the process exits
        if (Err e = a->Init()) {
            logging::Error(e.Error());
            // In state 2 a failed Init ends the process; in other states the agent is returned
            // uninitialised, and Run tries Init again. The logs are flushed first because _Exit
            // runs no destructors or exit handlers.
            if (ClusterState() == 2) {
                logging::StdLog(e.Error());
                logging::FlushAll();
                std::_Exit(1);
            }
        }
        return a;
    }();
    return *agent;
}

}  // namespace pl::cluster_core
