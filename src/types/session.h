#pragma once
// A browser session as the cache keeps it under "PLWAFSESS:_" + session id.
#include "core/common/record.h"

namespace pl::types {

struct Session {
    bool IsLogin = false;
    PL_RECORD(Session, PL_FIELD(IsLogin, "IsLogin"))
};

}  // namespace pl::types
