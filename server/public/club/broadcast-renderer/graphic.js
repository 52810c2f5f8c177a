// Draws the player cards from the overlay state served beside this page.
//
// The page polls `state` about every POLL_MS, one request at a time, and
// draws each full snapshot by updating only what differs from the last one:
// card elements live as long as their seat does, so nothing blinks on stream.
// A failed or malformed answer keeps the last picture for a moment only; see
// goodAnswer.
//
// It runs under a strict content security policy: no inline code or style,
// no eval, and styles change only through the CSSOM.
import { cardModel, FOUL_PIPS, redactStale } from './card-model.mjs';

const POLL_MS = 250;
// A poll that hangs is given up so the next one can start.
const FETCH_TIMEOUT_MS = 2000;
// Without a good answer for this long the marks that need fresh data go.
const STALE_AFTER_MS = 3000;
// Always leave the server a short breather between two requests.
const MIN_GAP_MS = 40;
// A state larger than this is not a state the program publishes.
const MAX_STATE_CHARS = 1 << 20;
// The picture is laid out for a 1920×1080 canvas and scaled to the source.
const CANVAS_WIDTH = 1920;
const CANVAS_HEIGHT = 1080;

const root = document.documentElement;
const stage = document.getElementById('stage');
const row = document.getElementById('cards');
const titleBar = document.getElementById('title-bar');
const titleText = document.getElementById('title');
const logo = document.getElementById('logo');
const standby = document.getElementById('standby');

const cardsOnly = new URLSearchParams(window.location.search).get('cardsOnly') === '1';
root.classList.toggle('cards-only', cardsOnly);
root.dataset.pollInterval = String(POLL_MS);

function make(tag, className, parent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (parent) parent.append(node);
  return node;
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

function setFlag(node, name, on) {
  if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

// An image whose address may change; it is shown only once it has loaded, so
// a broken or slow address leaves the placeholder beneath it in view.
class Picture {
  constructor(node, onShown) {
    this.node = node;
    this.url = null;
    this.onShown = onShown;
    node.hidden = true;
    node.referrerPolicy = 'no-referrer';
    node.decoding = 'async';
    node.addEventListener('load', () => this.shown(true));
    node.addEventListener('error', () => this.shown(false));
  }

  shown(on) {
    setHidden(this.node, !on);
    if (this.onShown) this.onShown(on);
  }

  set(url) {
    if (url === this.url) return;
    this.url = url;
    this.shown(false);
    if (url) this.node.src = url;
    else this.node.removeAttribute('src');
  }
}

// One player's card. `update` compares with what it drew last and touches
// only the parts that changed. Every mark has its own fixed place, so a mark
// that comes or goes never moves another: the seat, the speaking bars and the
// fouls on the picture, the role and the nomination flag under the name.
class CardView {
  constructor() {
    this.last = {};
    const card = make('article', 'card');
    this.element = card;

    const portrait = make('div', 'portrait', card);
    this.monogram = make('span', 'monogram', portrait);
    this.avatar = new Picture(make('img', 'avatar', portrait), (on) => setFlag(card, 'has-avatar', on));
    this.avatar.node.alt = '';
    this.seat = make('span', 'seat', portrait);
    const bars = make('span', 'speaking-bars', portrait);
    for (let i = 0; i < 3; i += 1) make('i', '', bars);
    this.fouls = make('span', 'fouls', portrait);
    this.fouls.hidden = true;
    this.pips = [];
    for (let i = 0; i < FOUL_PIPS; i += 1) this.pips.push(make('i', 'pip', this.fouls));
    this.foulCount = make('span', 'foul-count', this.fouls);
    this.foulCount.hidden = true;

    const body = make('div', 'body', card);
    const nameBox = make('div', 'name-box', body);
    this.name = make('span', 'name', nameBox);
    // Invisible copies at the two sizes a name may take, measured to choose.
    this.probe = make('span', 'name-probe', nameBox);
    this.smallProbe = make('span', 'name-probe small', nameBox);
    this.probe.setAttribute('aria-hidden', 'true');
    this.smallProbe.setAttribute('aria-hidden', 'true');

    const meta = make('div', 'meta', body);
    this.role = make('span', 'role', meta);
    this.role.hidden = true;
    // The nomination hangs on the card's right edge and points at it, in its
    // own colour, and says who nominated: it cannot pass for a caption.
    this.nomination = make('span', 'nomination', meta);
    this.nomination.hidden = true;
    make('span', 'nomination-label', this.nomination).textContent = '\u2190 выставили';
    this.nominators = make('span', 'nominators', this.nomination);
  }

  // The size a name needs: its normal size when it fits two lines there with
  // no word wider than the card, else the smaller one, else the smaller one
  // with words broken where they must be. Only reads layout.
  nameFit() {
    const height = this.probe.parentNode.clientHeight;
    const fits = (probe) => probe.scrollWidth <= probe.clientWidth && probe.offsetHeight <= height;
    if (fits(this.probe)) return 0;
    return fits(this.smallProbe) ? 1 : 2;
  }

  update(card) {
    const last = this.last;
    const article = this.element;
    if (last.seat !== card.seat) {
      setText(this.seat, card.seat);
      article.dataset.seat = card.seat;
    }
    if (last.shown !== card.shown) {
      setText(this.name, card.shown);
      setText(this.probe, card.shown);
      setText(this.smallProbe, card.shown);
    }
    if (last.initials !== card.initials) setText(this.monogram, card.initials);
    if (last.avatarUrl !== card.avatarUrl) this.avatar.set(card.avatarUrl);
    if (last.role !== card.role) {
      setText(this.role, card.role || '');
      setHidden(this.role, card.role === null);
    }
    if (last.fouls !== card.fouls) {
      this.pips.forEach((pip, index) => setFlag(pip, 'on', index < card.fouls));
      setFlag(this.fouls, 'many', card.fouls >= FOUL_PIPS - 1);
      setText(this.foulCount, card.fouls > FOUL_PIPS ? String(card.fouls) : '');
      setHidden(this.foulCount, card.fouls <= FOUL_PIPS);
      this.fouls.dataset.count = String(card.fouls);
      setHidden(this.fouls, card.fouls === 0);
    }
    if (last.out !== card.out) setFlag(article, 'is-out', card.out);
    if (last.speaking !== card.speaking) setFlag(article, 'is-speaking', card.speaking);
    const by = card.nominatedBy.join(', ');
    if (last.nominated !== card.nominated || last.by !== by) {
      setFlag(article, 'is-nominated', card.nominated);
      setHidden(this.nomination, !card.nominated);
      setText(this.nominators, by);
    }
    const nameChanged = last.shown !== card.shown;
    this.last = { ...card, by };
    return nameChanged;
  }
}

const views = new Map();
const drawn = {};

function setVariable(name, value) {
  if (drawn[name] === value) return;
  drawn[name] = value;
  root.style.setProperty(name, value);
}

const logoPicture = new Picture(logo);
const standbyPicture = new Picture(standby);

// Two rows from four players on, so each card is wide enough for a whole
// name at a size a phone's viewer can read; the size steps down with the
// number of columns.
function columnsFor(count) {
  return count <= 3 ? Math.max(count, 1) : Math.ceil(count / 2);
}

function sizeFor(columns) {
  if (columns <= 4) return 'roomy';
  if (columns === 5) return 'normal';
  if (columns === 6) return 'crowded';
  return 'packed';
}

function draw(model) {
  setVariable('--accent', model.accent.hex);
  setVariable('--accent-rgb', model.accent.rgb);
  setVariable('--card', model.cardBackground.hex);
  setVariable('--card-rgb', model.colours.card);
  setVariable('--ink', model.colours.ink);
  setVariable('--muted', model.colours.muted);
  setVariable('--on-accent', model.colours.onAccent);
  setVariable('--monogram', model.colours.monogram);
  setFlag(root, 'stale', model.stale);
  setFlag(root, 'night', model.night);
  setFlag(root, 'empty', model.cards.length === 0);

  setText(titleText, model.title);
  setHidden(titleBar, model.title === '' && model.logoUrl === null);
  logoPicture.set(model.logoUrl);
  standbyPicture.set(model.standbyImageUrl);

  const columns = columnsFor(model.cards.length);
  const size = sizeFor(columns);
  const reflowed = drawn.columns !== columns;
  if (reflowed) {
    drawn.columns = columns;
    row.style.setProperty('--columns', String(columns));
  }
  if (row.dataset.size !== size) row.dataset.size = size;

  // Put each card in place, moving an element only when it is out of order.
  const wanted = new Set();
  const renamed = [];
  let cursor = row.firstChild;
  for (const card of model.cards) {
    wanted.add(card.key);
    let view = views.get(card.key);
    if (!view) {
      view = new CardView();
      views.set(card.key, view);
    }
    if (view.update(card)) renamed.push(view);
    if (view.element === cursor) cursor = cursor.nextSibling;
    else row.insertBefore(view.element, cursor);
  }
  for (const [key, view] of views) {
    if (wanted.has(key)) continue;
    view.element.remove();
    views.delete(key);
  }
  // A card's width changes with the number of columns: then every name is
  // measured again; otherwise only the new ones.
  if (reflowed) fitNames();
  else if (renamed.length) fitNames(renamed);
}

// Names are measured once everything is in place, all reads before any write,
// so the browser lays the row out once; the class changes only where the
// answer does, so other cards stay untouched.
function fitNames(which = Array.from(views.values())) {
  const answers = which.map((view) => [view, view.nameFit()]);
  for (const [view, fit] of answers) {
    setFlag(view.name, 'smaller', fit >= 1);
    setFlag(view.name, 'tight', fit === 2);
  }
}

function fit() {
  const scale = Math.min(window.innerWidth / CANVAS_WIDTH, window.innerHeight / CANVAS_HEIGHT) || 1;
  stage.style.transform = scale === 1 ? '' : `scale(${scale})`;
}

// Only a good answer counts: a 2xx reply of at most MAX_STATE_CHARS that
// parses as a JSON object. Failed, timed-out, refused, malformed and oversized
// answers are no answer; after STALE_AFTER_MS without a good one the program
// may be gone, so the last state is drawn as the program redacts stale data,
// until the next good answer.
let lastBody = null;
let lastState = null;
let redacted = false;
let watchdog = null;

function noAnswerForLong() {
  watchdog = null;
  if (redacted || lastState === null) return;
  redacted = true;
  draw(cardModel(redactStale(lastState)));
}

function goodAnswer(body, state) {
  clearTimeout(watchdog);
  watchdog = setTimeout(noAnswerForLong, STALE_AFTER_MS);
  if (body === lastBody && !redacted) return;
  redacted = false;
  lastBody = body;
  lastState = state;
  draw(cardModel(state));
}

async function pollOnce() {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
  try {
    const reply = await fetch('state', {
      cache: 'no-store',
      credentials: 'same-origin',
      referrerPolicy: 'no-referrer',
      signal: controller.signal,
    });
    if (!reply.ok) return;
    const body = await reply.text();
    if (body.length > MAX_STATE_CHARS) return;
    const state = body === lastBody ? lastState : JSON.parse(body);
    if (state === null || typeof state !== 'object' || Array.isArray(state)) return;
    goodAnswer(body, state);
  } catch {
    // Network failure, timeout or a malformed answer: no answer.
  } finally {
    clearTimeout(timer);
  }
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function run() {
  for (;;) {
    const started = performance.now();
    await pollOnce();
    await pause(Math.max(MIN_GAP_MS, POLL_MS - (performance.now() - started)));
  }
}

window.addEventListener('resize', fit);
// A font that arrives late changes every width.
if (document.fonts) document.fonts.addEventListener('loadingdone', () => fitNames());
fit();
draw(cardModel({}));
run();
