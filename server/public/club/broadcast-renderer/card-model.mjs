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

// Readable over any camera picture: every text of a card keeps a contrast of
// at least 4.5:1 against the card, whatever shows through it, so the card is
// nearly opaque and its inks are chosen from its colour. A design colour too
// close to its ink is darkened (or lightened) until the text reads.
export const CARD_ALPHA = 0.95;
const READABLE = 5;
const WHITE = [255, 255, 255];
const BLACK = [0, 0, 0];
const LIGHT_INK = [246, 248, 252];
const DARK_INK = [10, 16, 26];

function rgbOf(hex) {
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
}

function mix(from, to, share) {
  return from.map((value, index) => value + (to[index] - value) * share);
}

function luminance(rgb) {
  const [r, g, b] = rgb.map((value) => {
    const c = value / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a, b) {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

// The lower contrast of an ink on the card over pure white and pure black.
function worst(ink, card) {
  return Math.min(contrast(ink, mix(WHITE, card, CARD_ALPHA)), contrast(ink, mix(BLACK, card, CARD_ALPHA)));
}

const css = (rgb) => `rgb(${rgb.map(Math.round).join(', ')})`;

export function palette(cardHex, accentHex) {
  let card = rgbOf(cardHex);
  const accent = rgbOf(accentHex);
  const ink = worst(LIGHT_INK, card) >= worst(DARK_INK, card) ? LIGHT_INK : DARK_INK;
  const away = ink === LIGHT_INK ? BLACK : WHITE;
  for (let step = 0; step < 30 && worst(ink, card) < READABLE; step += 1) card = mix(card, away, 0.1);
  card = card.map(Math.round);
  // The eliminated players' ink: greyer, never below the bar.
  let muted = ink;
  for (const share of [0.42, 0.34, 0.26, 0.18, 0.1]) {
    const candidate = mix(ink, card, share).map(Math.round);
    if (worst(candidate, card) >= READABLE) {
      muted = candidate;
      break;
    }
  }
  return {
    card: card.join(', '),
    ink: css(ink),
    muted: css(muted),
    // Text on the accent itself (the seat badge): black or white, whichever reads.
    onAccent: css(contrast(BLACK, accent) >= contrast(WHITE, accent) ? BLACK : WHITE),
    // The initials wear the accent when it reads on the card.
    monogram: css(worst(accent, card) >= READABLE ? accent : ink),
  };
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

// Up to two letters for the placeholder when there is no picture: the first
// letter of each of the first two words that hold a letter, so quotes,
// brackets, punctuation, digits and emoji never make it in ("Вера «Тихая»"
// gives "ВТ"). A single hyphenated word gives the first letters of its parts.
// A name without a letter falls back to the seat number.
const LETTER = /\p{L}\p{M}*/u;

export function initials(name, seat = '') {
  let words = name.split(/\s+/u).filter((word) => LETTER.test(word));
  if (words.length === 1) words = words[0].split(/\p{Pd}+/u).filter((word) => LETTER.test(word));
  const letters = words.slice(0, 2).map((word) => word.match(LETTER)[0]);
  return letters.length ? letters.join('').toLocaleUpperCase('ru') : seat;
}

// The longest name a card shows whole, in code points; a longer one is cut to
// this length with its ellipsis, after a whole word when one ends late enough.
export const NAME_SHOWN = 28;
const ELLIPSIS = '\u2026';
const NAME_BREAK = /[\s\p{Pd}]/u;
const KEEP_AT_LEAST = 12;

export function shownName(name) {
  const points = Array.from(name.replace(/\s+/gu, ' ').trim());
  if (points.length <= NAME_SHOWN) return points.join('');
  let end = NAME_SHOWN - 1;
  for (let at = end; at >= KEEP_AT_LEAST; at -= 1) {
    if (NAME_BREAK.test(points[at])) {
      end = at;
      break;
    }
  }
  let head = points.slice(0, end);
  // No ellipsis after a dash, a comma or a space.
  while (head.length > 1 && /[\s\p{P}]/u.test(head[head.length - 1])) head = head.slice(0, -1);
  return head.join('') + ELLIPSIS;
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
      shown: shownName(name),
      initials: initials(name, seat),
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
  const accent = colour(design.accent, DEFAULT_ACCENT);
  const cardBackground = colour(design.cardBackground, DEFAULT_CARD_BACKGROUND);
  return {
    // Anything but an explicit false is stale, as the program treats it.
    stale: source.stale !== false,
    night: isNight(source.phase),
    title: text(design.title, 120),
    accent,
    cardBackground,
    colours: palette(cardBackground.hex, accent.hex),
    standbyImageUrl: cards.length === 0 ? imageUrl(design.standbyImageUrl) : null,
    logoUrl: imageUrl(source.logoUrl),
    cards,
  };
}

// What the page draws when the program has not answered for a while: its last
// state as the program itself redacts stale data (roles, speaking marks and
// nominations hidden; the roster stays).
export function redactStale(state) {
  const source = isObject(state) ? state : {};
  const players = Array.isArray(source.players)
    ? source.players.map((player) =>
        isObject(player) ? { ...player, role: null, isSpeaking: false, isNominated: false, nominatedBy: [] } : player,
      )
    : [];
  return { ...source, stale: true, rolesVisible: false, players };
}
