#pragma once
// Menus and API rights of the panel's users and roles. Two process-wide objects: Menu (the
// panel's menu rows) and Rbac (the API permission nodes, users and roles). Both are filled at
// start from lists built into the program and written into the console's SQLite file; every
// later call reads the tables.
//
// User 1 is the super administrator and user 0 a request without a valid token: both pass every
// check here. Role grants apply from user 2 up. Only user 1 changes or removes other users and
// roles; any user may change their own name and password.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/record.h"

namespace pl::access {

// One row of the built-in menu list.
struct MenuItem {
    int64_t id = 0;
    std::string name;
    std::string uri;
    std::vector<MenuItem> child;
    PL_RECORD(MenuItem, PL_FIELD(id, "id"), PL_FIELD(name, "name"), PL_FIELD(uri, "uri"), PL_FIELD(child, "child"))
};

// A row of the menu tree given to the front end.
struct MenuItemForUser {
    int64_t id = 0;
    std::string name;
    std::string uri;
    std::vector<MenuItemForUser> child;
    int64_t pid = 0;
    int64_t sort = 0;
    int64_t status = 0;
    PL_RECORD(MenuItemForUser, PL_FIELD(id, "id"), PL_FIELD(name, "name"), PL_FIELD(uri, "uri"),
              PL_FIELD(child, "child"), PL_FIELD(pid, "pid"), PL_FIELD(sort, "sort"), PL_FIELD(status, "status"))
};

// One read or write right.
struct NodeItem {
    int64_t id = 0;
    std::string name;
    std::string uri;
    PL_RECORD(NodeItem, PL_FIELD(id, "id"), PL_FIELD(name, "name"), PL_FIELD(uri, "uri"))
};

// One module of the access-node list; a kind without rights is null.
struct Node {
    int64_t id = 0;
    std::string name;
    std::string module;
    std::optional<std::vector<NodeItem>> read;
    std::optional<std::vector<NodeItem>> write;
    PL_RECORD(Node, PL_FIELD(id, "id"), PL_FIELD(name, "name"), PL_FIELD(module, "module"), PL_FIELD(read, "read"),
              PL_FIELD(write, "write"))
};

struct UserItem {
    int64_t id = 0;
    std::string username;
    int64_t create_time = 0;
    int64_t pwd_update_time = 0;
    PL_RECORD(UserItem, PL_FIELD(id, "id"), PL_FIELD(username, "username"), PL_FIELD(create_time, "create_time"),
              PL_FIELD(pwd_update_time, "pwd_update_time"))
};

struct RoleItem {
    int64_t id = 0;
    std::string name;
    int64_t create_time = 0;
    PL_RECORD(RoleItem, PL_FIELD(id, "id"), PL_FIELD(name, "name"), PL_FIELD(create_time, "create_time"))
};

struct UserSecretItem {
    int64_t id = 0;
    std::string password;
    std::string salt;
    std::string md5_password;
    int64_t pwd_update_time = 0;
    PL_RECORD(UserSecretItem, PL_FIELD(id, "id"), PL_FIELD(password, "password"), PL_FIELD(salt, "salt"),
              PL_FIELD(md5_password, "md5_password"), PL_FIELD(pwd_update_time, "pwd_update_time"))
};

// The error of a change the acting user may not make.
inline constexpr std::string_view kNoRightText = "没有权限执行此操作";
// The refusal text in the panel language.
std::string DeniedText();

class Menu {
public:
    // Gives new rows their ids and writes the built-in list into pl_menu, keeping the sort and
    // status of existing rows.
    Err init();
    // The menu tree the user may see.
    std::vector<MenuItemForUser> List(int64_t uid) const;
};

class Rbac {
public:
    // Gives new nodes their ids, writes the built-in list into pl_access_node and creates the
    // role tables when missing.
    Err init();
    // Whether the user may call the API path. Paths outside /api/, users 0 and 1 and paths no
    // node covers are allowed; a failing look-up denies.
    bool IsAllowed(int64_t uid, std::string_view path) const;
    // The rights tree the user may see.
    std::vector<Node> List(int64_t uid) const;

    std::vector<UserItem> UserList(int64_t uid) const;
    // actor: the user making the change.
    Err UpdateUser(int64_t actor, const UserItem& item) const;
    Err UpdatePassword(int64_t actor, const UserSecretItem& item) const;
    Err RemoveUser(int64_t actor, const std::vector<int64_t>& uids) const;

    std::vector<RoleItem> RoleList(int64_t uid) const;
    Err UpdateRole(int64_t actor, const RoleItem& item) const;
    Err RemoveRole(int64_t actor, const std::vector<int64_t>& role_ids) const;
};

Menu& GetMenu();
Rbac& GetRbac();

// The built-in lists as they stand in the program (before ids are filled in).
std::vector<MenuItem> BuiltinMenus();
std::vector<Node> BuiltinNodes();

// Start-up: Menu::init, then Rbac::init (failures are logged); then the token check learns to
// look users up here.
void Init();

}  // namespace pl::access
