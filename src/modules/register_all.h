#pragma once
// Registration of every handler module with the registry, in a fixed order, once at start-up.

namespace pl::modules {

void RegisterAll();

}  // namespace pl::modules
