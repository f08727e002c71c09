#pragma once
// The handler type Limit under /api/limit/: the six global allow and deny lists of IP addresses,
// User-Agent texts and URIs. Entries are added, imported, exported, edited, deleted, listed,
// switched and have their hit counts reset; every change rewrites one list file under its lock
// and tells the engine to re-read its rules.
#include "core/response.h"

namespace pl::core {
struct Request;
}

namespace pl::modules {

struct Limit {
    core::ResponsePtr SetIp(core::Request& r);
    core::ResponsePtr SetUa(core::Request& r);
    core::ResponsePtr SetUrl(core::Request& r);
    core::ResponsePtr SetInto(core::Request& r);
    core::ResponsePtr SetOut(core::Request& r);
    core::ResponsePtr ClearData(core::Request& r);
    core::ResponsePtr DelData(core::Request& r);
    core::ResponsePtr EditIp(core::Request& r);
    core::ResponsePtr EditUa(core::Request& r);
    core::ResponsePtr EditUrl(core::Request& r);
    core::ResponsePtr GetIp(core::Request& r);
    core::ResponsePtr GetUa(core::Request& r);
    core::ResponsePtr GetUrl(core::Request& r);
    core::ResponsePtr OffIp(core::Request& r);
    core::ResponsePtr OffUa(core::Request& r);
    core::ResponsePtr OffUrl(core::Request& r);
    core::ResponsePtr ClearIp(core::Request& r);
    core::ResponsePtr ClearUa(core::Request& r);
    core::ResponsePtr ClearUrl(core::Request& r);
};

// Registers the routes of Limit and, on a cluster master, the sync hooks of its changing actions.
void RegisterLimit();

}  // namespace pl::modules
