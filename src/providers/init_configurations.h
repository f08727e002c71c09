#pragma once
// Default configuration files, written while the program initialises in every role: the
// MySQL connection file with the installation's password, empty registries and rule files
// that are missing, random identifiers for list entries that lack one, and the "idc" and
// "malicious_ip" entries of the engine's global settings. Nothing here stops the program.
#include <string>

namespace pl::providers {

struct configProvider {
    std::string mysql_config;    // ./config/mysql.json
    std::string mysql_password;  // the database password file the installer writes
    std::string ip_white, ip_black;
    std::string ua_white, ua_black;
    std::string url_white, url_black;
    std::string cc, cc_backup;

    std::string settings_dir;    // ./config
    // The paths of this installation (program home and host root).
    static configProvider Default();

    // The console's settings (panel entrance, two-factor key, database password) are the
    // owner's alone: files under ./config that others may read are narrowed to owner-only.
    void NarrowSettings() const;

    // Rewrites mysql.json (0600) with its "default" entry's password from the password file.
    void InitMysqlConf() const;
    // siteid.json "{}" when missing.
    void InitSiteIdConf() const;
    // The three list repairs below, in this order.
    void InitBlackWhiteConf() const;
    void InitIpBlackWriteConf() const;
    void InitUaBlackWriteConf() const;
    void InitUrlBlackWriteConf() const;
    // Verification rules without a key get one (cc.json and its copy).
    void InitManConf() const;
    // "idc" and "malicious_ip" of the global settings, the malicious-IP and IP-group rule files
    // and the one-time sharing-plan flag.
    void InitIdcConf() const;
    // ./config/waf_site.json, the settings a new site starts with, when the installation has none.
    void InitWafSiteTemplate() const;
};

// NarrowSettings, then the Init steps above in order, the region catalogue
// (providers/region_catalogue.h), then the version file.
void InitConfigurations();

}  // namespace pl::providers
