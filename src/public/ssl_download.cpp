/*
 * Zips a site's certificate folder, reads the archive back into memory, removes it from disk and
 * returns the bytes as a download named after the site.
 */
#include "public/ssl_download.h"

#include <unistd.h>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/response.h"
#include "public/compress/zip.h"
#include "public/files.h"
#include "types/paths.h"

namespace pl::pub {

Result<std::shared_ptr<core::DownloadResponse>> DownloadSsl(const std::string& site_id) {
    if (!common::IsPlainComponent(site_id)) return Err("参数错误");
    const std::string dir = types::NginxCertDir() + site_id;
    if (!common::IsDir(dir)) return Err("open " + dir + ": no such file or directory");
    const std::string zip_dir = types::NginxZipDir();
    if (Err e = common::MkdirAll(zip_dir, 0700)) return e;
    const std::string archive = zip_dir + site_id + ".zip";
    if (Err e = compress::Zip(archive, {dir})) return e;
    auto bytes = ReadFileBytes(archive);
    (void)unlink(archive.c_str());
    // Checked only after the unlink, so a failed read does not leave the archive on disk either.
    if (!bytes.ok()) return bytes.err();
    return core::Download(site_id + ".zip", std::move(*bytes));
}

}  // namespace pl::pub
