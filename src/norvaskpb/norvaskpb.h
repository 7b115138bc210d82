// The node's own protocol-buffer definitions (package norvaskpb), compiled in and registered in
// the generated descriptor pool.
#pragma once

namespace norvask::norvaskpb {

// Makes sure every norvaskpb file is linked and registered; call once during start-up.
void RegisterDescriptors();

}  // namespace norvask::norvaskpb
