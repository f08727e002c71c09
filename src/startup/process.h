#pragma once
// The host's process table as the service start-up needs it: the pid file of a running copy,
// whether a process is another copy of this program, and stopping a copy with its descendants.
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::startup {

// The pid of a pid file's whole content: decimal digits with an optional sign and nothing else
// (a line end makes it invalid). Zero, negative and out-of-range values give nothing.
std::optional<pid_t> ParsePid(std::string_view content);

// Whether a process with the id exists.
bool ProcessExists(pid_t pid);

// The children of a process, ascending, read from /proc (the proc root can be moved for tests).
// No children is an empty list; an error only when the table cannot be read.
Result<std::vector<pid_t>> ListChildren(pid_t parent, const std::string& proc_root = "/proc");

// This process and every ancestor up to the first process.
std::set<pid_t> SelfAndAncestors();

// Whether the process runs this program's file (also after the file was replaced on disk).
bool RunsThisProgram(pid_t pid);

// Kills the process and its descendants, children before parents, in ascending order; a process
// in `spared` is left alive together with everything below it. Failures are ignored.
void KillTree(pid_t pid, const std::set<pid_t>& spared);

// What StopEarlierCopy found.
enum class EarlierCopy { kNone, kNotOurs, kStopped };

// Reads the pid file and, when it names a running copy of this program that is neither this
// process nor one of its ancestors, kills it with its descendants and waits 100 ms.
EarlierCopy StopEarlierCopy(const std::string& pid_file);

}  // namespace pl::startup
