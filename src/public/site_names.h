#pragma once
// Display names of sites for rule lists and operation-log texts.
#include <optional>
#include <string>

namespace pl::pub {

// "site_name" of the older file-held site record /www/palisor/vhost/site_json/<site id>.json;
// "" when the id is not one plain file name or the record cannot be read.
std::string FileSiteName(const std::string& site_id);

// The name of a site from whichever model holds it: the file-held record, else its site_info
// row. Nothing when neither holds it (or the database cannot be asked).
std::optional<std::string> HeldSiteName(const std::string& site_id);
// HeldSiteName as a text for log lines and lists: "" when no model holds the site.
std::string SiteName(const std::string& site_id);

}  // namespace pl::pub
