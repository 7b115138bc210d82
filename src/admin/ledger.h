// norvask-admin state-hash and snapshots: what an operator checks when a node stops on an
// application hash mismatch, and which snapshots it keeps for state sync.
#pragma once

#include "admin/cli.h"

namespace norvask::admin {

// Exit status of state-hash when the recomputed hash differs from the stored one.
inline constexpr int kExitHashDiffers = 3;

// Recomputes the application hash from the store's records and prints it beside the stored one.
int RunStateHash(const Args& args, Context& ctx);
// Lists the node's snapshots: height, chunks, size, hash.
int RunSnapshots(const Args& args, Context& ctx);

}  // namespace norvask::admin
