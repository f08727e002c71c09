#pragma once
// The console's cluster role, read once from ./data/.cluster-state (written by the installer):
// 0 standalone (also when the file is missing or not a number), 1 cluster master,
// 2 controlled node. Other integers are given back as read.
#include <string_view>

namespace pl::cluster_core {

// Start-up of the role helpers: fixes where the role file is (the program directory).
void Init();

// The role; the first call reads the file, later calls give the same value.
int ClusterState();

// The role from a file's content: the decimal integer of the trimmed text, 0 when it is none.
int ParseClusterState(std::string_view content);

}  // namespace pl::cluster_core
