#pragma once
// Shared steps of the Nginx routes (nginx*.cpp only): the required parameters read with their
// kinds checked, and the end of a site change (engine notices, last good copies, log row).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/common/json.h"
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules::nginx_detail {

inline constexpr const char* kParamError = "参数错误";
inline constexpr int64_t kSiteLog = 8;

// The request's parameters. A missing required name, or a value of a kind the route cannot use
// (a list where a text is due, a text where a list is due, a word where a number is due, null
// anywhere), makes
// the reader bad; the route then answers Bad() ("参数错误") before it changes anything.
class Params {
public:
    Params(core::Request& r, std::initializer_list<const char*> required);

    // The parameters could not be read (a body that is no JSON object): its Fail reply.
    core::ResponsePtr Failed() const { return fail_; }
    bool bad() const { return bad_ || fail_ != nullptr; }
    core::ResponsePtr Bad() const;

    std::string Text(const char* key);
    int64_t Int(const char* key);
    bool Flag(const char* key);
    std::vector<std::string> List(const char* key);
    // A site id (or another name) that goes into a path: one plain component.
    std::string Name(const char* key);
    const Json& Raw() const { return p_; }

private:
    Json p_;
    core::ResponsePtr fail_;
    bool bad_ = false;
};

// Reads a request whose one parameter is a site id (a plain name): the refusal, or null with
// site_id set.
core::ResponsePtr OneSite(core::Request& r, std::string& site_id);

// The site's name for log texts ("" when its record cannot be read).
std::string SiteName(const std::string& site_id);
// updateinfo config, then rule (2 s each, answers not looked at).
void TellEngine();
// The engine copies of domains.json, site.json and config.json into the last good folder.
void RefreshCopies();
// The reply to a failed record edit; an edit that got as far as changing files is put back
// from its backup first (`note` goes to the debug log).
core::ResponsePtr FailRestoring(const std::string& site_id, bool restore, const Err& err, const std::string& note);
void OptLog(core::Request& r, const std::string& text);

}  // namespace pl::modules::nginx_detail
