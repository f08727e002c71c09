#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "providers/main.h"

namespace pl::providers {

void directoryProvider::Run() const {
    for (const auto& dir : directories) {
        // Searchable by everyone who may read the files: 0755, not 0644, so that a console that
        // does not run as the superuser can use its own folders.
        (void)common::MkdirAll(dir, 0755);
    }
}

directoryProvider DefaultDirectories() {
    directoryProvider p;
    for (const char* rel : {"./config", "./data", "./logs", "./ssl", "./data/sessions"})
        p.directories.push_back(common::AbsPath(rel));
    for (const char* host : {"/www/palisor/nginx/conf.d/waf/data", "/www/palisor/nginx/conf.d/waf/data/speed_cache",
                             "/www/palisor/nginx/conf.d/waf/data/speed_total",
                             "/www/palisor/nginx/conf.d/waf/data/replace_total"})
        p.directories.push_back(common::HostPath(host));
    return p;
}

}  // namespace pl::providers
