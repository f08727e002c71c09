#pragma once
// The first work of a start, before the engine files are upgraded and the sites rendered again:
// what a process killed at any moment left is put right.
namespace pl::modules {

// 1. The temporaries of interrupted writes are removed (pub::RemoveWriteLeftovers).
// 2. Site changes recorded but never finished are finished or undone (RecoverSiteChanges); the
//    forwarding stream text is made to agree with the forward list (pub::SyncTcpStreamText).
// 3. The engine files derived from tables are rebuilt where they differ: rule/customize.json
//    from the custom-rule tables (not on a controlled node, whose rule files are its master's).
//    The sites' nginx texts are rendered from site_info by the start-up re-render after this.
// Each step logs its own failures; none stops the start.
void RecoverAtStart();

}  // namespace pl::modules
