#pragma once
// The handler type Notification under /api/notification/: the alert channels listed, set after
// a successful test message, and cleared.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Notification {
    core::ResponsePtr List(core::Request& r);
    core::ResponsePtr Update(core::Request& r);
    core::ResponsePtr Clear(core::Request& r);
};

// Registers notification/list, notification/update and notification/clear. Call once at start.
void RegisterNotification();

// The test message an update sends.
inline constexpr const char* kTestTitle = "Palisor测试消息";

}  // namespace pl::modules
