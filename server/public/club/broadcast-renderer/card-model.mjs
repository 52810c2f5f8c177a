// The view model of the player cards: pure functions from an overlay state
// (as served by the `state` resource) to what the page draws. No DOM here, so
// it runs under node's test runner as it runs in the page.
//
// Every state the program may publish is accepted, also the short forms that
// lack `design`, `rolesVisible`, `gameId` and the rest, and anything else that
// parses as JSON: whatever is missing or of the wrong type is drawn as absent.
// Nothing is invented: when the program has removed roles, speaking or
// nominations from a stale state, the cards simply do not show them.

export const DEFAULT_ACCENT = '#80edc3';
export const DEFAULT_CARD_BACKGROUND = '#101b2b';

// Fouls are drawn as this many pips; a higher count is written as a number.
export const FOUL_PIPS = 4;

const COLOUR = /^#[0-9a-fA-F]{6}$/;
const MAX_TEXT = 200;
const MAX_NOMINATORS = 10;

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A colour usable in CSS, or the fallback; the value is also turned into its
// red, green and blue parts so the stylesheet can make it translucent.
export function colour(value, fallback) {
  const hex = typeof value === 'string' && COLOUR.test(value) ? value.toLowerCase() : fallback;
  const rgb = [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
  return { hex, rgb: rgb.join(', ') };
}

// Only absolute http and https addresses may become an image source: no
// `javascript:`, `data:` or relative references that would reach the
// capability path.
export function imageUrl(value) {
  if (typeof value !== 'string' || value === '' || value.length > 4096) return null;
  let parsed;
  try {
    parsed = new URL(value);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'https:' && parsed.protocol !== 'http:') return null;
  return parsed.href;
}

// A text to show, cut to a sane length by code points so no surrogate pair
// is split; numbers are written out, everything else is absent.
export function text(value, limit = MAX_TEXT) {
  let result;
  if (typeof value === 'string') result = value;
  else if (typeof value === 'number' && Number.isFinite(value)) result = String(value);
  else return '';
  const points = Array.from(result);
  return points.length > limit ? points.slice(0, limit).join('') : result;
}

function fouls(value) {
  const count = typeof value === 'number' && Number.isFinite(value) ? Math.floor(value) : 0;
  return Math.max(0, Math.min(count, 99));
}

// Two letters for the placeholder when there is no picture: the first letters
// of the first two words of the name.
export function initials(name) {
  const words = name.trim().split(/\s+/u).filter(Boolean);
  const letters = words.slice(0, 2).map((word) => Array.from(word)[0] || '');
  return letters.join('').toLocaleUpperCase('ru');
}

function nominators(value) {
  if (!Array.isArray(value)) return [];
  return value
    .slice(0, MAX_NOMINATORS)
    .filter((entry) => typeof entry === 'string' || (typeof entry === 'number' && Number.isFinite(entry)))
    .map((entry) => text(entry, 80))
    .filter((entry) => entry !== '');
}

// One card per player object, in the order of the state. The key ties a card
// to its element across polls: the seat, made unique when a seat repeats.
// Roles are drawn only when the state says they are visible, so a role can
// never leak through a state that forgot to clear it.
export function cardsOf(players, rolesVisible = false) {
  if (!Array.isArray(players)) return [];
  const used = new Set();
  const cards = [];
  for (const player of players) {
    if (!isObject(player)) continue;
    const seat = text(player.seatNumber, 8);
    const name = text(player.displayName);
    let key = `seat:${seat}`;
    for (let extra = 2; used.has(key); extra += 1) key = `seat:${seat}#${extra}`;
    used.add(key);
    const role = text(player.role, 60);
    const nominated = player.isNominated === true;
    cards.push({
      key,
      seat,
      name,
      initials: initials(name),
      avatarUrl: imageUrl(player.avatarUrl),
      role: rolesVisible && role !== '' ? role : null,
      // Out only when the state says so; a missing flag is not a death.
      out: player.isAlive === false,
      fouls: fouls(player.fouls),
      speaking: player.isSpeaking === true,
      nominated,
      nominatedBy: nominated ? nominators(player.nominatedBy) : [],
    });
  }
  return cards;
}

export function isNight(phase) {
  return typeof phase === 'string' && phase.toLowerCase() === 'night';
}

// The whole picture for one overlay state.
export function cardModel(state) {
  const source = isObject(state) ? state : {};
  const design = isObject(source.design) ? source.design : {};
  const cards = cardsOf(source.players, source.rolesVisible === true);
  return {
    // Anything but an explicit false is stale, as the program treats it.
    stale: source.stale !== false,
    night: isNight(source.phase),
    title: text(design.title, 120),
    accent: colour(design.accent, DEFAULT_ACCENT),
    cardBackground: colour(design.cardBackground, DEFAULT_CARD_BACKGROUND),
    standbyImageUrl: cards.length === 0 ? imageUrl(design.standbyImageUrl) : null,
    logoUrl: imageUrl(source.logoUrl),
    cards,
  };
}
