#pragma once
// The region catalogue the regional restriction editor offers (./config/citys.json): the common
// choices, China's provinces (rules of rule/province.json) and countries by continent (rules of
// rule/city.json). The console hands it to the front end as it is.
#include <string>

#include "core/common/json_fwd.h"

namespace pl::providers {

// The catalogue an installation starts with.
Json DefaultRegionCatalogue();
// Writes the default catalogue to ./config/citys.json (four-space form) when the file is missing;
// an existing catalogue is never replaced.
void InitRegionCatalogue();

}  // namespace pl::providers
