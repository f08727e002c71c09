/*
 * Looks up SQL scripts embedded in the program, to execute one on a connection or to pass a
 * folder's file names to a callback.
 */
#include "providers/scripts.h"

#include "core/embed.h"
#include "public/db/connection.h"

namespace pl::providers {

Err ExecEmbeddedScript(db::Connection& conn, const std::string& name) {
    auto file = embed::Find(name);
    if (!file) return Err("open " + name + ": file does not exist");
    return conn.Exec(file->data).err();
}

Err RunEmbeddedFolder(std::string_view folder, const std::function<Err(std::string_view file)>& run) {
    std::string report;
    for (std::string_view path : embed::List(folder)) {
        // "mysql_scripts/a.sql" gives "a.sql". The folder needs its final slash: without it the
        // rest is "/a.sql", which is skipped as a sub-folder.
        const std::string_view file = path.substr(folder.size());
        if (file.find('/') != std::string_view::npos) continue;  // sub-folders
        if (auto e = run(file)) report += std::string(folder) + std::string(file) + " " + e.Error() + "\n";
    }
    if (report.empty()) return {};
    return Err(report);
}

}  // namespace pl::providers
