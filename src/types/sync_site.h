#pragma once
// The payload of every SiteSync event from a master to a node: a site's configuration to write,
// a site to delete, or a log request (the last four members).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/record.h"

namespace pl::types {

struct SyncSite {
    std::string SiteId;
    std::string Types;  // "modify", "delete", or a log kind
    std::optional<std::vector<std::string>> Domains;  // null in a delete order
    std::string UserInclude;
    std::string MasterConf;
    std::string FullChain;
    std::string PrivateKey;
    std::string SiteIdContent;  // first event of a whole-group order: {"<id>": "<id>", ...}
    int64_t Itself = 0;
    int64_t LoadGroupId = 0;
    std::string NodeId;
    std::string FileName;
    PL_RECORD(SyncSite, PL_FIELD(SiteId, "site_id"), PL_FIELD(Types, "types"), PL_FIELD(Domains, "domains"),
              PL_FIELD(UserInclude, "user_include"), PL_FIELD(MasterConf, "master_conf"),
              PL_FIELD(FullChain, "full_chain"), PL_FIELD(PrivateKey, "private_key"),
              PL_FIELD(SiteIdContent, "site_id_content"), PL_FIELD(Itself, "itself"),
              PL_FIELD(LoadGroupId, "load_group_id"), PL_FIELD(NodeId, "node_id"), PL_FIELD(FileName, "file_name"))
};

}  // namespace pl::types
