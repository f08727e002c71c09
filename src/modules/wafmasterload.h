#pragma once
// Load-balance groups of the cluster master. Creating a group and converting its node list live
// in the shared library (public/load_balance.h), where the start-up providers use them too.
#include "public/load_balance.h"

namespace pl::modules {

using pub::CreateLoadBalanceByPublic;
using pub::kDefaultLoadGroupName;
using pub::Transform;
using pub::TransformBack;

}  // namespace pl::modules
