#pragma once
// Display names of sites for rule lists and operation-log texts.
#include <string>

namespace pl::pub {

// "site_name" of the older file-held site record /www/palisor/vhost/site_json/<site id>.json;
// "" when the id is not one plain file name or the record cannot be read.
std::string FileSiteName(const std::string& site_id);

}  // namespace pl::pub
