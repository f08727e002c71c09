#pragma once
// nginx's test of the whole tree, where one owner's broken file (a site's vhost or user include,
// the forwarding file stream/tcp.conf) must not block every other owner's change.
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::pub {

// A file nginx refused is renamed to "<name>.conf.refused": nginx loads only "*.conf".
inline constexpr std::string_view kRefusedSuffix = ".refused";

// The host files nginx's output names where it refuses the tree, in its order, each once: from
// the lines of an error level ending "in /etc/nginx/<folder>/<name>.conf:<line>", a vhost or the
// forwarding file itself, a user include as its site's vhost (which is what loads it). Warnings
// name files nginx took: never. Other files of the stream folder have no owner here.
std::vector<std::string> RefusedFiles(std::string_view verdict);

// nginx -t over the tree. When nginx refuses a file that `own` (the host path of the file the
// change wrote that nginx loads: a site's vhost, the forwarding file; empty for none) does not
// own, and refuses it with `own` moved out too, that file is set aside (a site's user include
// through its vhost, which is what loads it), the rename logged with nginx's words, and the test
// runs again. The owner's record stays, so the administrator can repair it. The change's own
// refusal, or one only its file brings about, is the error (nginx's text).
Err TestNginxSettingAside(const std::string& own);
// TestNginxSettingAside, then the reload (ReloadTestedNginx).
Err ReloadNginxSettingAside(const std::string& own);

}  // namespace pl::pub
