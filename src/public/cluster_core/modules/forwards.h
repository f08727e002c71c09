#pragma once
// Forwards: node handler methods that answer an event by running the console action of the same
// module and action name on this console and relaying its reply. Each is one row of a table with
// the shape its event data must have (parameter check) and the shape the reply's "res" must have
// (result check); one generic check serves every shape.
//
// Shape notation of the table: text, int, number, bool, list, list<text>, list<int>, object,
// object<list<text>>, object<bool>, a record type name (Entry, Node, RuleHitType, SslInfo,
// SiteInfoJson, UpstreamJson, DownloadResponse), list<RecordName>, "{key:kind ...}" for a record
// of named fields, and "-" for no check. A parameter list is a record without its braces.
#include <span>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/json_fwd.h"
#include "core/response.h"

namespace pl::cluster_core {

class ClusterLower;

struct ForwardSpec {
    std::string_view type;    // node handler type = console module
    std::string_view method;  // = console action
    std::string_view params;  // parameter record, "" for a record without fields, "-" no check
    std::string_view result;  // kind of the reply's res, "-" no check
};

// Every forward, by handler type in registration order, then in declaration order.
std::span<const ForwardSpec> ForwardTable();

// Checks a value against a shape as the record decoder would fill a zero value of it: null passes,
// keys a record lacks are ignored, numbers fill integers, nothing else is converted. The error
// names the key and both kinds; a shape that cannot be read is an error too.
Err CheckShape(std::string_view shape, const Json& value, bool record_fields = false);

// One forward: the parameter check, the console action, the result check; every failure is a
// Fail reply, the action's own reply is answered unchanged.
core::ResponsePtr RunForward(const ForwardSpec& spec, const Json& data);

// Registers the forwards of one handler type in the agent.
void RegisterForwards(ClusterLower& agent, std::string_view type);

}  // namespace pl::cluster_core
