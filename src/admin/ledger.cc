/*
 * Implements two read-only checks for an operator. RunStateHash opens the node's store, folds its
 * records into a set hash, combines that with the stored state into an application hash and
 * compares the result with the stored one. RunSnapshots needs only the configuration: it lists the
 * snapshot folder beside the store without opening the store.
 */
#include "admin/ledger.h"

#include <fmt/format.h>

#include "admin/node_access.h"
#include "app/app.h"
#include "app/snapshot.h"
#include "app/state_hash.h"
#include "base/gotext.h"
#include "config/config.h"

namespace norvask::admin {
namespace {

std::string hex(std::string_view bytes) { return bytes.empty() ? "(empty)" : UpperHex(bytes); }

}  // namespace

int RunStateHash(const Args& args, Context& ctx) {
  auto node = NodeAccess::Open(args.Get("config"));
  if (!node) return ctx.Failure(node.error().Message());
  const kvstore::DB& store = (*node)->Store();
  auto state = app::ReadStoredState(store);
  if (!state) return ctx.Failure(state.error().Message());
  // Tested before the scheme comparison, which would otherwise report a chain without a state hash
  // as one using an unknown scheme "".
  if (state->StateHash.empty()) {
    return ctx.Failure(fmt::format(
        "the chain of this store (height {}) keeps no state hash: its genesis did not choose one",
        state->Height));
  }
  if (state->StateHash != app::kStateHashScheme) {
    return ctx.Failure(fmt::format("the store uses state hash \"{}\", which this tool does not "
                                   "compute (it computes \"{}\")",
                                   state->StateHash, app::kStateHashScheme));
  }
  int64_t records = 0;
  // The wrapper passes each record on to the hash and counts on the way. The count covers only
  // keys that IsLedgerKey accepts and serves the printout; it does not enter the hash.
  auto computed = app::HashRecords([&](std::string_view start, const auto& fn) {
    return store.Iterate(start, [&](std::string_view k, std::string_view v) {
      if (app::IsLedgerKey(k)) ++records;
      return fn(k, v);
    });
  });
  if (!computed) return ctx.Failure("reading the store: " + computed.error().Message());
  const std::string recomputed = app::AppHashOf(*computed, *state);
  std::ostream& out = ctx.Out();
  out << fmt::format("height:              {}\n", state->Height)
      << fmt::format("state hash:          {}\n", state->StateHash)
      << fmt::format("records:             {}\n", records)
      << fmt::format("stored app hash:     {}\n", hex(state->AppHash))
      << fmt::format("recomputed app hash: {}\n", hex(recomputed));
  auto kept = app::StoredLtHash(store);
  // This comparison only adds a hint about the cause. A kept hash that is absent or unreadable is
  // passed over, and the exit status depends on the application hash below.
  if (kept && *kept && !(**kept == *computed)) {
    out << "the set hash kept with the last block differs from the records: a record changed "
           "outside the node\n";
  }
  if (recomputed != state->AppHash) {
    out << "MISMATCH: the store's records are not those its last block committed to; restore "
           "the node from a snapshot (state sync) or from a backup\n";
    // A status of its own lets a script tell a mismatch from a command that could not run.
    return kExitHashDiffers;
  }
  out << "match\n";
  return kExitOK;
}

int RunSnapshots(const Args& args, Context& ctx) {
  auto c = config::Init(args.Get("config"));
  if (!c) return ctx.Failure(c.error().Message());
  const std::string dir = ExpandEnv(c->App.DBPath) + "/snapshots";
  auto list = app::ListSnapshots(dir);
  std::ostream& out = ctx.Out();
  // A node without snapshots is a normal state, so the command still succeeds.
  if (list.empty()) {
    out << fmt::format("no snapshots in {}\n", dir);
    return kExitOK;
  }
  out << fmt::format("{:>12}  {:>7}  {:>14}  {}\n", "HEIGHT", "CHUNKS", "BYTES", "HASH");
  for (const auto& s : list) {
    out << fmt::format("{:>12}  {:>7}  {:>14}  {}\n", s.height, s.chunks, s.bytes, hex(s.hash));
  }
  return kExitOK;
}

}  // namespace norvask::admin
