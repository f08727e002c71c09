#include "core/common/error.h"

#include <cerrno>
#include <cstring>

namespace pl {

Err Err::FromErrno(const std::string& lead) { return FromErrno(errno, lead); }

Err Err::FromErrno(int errnum, const std::string& lead) {
    // The untranslated text: strerror goes through the message catalogue and its locks, which
    // shows on paths that meet a missing file on every request.
    const char* known = strerrordesc_np(errnum);
    char buf[256];
    std::string msg(known ? known : strerror_r(errnum, buf, sizeof buf));
    // Lower-case first letter, as system error texts read inside longer messages.
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return Err(lead.empty() ? msg : lead + ": " + msg);
}

}  // namespace pl
