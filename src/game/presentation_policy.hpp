#pragma once

#include "common/json_util.hpp"

namespace velgora {

// A fresh state (`stale` present and false) comes back as it is; any other
// state comes back as a copy without roles, speaking or nomination marks.
OrderedJson redact_stale(const OrderedJson& state);

// Whether the state names a game and carries at least one player.
bool has_roster(const OrderedJson& state);

}  // namespace velgora
