#pragma once
// The site payload a master ships to a node ("SiteSync/..." events): the site's finished files and
// the node-side log requests.
#include <string>
#include <vector>

#include "core/common/record_fields.h"

namespace pl::types {

struct SyncSite {
    std::string SiteId;
    std::string Types;  // "modify" or "delete"; the log kind for the log events
    std::vector<std::string> Domains;
    std::string UserInclude;
    std::string MasterConf;  // the vhost text as rendered on the master
    std::string FullChain;
    std::string PrivateKey;
    std::string SiteIdContent;  // when not empty: the whole new siteid.json
    std::string FileName;       // one history log file
    PL_RECORD(SyncSite, PL_FIELD(SiteId, "site_id"), PL_FIELD(Types, "types"), PL_FIELD(Domains, "domains"),
              PL_FIELD(UserInclude, "user_include"), PL_FIELD(MasterConf, "master_conf"),
              PL_FIELD(FullChain, "full_chain"), PL_FIELD(PrivateKey, "private_key"),
              PL_FIELD(SiteIdContent, "site_id_content"), PL_FIELD(FileName, "file_name"))
};

}  // namespace pl::types
