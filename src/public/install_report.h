#pragma once
// The install-report tool's work: one report of an installation's outcome with the host's
// facts, posted to the vendor's install-count endpoint.
#include <ostream>
#include <string>
#include <vector>

#include "types/system_info.h"

namespace pl::pub {

// {"arch","err_msg","src_code","status":0,"system"} compact, in that order; system is
// platform_family__platform__platform_version__kernel_version.
std::string InstallReport(const std::string& src_code, const std::string& err_msg, const types::Host& host);

// The tool: arguments after the program name (source code, error file); every outcome is one
// line on out. The caller exits 0 whatever happened (the installer relies on it).
void RunSubmit(const std::vector<std::string>& args, std::ostream& out);

// The side effects of loading the shared library in the tool's own directory: ./data, the log
// level ("debug" when missing), sessions, server id, token files and the port file (8379).
void InitSubmitLibrary();

}  // namespace pl::pub
