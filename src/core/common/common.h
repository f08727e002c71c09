#pragma once
// Names and paths every part of the console uses.
#include <string>
#include <string_view>

namespace pl::common {

// Route form of type and method names: "Wafmastersite/CreateSite" -> "wafmastersite/create_site".
std::string SnakeCase(std::string_view name);

// Directory that ./config, ./data, ./logs and ./ssl belong to: PALISOR_HOME when set,
// otherwise the directory of the running program.
std::string GetRunDir();
// The same, never freed: a new home gives a new string, so its address tells whether paths
// built from it still hold.
const std::string& RunDirRef();

// A relative path resolved against GetRunDir() and cleaned; absolute paths unchanged.
std::string AbsPath(std::string_view path);

// Lexical clean-up: "." and ".." resolved, repeated "/" folded, no trailing "/" ("." when empty).
std::string CleanPath(std::string_view path);

// Host-side absolute path ("/www/palisor/...") under the root setting PALISOR_ROOT (default "/").
// Texts written into nginx files or sent into the container are never passed through this.
std::string HostPath(std::string_view absolute);

// True when the text is one plain path component: not empty, not "." or "..", and without
// "/", "\\", NUL or "*". Parts of paths that come from outside must pass it.
bool IsPlainComponent(std::string_view name);

}  // namespace pl::common
