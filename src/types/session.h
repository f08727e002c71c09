#pragma once
// A browser session as the cache keeps it (the record is defined with the request helpers).
#include "core/session.h"

namespace pl::types {

using Session = core::Session;

}  // namespace pl::types
