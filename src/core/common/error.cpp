#include "core/common/error.h"

#include <cerrno>
#include <cstring>

namespace pl {

Err Err::FromErrno(const std::string& lead) { return FromErrno(errno, lead); }

Err Err::FromErrno(int errnum, const std::string& lead) {
    char buf[256];
    const char* text = strerror_r(errnum, buf, sizeof buf);
    std::string msg(text);
    // Lower-case first letter, as system error texts read inside longer messages.
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return Err(lead.empty() ? msg : lead + ": " + msg);
}

}  // namespace pl
