#pragma once
// A browser session as the cache keeps it under "PLWAFSESS:_" + session id. It lives here, below
// the record types, because the request helpers and the front-end pages read it.
#include "core/common/record.h"

namespace pl::core {

struct Session {
    bool IsLogin = false;
    PL_RECORD(Session, PL_FIELD(IsLogin, "IsLogin"))
};

}  // namespace pl::core
