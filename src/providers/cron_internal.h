#pragma once
// Shared inside the job package only.
namespace pl::providers {

// The restart flag: RestartNginx takes it (false when a run holds it already) and gives it back.
bool TrySetNginxRestarting();
void SetNginxRestartingFlag(bool on);

}  // namespace pl::providers
