// Draws the player cards from the overlay state served beside this page.
//
// The page polls `state` about every POLL_MS, one request at a time, and
// draws each full snapshot by updating only what differs from the last one:
// card elements live as long as their seat does, so nothing blinks on stream.
// A failed or malformed answer keeps the last picture.
//
// It runs under a strict content security policy: no inline code or style,
// no eval, and styles change only through the CSSOM.
import { cardModel, FOUL_PIPS } from './card-model.mjs';

const POLL_MS = 250;
// A poll that hangs is given up so the next one can start.
const FETCH_TIMEOUT_MS = 3000;
// Always leave the server a short breather between two requests.
const MIN_GAP_MS = 40;
// A state larger than this is not a state the program publishes.
const MAX_STATE_CHARS = 1 << 20;
// The picture is laid out for a 1920×1080 canvas and scaled to the source.
const CANVAS_WIDTH = 1920;
const CANVAS_HEIGHT = 1080;

const SVG = 'http://www.w3.org/2000/svg';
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

function icon(className, paths, parent) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', className);
  for (const d of paths) {
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  parent.append(svg);
  return svg;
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
// only the parts that changed.
class CardView {
  constructor() {
    this.last = {};
    const card = make('article', 'card');
    this.element = card;

    this.nomination = make('div', 'nomination', card);
    this.nomination.hidden = true;
    icon('nomination-icon', ['M5 2h2v20H5z', 'M8 3h11l-2.5 4.5L19 12H8z'], this.nomination);
    this.nominators = make('span', 'nominators', this.nomination);

    const portrait = make('div', 'portrait', card);
    this.monogram = make('span', 'monogram', portrait);
    this.avatar = new Picture(make('img', 'avatar', portrait), (on) => setFlag(card, 'has-avatar', on));
    this.avatar.node.alt = '';
    this.seat = make('span', 'seat', portrait);
    this.fouls = make('span', 'fouls', portrait);
    this.fouls.hidden = true;
    this.pips = [];
    for (let i = 0; i < FOUL_PIPS; i += 1) this.pips.push(make('i', 'pip', this.fouls));
    this.foulCount = make('span', 'foul-count', this.fouls);
    this.foulCount.hidden = true;

    const body = make('div', 'body', card);
    const nameBox = make('div', 'name-box', body);
    this.name = make('span', 'name', nameBox);
    this.probe = make('span', 'name-probe', nameBox);
    this.probe.setAttribute('aria-hidden', 'true');

    // The speaking mark sits beside the role, so the name's width never
    // depends on who speaks.
    const meta = make('div', 'meta', body);
    this.role = make('span', 'role', meta);
    this.role.hidden = true;
    const bars = make('span', 'speaking-bars', meta);
    for (let i = 0; i < 3; i += 1) make('i', '', bars);
  }

  // Whether the name needs the smaller size: the probe holds the same text
  // at the normal size without breaking words, so a word wider than the card
  // or a third line shows as overflow. Only reads layout.
  nameTooLong() {
    const probe = this.probe;
    return probe.scrollWidth > probe.clientWidth || probe.offsetHeight > probe.parentNode.clientHeight;
  }

  update(card) {
    const last = this.last;
    const article = this.element;
    if (last.seat !== card.seat) {
      setText(this.seat, card.seat);
      article.dataset.seat = card.seat;
    }
    if (last.name !== card.name) {
      setText(this.name, card.name);
      setText(this.probe, card.name);
      setText(this.monogram, card.initials);
    }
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
    this.last = { ...card, by };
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

function draw(model) {
  setVariable('--accent', model.accent.hex);
  setVariable('--accent-rgb', model.accent.rgb);
  setVariable('--card', model.cardBackground.hex);
  setVariable('--card-rgb', model.cardBackground.rgb);
  setFlag(root, 'stale', model.stale);
  setFlag(root, 'night', model.night);
  setFlag(root, 'empty', model.cards.length === 0);

  setText(titleText, model.title);
  setHidden(titleBar, model.title === '' && model.logoUrl === null);
  logoPicture.set(model.logoUrl);
  standbyPicture.set(model.standbyImageUrl);

  // Put each card in place, moving an element only when it is out of order.
  const wanted = new Set();
  let cursor = row.firstChild;
  for (const card of model.cards) {
    wanted.add(card.key);
    let view = views.get(card.key);
    if (!view) {
      view = new CardView();
      views.set(card.key, view);
    }
    view.update(card);
    if (view.element === cursor) cursor = cursor.nextSibling;
    else row.insertBefore(view.element, cursor);
  }
  for (const [key, view] of views) {
    if (wanted.has(key)) continue;
    view.element.remove();
    views.delete(key);
  }
  setFlag(row, 'crowded', model.cards.length > 10);
  fitNames();
}

// Names are measured once everything is in place, all reads before any write,
// so the browser lays the row out once. A card's width changes with the
// number of seats, so every card is asked, not only those with a new name;
// the class changes only where the answer does, so other cards stay untouched.
function fitNames() {
  const answers = Array.from(views.values(), (view) => [view, view.nameTooLong()]);
  for (const [view, tooLong] of answers) setFlag(view.name, 'smaller', tooLong);
}

function fit() {
  const scale = Math.min(window.innerWidth / CANVAS_WIDTH, window.innerHeight / CANVAS_HEIGHT) || 1;
  stage.style.transform = scale === 1 ? '' : `scale(${scale})`;
}

let lastBody = null;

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
    if (body === lastBody || body.length > MAX_STATE_CHARS) return;
    const state = JSON.parse(body);
    if (state === null || typeof state !== 'object' || Array.isArray(state)) return;
    draw(cardModel(state));
    lastBody = body;
  } catch {
    // Network failure, timeout or a malformed answer: keep the last picture.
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
if (document.fonts) document.fonts.addEventListener('loadingdone', fitNames);
fit();
draw(cardModel({}));
run();
