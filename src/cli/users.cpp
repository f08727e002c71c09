// The super administrator (row 1 of the users table): creation, password and name resets.
// Passwords go to standard output only where the operator must see them, never to a log.
#include <cstdint>

#include "cli/internal.h"
#include "core/common/json.h"
#include "core/common/random.h"
#include "core/jwt/jwt.h"
#include "public/convert.h"
#include "public/database.h"

namespace pl::cli::detail {
namespace {

// The commands here all work on this one row, whatever name the account has.
constexpr int64_t kSuperAdmin = 1;
constexpr size_t kMinPasswordLength = 8;
// Must not drop below kMinPasswordLength, since a generated password goes through the same length
// check as a typed one.
constexpr int kGeneratedPasswordLength = 10;
// Used when the account is created; resetPassword keeps the salt already stored.
constexpr int kSaltLength = 20;
constexpr const char* kNoAccount = "account does not exist";

// Characters, not bytes: a multi-byte character counts once.
size_t CharCount(std::string_view s) {
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx and are skipped, so each character
    // counts by its first byte. "é1" takes three bytes and counts as 2.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Runs fn on a private connection with a builder on the users table.
template <class Fn>
Result<Json> OnUsers(Fn fn) {
    // The builder q lives only inside this callback, so fn has to return its result as a value and
    // must not keep q.
    return pub::SqliteWithClose([&](db::Sqlite& conn) -> Result<Json> {
        auto q = conn.NewQuery();
        q.Table("users");
        return fn(q);
    });
}

// A column's text exactly as stored; other kinds through the usual conversion.
std::string Text(const Json& row, const char* column) {
    auto it = row.find(column);
    // A missing column gives the empty text, so callers need no check of their own.
    if (it == row.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return pub::InterfaceToString(*it);
}

}  // namespace

// Needs the name and the password as its two arguments. It never changes an existing row 1: that
// case is reported as a failure.
int createDefaultUser(std::ostream& out, const Args& args) {
    if (args.size() < 2) {
        Println(out, kNotSupported);
        return kFailed;
    }
    const std::string& name = args[0];
    const std::string& password = args[1];
    const std::string salt = pub::RandomStr(kSaltLength);
    // Hash and salt are stored together, because the same hash can be worked out again from the
    // password only with this salt.
    const std::string hash = pub::StringMd5WithSalt(password, salt);

    Json row = JsonRecord();
    row["id"] = kSuperAdmin;
    row["username"] = name;
    row["md5_passwd"] = hash;
    row["salt"] = salt;
    auto r = OnUsers([&](db::Query& q) -> Result<Json> {
        // With IGNORE, a row that breaks a uniqueness rule, such as a second row 1, is skipped
        // without an error. The id returned is then the only sign of it.
        auto id = q.Insert(row, "IGNORE");
        if (!id.ok()) return id.err();
        return Json(*id);
    });
    if (!r.ok()) {
        Println(out, "Create default account failed: ", r.err().Error());
        return kFailed;
    }
    // The new row's id is fixed at 1, so 0 can only mean that nothing was inserted.
    if (r->get<int64_t>() == 0) {
        Println(out, "Create default account failed: account exists");
        return kFailed;
    }
    Println(out, "Create default account success");
    Println(out, "username: ", name);
    Println(out, "password: ", password);
    return kOk;
}

// Takes the password from the first argument or generates one, reads the stored salt, then writes
// the new hash. The read and the write are separate calls of OnUsers, so the row count is checked
// again after the update.
int resetPassword(std::ostream& out, const Args& args) {
    std::string password;
    if (!args.empty()) {
        password = args[0];
    } else {
        // A login secret: only the cryptographic source will do.
        auto generated = common::RandomStr(kGeneratedPasswordLength);
        if (!generated.ok()) {
            Println(out, "Reset password failed: ", generated.err().Error());
            return kFailed;
        }
        password = std::move(*generated);
    }
    // Checked before the database is opened, so a short password changes nothing.
    if (CharCount(password) < kMinPasswordLength) {
        Println(out, "Password length cannot less than 8");
        return kFailed;
    }

    // The salt is needed because the new hash must match the one that stays in the row; the old
    // change time is an input to the new one.
    auto row = OnUsers(
        [](db::Query& q) { return q.Field({"salt", "pwd_update_time"}).Where("id = ?", kSuperAdmin).Find(); });
    if (!row.ok()) {
        Println(out, "Reset password failed: ", row.err().Error());
        return kFailed;
    }
    // A row that is not found comes back as a value that is not an object, not as an error.
    if (!row->is_object()) {
        Println(out, "Reset password failed: ", kNoAccount);
        return kFailed;
    }
    const std::string salt = Text(*row, "salt");
    const std::string hash = pub::StringMd5WithSalt(password, salt);

    Json change = Json::object();
    // Only the hash and the change time are written; name and salt stay.
    change["md5_passwd"] = hash;
    // The new time is worked out from the stored one; a missing column is passed on as JSON null.
    change["pwd_update_time"] =
        jwt::PasswordChangeTime(pub::InterfaceToInt64(row->value("pwd_update_time", Json())));
    auto updated = OnUsers([&](db::Query& q) -> Result<Json> {
        auto n = q.Where("id = ?", kSuperAdmin).Update(change);
        if (!n.ok()) return n.err();
        return Json(*n);
    });
    if (!updated.ok()) {
        Println(out, "Reset password failed: ", updated.err().Error());
        return kFailed;
    }
    if (updated->get<int64_t>() == 0) {  // the row went away since the salt was read
        Println(out, "Reset password failed: ", kNoAccount);
        return kFailed;
    }
    // Shown because a generated password is known to nobody until it is printed here.
    Println(out, "Reset password success: ", password);
    return kOk;
}

int resetUsername(std::ostream& out, const Args& args) {
    if (args.empty()) {
        Println(out, kNotSupported);
        return kFailed;
    }
    const std::string& name = args[0];
    auto r = OnUsers([&](db::Query& q) -> Result<Json> {
        // Only the name changes. The hash is made from password and salt, so the password stays
        // valid under the new name.
        auto n = q.Where("id = ?", kSuperAdmin).SetValue("username", name);
        if (!n.ok()) return n.err();
        return Json(*n);
    });
    if (!r.ok()) {
        Println(out, "Reset username failed: ", r.err().Error());
        return kFailed;
    }
    // Without row 1 nothing was renamed: that is no success.
    if (r->get<int64_t>() == 0) {
        Println(out, "Reset username failed: ", kNoAccount);
        return kFailed;
    }
    Println(out, "Reset username success: ", name);
    return kOk;
}

int getUsername(std::ostream& out, const Args&) {
    auto row = OnUsers([](db::Query& q) { return q.Field({"username"}).Where("id = ?", kSuperAdmin).Find(); });
    if (!row.ok()) {
        Println(out, "Get username failed: ", row.err().Error());
        return kFailed;
    }
    // No row 1 is a failure here, printed as <nil> to set it apart from a database error.
    if (!row->is_object()) {
        Println(out, "<nil>");
        return kFailed;
    }
    Println(out, Text(*row, "username"));
    return kOk;
}

int defaultUserCreated(std::ostream& out, const Args&) {
    auto row = OnUsers([](db::Query& q) { return q.Field({"id"}).Where("id = ?", kSuperAdmin).Find(); });
    if (!row.ok()) {
        // A failed query prints "0" just like a missing account; the exit status tells them apart,
        // as a missing account returns kOk.
        Println(out, "0");
        return kFailed;
    }
    Println(out, row->is_object() ? "1" : "0");
    return kOk;
}

}  // namespace pl::cli::detail
