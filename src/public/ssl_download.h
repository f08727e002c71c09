#pragma once
// A site's certificate files as one ZIP download.
#include <memory>
#include <string>

#include "core/common/error.h"

namespace pl::core {
class DownloadResponse;
}

namespace pl::pub {

// Packs /www/palisor/nginx/conf.d/cert/<site_id> into /www/palisor/nginx/conf.d/zip/<site_id>.zip
// and answers it as "<site_id>.zip". The archive holds the private key, so it is sent from memory
// and not left on disk. The site id must be one plain path component ("参数错误").
Result<std::shared_ptr<core::DownloadResponse>> DownloadSsl(const std::string& site_id);

}  // namespace pl::pub
