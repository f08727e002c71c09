#pragma once
// Start-up providers: work that runs once when the console starts, filed in three lists while
// the program initialises and run by Provide after the scheduler has started.
//   always list: every role; plain list: standalone console and controlled node (role 0, 2);
//   master list: cluster master (role 1).
// Lists run in filing order; a run empties its list, so a second Provide runs nothing.
#include <functional>
#include <string>
#include <vector>

namespace pl::providers {

using Provider = std::function<void()>;

// Appends to the always list.
void registerProviderAlways(Provider provider);
// Appends to the plain list unless the console is a cluster master.
void registerProvider(Provider provider);
// Appends to the master list only on a cluster master.
void registerProviderCluster(Provider provider);

// Run one list. A provider that throws passes the panic on and leaves its list filled, so the
// next start-up attempt runs it again from the first entry.
void ProvideAlways();
void ProvideCluster();
// The always list, then the master list on a cluster master, else the plain list.
void Provide();

// Creates the console's directories at start (with parents; existing ones are left as they
// are; failures are ignored).
struct directoryProvider {
    std::vector<std::string> directories;
    void Run() const;
};
// The directories the console needs: ./config, ./data, ./logs, ./ssl, ./data/sessions and the
// engine's data folders.
directoryProvider DefaultDirectories();

// Files the start-up providers in their running order.
void RegisterProviders();

// The package's start-up, the last step of the program's initialisation: writes the default
// configuration files, files the providers, then creates the SQLite schema.
void Init();

namespace testing {
// Sizes of the always, plain and master lists.
struct ListSizes {
    size_t always, plain, master;
};
ListSizes Sizes();
}  // namespace testing

}  // namespace pl::providers
