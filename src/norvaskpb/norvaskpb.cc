#include "norvaskpb/norvaskpb.h"

#include "document.pb.h"
#include "index.pb.h"
#include "query.pb.h"
#include "schema.pb.h"
#include "tx.pb.h"

namespace norvask::norvaskpb {

void RegisterDescriptors() {
  // Naming one message of each file pulls its registration into the binary and forces the
  // descriptors to be built now rather than on first use.
  (void)::norvaskpb::Schema::descriptor();
  (void)::norvaskpb::Tx::descriptor();
  (void)::norvaskpb::QueryRequest::descriptor();
  (void)::norvaskpb::MagnetDoc::descriptor();
  (void)::norvaskpb::MagnetDocIndex::descriptor();
}

}  // namespace norvask::norvaskpb
