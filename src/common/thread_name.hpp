#pragma once

#include <string>

namespace velgora {

// Names the calling thread for debuggers and process listings. Best effort:
// the platform may shorten the name (Linux keeps its first 15 bytes) and a
// refusal is ignored.
void name_this_thread(const std::string& name);

}  // namespace velgora
