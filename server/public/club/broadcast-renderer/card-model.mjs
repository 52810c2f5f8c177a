// Pure view model of an overlay state: which seats to draw and with what.
// No DOM here, so it can be tested on its own.

export function cardModel(state) {
  const players = Array.isArray(state && state.players) ? state.players : [];
  return {
    stale: !state || state.stale !== false,
    phase: state && typeof state.phase === 'string' ? state.phase : 'unknown',
    cards: players.map((player, index) => ({
      key: String(player && player.seat !== undefined ? player.seat : index + 1),
      seat: player && player.seat !== undefined ? String(player.seat) : String(index + 1),
      name: player && typeof player.name === 'string' ? player.name : '',
      role: player && typeof player.role === 'string' ? player.role : '',
    })),
  };
}
