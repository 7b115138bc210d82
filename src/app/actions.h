// Commit actions: what Commit does with the block's items, grouped by the action they request.
#pragma once

#include <map>

#include "app/buffer.h"
#include "base/error.h"

namespace norvask::app {

class App;

using ActionFunc = Status (*)(App& app, const BufferItems& items);

// Action to function, filled at start-up and read-only afterwards. ValidatorUpdateAction has no
// entry: validator items live in the end-block list.
const std::map<Action, ActionFunc>& ActionTypes();

// For each item in buffer order and each of its actions in order, the item is added to that
// action's list.
std::map<Action, BufferItems> ClassifyBufferItems(const BufferItems& items);

// Journals the creation of each new schema's index (done by the indexer). Failures are logged;
// always succeeds.
Status DoESCreateSchemaAction(App& app, const BufferItems& items);
// Journals each of the block's documents for the indexer, with its block-derived version.
// Failures are logged; always succeeds.
Status DoESInsertAction(App& app, const BufferItems& items);
// Stages every item's record in the Commit's write batch. Failures are logged; always succeeds.
Status DoKVStoreInsertAction(App& app, const BufferItems& items);

}  // namespace norvask::app
