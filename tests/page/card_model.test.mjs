// The view model of the built-in overlay page over the state forms the
// program publishes, and over states it never should.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CARD_ALPHA,
  cardModel,
  contrast,
  imageUrl,
  initials,
  palette,
  redactStale,
  shownName,
} from '../../server/public/club/broadcast-renderer/card-model.mjs';
import {
  COVER_URL,
  INITIAL,
  NAMES,
  STARTING_INVALIDATED,
  freshState,
  invalidated,
  player,
  redacted,
} from './fixtures.mjs';

const pick = (model, field) => model.cards.map((card) => card[field]);
const seatsWhere = (model, field) => model.cards.filter((card) => card[field]).map((card) => card.seat);

test('every published form gives the picture its data allow', () => {
  const fresh = freshState();
  const rows = [
    {
      name: 'fresh with roles',
      state: fresh,
      stale: false,
      roles: fresh.players.map((p) => p.role),
      speaking: ['4'],
      nominated: { 7: ['2', '5'] },
    },
    { name: 'stale, redacted', state: redacted(fresh), stale: true, roles: Array(10).fill(null), speaking: [], nominated: {} },
    {
      name: 'invalidated keeps nominations',
      state: invalidated(fresh),
      stale: true,
      roles: Array(10).fill(null),
      speaking: [],
      nominated: { 7: ['2', '5'] },
    },
  ];
  for (const row of rows) {
    const model = cardModel(row.state);
    assert.equal(model.stale, row.stale, row.name);
    assert.deepEqual(pick(model, 'seat'), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10'], row.name);
    assert.deepEqual(pick(model, 'name'), NAMES.slice(0, 10), row.name);
    assert.deepEqual(pick(model, 'role'), row.roles, row.name);
    assert.deepEqual(seatsWhere(model, 'speaking'), row.speaking, row.name);
    assert.deepEqual(seatsWhere(model, 'out'), ['3'], row.name);
    const nominated = Object.fromEntries(model.cards.filter((c) => c.nominated).map((c) => [c.seat, c.nominatedBy]));
    assert.deepEqual(nominated, row.nominated, row.name);
    assert.deepEqual(pick(model, 'fouls'), [0, 0, 1, 0, 3, 1, 0, 0, 1, 3], row.name);
    assert.equal(model.accent.hex, '#80edc3', row.name);
    assert.equal(model.accent.rgb, '128, 237, 195', row.name);
    assert.equal(model.title, 'Клубный вечер · стол 1', row.name);
    // A roster hides the standby picture.
    assert.equal(model.standbyImageUrl, null, row.name);
  }
});

test('the short forms draw an empty, default-coloured picture', () => {
  const forms = {
    initial: INITIAL,
    'starting record, invalidated': STARTING_INVALIDATED,
    'reset, invalidated': { ...INITIAL, rolesVisible: false },
    'empty object': {},
  };
  for (const [name, state] of Object.entries(forms)) {
    const model = cardModel(state);
    assert.deepEqual(model.cards, [], name);
    assert.equal(model.stale, true, name);
    assert.equal(model.night, false, name);
    assert.equal(model.title, '', name);
    assert.equal(model.accent.hex, '#80edc3', name);
    assert.equal(model.cardBackground.hex, '#101b2b', name);
    assert.equal(model.cardBackground.rgb, '16, 27, 43', name);
    assert.equal(model.standbyImageUrl, null, name);
    assert.equal(model.logoUrl, null, name);
  }
});

test('what is not an overlay state gives an empty picture, never an exception', () => {
  for (const state of [null, undefined, [], 'state', 7, true, { players: 'all' }, { players: null, design: [] }]) {
    const model = cardModel(state);
    assert.deepEqual(model.cards, [], JSON.stringify(state));
    assert.equal(model.stale, true);
  }
});

test('twelve seats each get a card with its own key, even when a seat repeats', () => {
  const state = freshState({ count: 12 });
  assert.equal(new Set(cardModel(state).cards.map((c) => c.key)).size, 12);

  state.players[11].seatNumber = 1;
  state.players.push('not a player', null, [1]);
  const model = cardModel(state);
  assert.equal(model.cards.length, 12);
  assert.equal(new Set(model.cards.map((c) => c.key)).size, 12);
  assert.deepEqual(
    model.cards.filter((c) => c.seat === '1').map((c) => c.name),
    [NAMES[0], NAMES[11]],
  );
});

test('a player with only a seat and a name is alive, silent and unmarked', () => {
  const [card] = cardModel({ players: [{ seatNumber: 5, displayName: 'Гордей Ясенев' }] }).cards;
  assert.deepEqual(
    { ...card },
    {
      key: 'seat:5',
      seat: '5',
      name: 'Гордей Ясенев',
      shown: 'Гордей Ясенев',
      initials: 'ГЯ',
      avatarUrl: null,
      role: null,
      out: false,
      fouls: 0,
      speaking: false,
      nominated: false,
      nominatedBy: [],
    },
  );
});

test('roles show only under an explicit rolesVisible true', () => {
  const withRole = [player(1, 'Веста Журавлёва', { role: 'Тень' })];
  const rows = [
    [true, 'Тень'],
    [false, null],
    ['true', null],
    [1, null],
    [undefined, null],
  ];
  for (const [rolesVisible, role] of rows) {
    const model = cardModel({ players: withRole, rolesVisible, stale: false });
    assert.equal(model.cards[0].role, role, `rolesVisible ${JSON.stringify(rolesVisible)}`);
  }
});

test('flags count only when they are the JSON true or false the program sends', () => {
  const rows = [
    [{ isAlive: false }, 'out', true],
    [{ isAlive: 0 }, 'out', false],
    [{ isAlive: null }, 'out', false],
    [{ isSpeaking: 'yes' }, 'speaking', false],
    [{ isSpeaking: true }, 'speaking', true],
    [{ isNominated: 1, nominatedBy: ['3'] }, 'nominated', false],
    [{ isNominated: 1, nominatedBy: ['3'] }, 'nominatedBy', []],
    [{ isNominated: true, nominatedBy: ['3', 4, null, { a: 1 }, '', 'x'.repeat(90)] }, 'nominatedBy', ['3', '4', 'x'.repeat(80)]],
    [{ isNominated: true, nominatedBy: 'Аглая' }, 'nominatedBy', []],
    [{ fouls: -2 }, 'fouls', 0],
    [{ fouls: '3' }, 'fouls', 0],
    [{ fouls: 2.7 }, 'fouls', 2],
    [{ fouls: 1e9 }, 'fouls', 99],
  ];
  for (const [extra, field, expected] of rows) {
    const [card] = cardModel({ players: [player(1, 'Злата Бересклет', extra)] }).cards;
    assert.deepEqual(card[field], expected, JSON.stringify(extra));
  }
});

test('hostile strings stay text and never become an image source', () => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  const state = {
    design: { accent: 'red;background:url(https://x.test/a)', cardBackground: '#12345', title: hostile },
    logoUrl: 'javascript:alert(1)',
    players: [
      player(1, hostile, { role: '<script>alert(1)</script>', avatarUrl: 'javascript:alert(1)' }),
      player(2, '"><svg onload=alert(1)>', { avatarUrl: 'data:image/svg+xml,<svg onload=alert(1)>' }),
      player(3, 'Игнат', { avatarUrl: '/capability/bundled/state' }),
      player(4, 'Любава', { avatarUrl: { href: 'https://x.test' } }),
    ],
    rolesVisible: true,
  };
  const model = cardModel(state);
  assert.equal(model.cards[0].name, hostile);
  assert.equal(model.cards[0].role, '<script>alert(1)</script>');
  assert.equal(model.title, hostile);
  assert.deepEqual(pick(model, 'avatarUrl'), [null, null, null, null]);
  assert.equal(model.logoUrl, null);
  assert.equal(model.accent.hex, '#80edc3');
  assert.equal(model.cardBackground.hex, '#101b2b');
});

test('image addresses: absolute http and https only', () => {
  const rows = [
    ['https://avatars.velgora.test/1.png', 'https://avatars.velgora.test/1.png'],
    ['HTTPS://Avatars.Velgora.test/1.png', 'https://avatars.velgora.test/1.png'],
    ['http://127.0.0.1:8080/a.png', 'http://127.0.0.1:8080/a.png'],
    ['//avatars.velgora.test/1.png', null],
    ['avatar.png', null],
    ['ftp://avatars.velgora.test/1.png', null],
    ['file:///etc/passwd', null],
    ['blob:https://x.test/1', null],
    [' javascript:alert(1)', null],
    ['', null],
    [null, null],
    [42, null],
  ];
  for (const [value, expected] of rows) assert.equal(imageUrl(value), expected, JSON.stringify(value));
});

test('the standby picture stands in only while there is no roster', () => {
  const empty = { design: { standbyImageUrl: COVER_URL }, players: [] };
  assert.equal(cardModel(empty).standbyImageUrl, COVER_URL);
  assert.equal(cardModel({ ...empty, players: [player(1, 'Милена')] }).standbyImageUrl, null);
  assert.equal(cardModel({ design: { standbyImageUrl: '/assets/x.jpg' } }).standbyImageUrl, null);
  assert.equal(cardModel({ design: {} }).standbyImageUrl, null);
});

test('night is the phase "night" in any letter case', () => {
  const rows = [['night', true], ['NIGHT', true], ['Night', true], ['day', false], ['unknown', false], [null, false], [undefined, false]];
  for (const [phase, night] of rows) assert.equal(cardModel({ phase }).night, night, String(phase));
});

test('long texts are cut by characters, never inside one', () => {
  const emoji = '😀'.repeat(130);
  const model = cardModel({ design: { title: emoji }, players: [player(1, 'Я'.repeat(500))] });
  assert.equal(Array.from(model.title).length, 120);
  assert.equal(model.title, '😀'.repeat(120));
  assert.equal(model.cards[0].name, 'Я'.repeat(200));
  assert.equal(cardModel({ design: { title: 12 } }).title, '12');
  assert.equal(cardModel({ design: { title: { x: 1 } } }).title, '');
});

test('initials are the first letters of the first two words that hold letters', () => {
  const rows = [
    ['Аглая Воронцова', 'АВ'],
    ['ёлка', 'Ё'],
    ['  Святополк   Преображенский-Заозёрный третий ', 'СП'],
    ['Анна-Мария', 'АМ'],
    ['Мария-Антуанетта Петрова', 'МП'],
    ['Вера «Тихая»', 'ВТ'],
    ['"Граф" Орлов', 'ГО'],
    ['(Лёша) [Петров]', 'ЛП'],
    ['😀 смайл', 'С'],
    ['🎩🎩 — Граф 🎩 Монте', 'ГМ'],
    ['john smith', 'JS'],
    ['№7 Иван', 'И'],
    ['e\u0301mile zola', 'E\u0301Z'],
    ['Анна', 'А'],
    ['12345', '7'],
    ['!!! 42 😀', '7'],
    ['', '7'],
    ['   ', '7'],
  ];
  for (const [name, expected] of rows) assert.equal(initials(name, '7'), expected, name);
  // The model gives each card its own seat as the fallback.
  const [card] = cardModel({ players: [player(11, '2024')] }).cards;
  assert.equal(card.initials, '11');
});

test('a name of up to 28 characters is shown whole; a longer one is cut after a word', () => {
  const rows = [
    ['Аглая Воронцова', 'Аглая Воронцова'],
    ['Александра Воронцова-Дашкова', 'Александра Воронцова-Дашкова'],
    ['  Вера   «Тихая»  ', 'Вера «Тихая»'],
    ['Глеб Ростиславович Преображенский', 'Глеб Ростиславович…'],
    ['Констанция Великорецкая-Оболенская', 'Констанция Великорецкая…'],
    // The last break within the limit, a hyphen too.
    ['Александра Воронцова-Дашкова-Орлова', 'Александра Воронцова…'],
    ['Тихомировтихомировтихомировтихомиров', 'Тихомировтихомировтихомиров…'],
    // A word break too early would leave too little: cut inside the word.
    ['Ян Тихомировтихомировтихомировтихомиров', 'Ян Тихомировтихомировтихоми…'],
    ['😀'.repeat(40), '😀'.repeat(27) + '…'],
  ];
  for (const [name, shown] of rows) {
    assert.equal(shownName(name), shown, name);
    assert.ok(Array.from(shownName(name)).length <= 28, name);
  }
  const [card] = cardModel({ players: [player(1, rows[3][0])] }).cards;
  assert.deepEqual([card.name, card.shown], [rows[3][0], rows[3][1]]);
});

// The effective colour of the card over what the camera shows behind it.
const over = (card, behind) => card.map((c, i) => c * CARD_ALPHA + behind[i] * (1 - CARD_ALPHA));
const rgb = (text) =>
  text.startsWith('#') ? [1, 3, 5].map((at) => parseInt(text.slice(at, at + 2), 16)) : text.match(/\d+/g).map(Number);

test('every ink reads on the card over white and over black, whatever the design colours', () => {
  const designs = [
    ['#101b2b', '#80edc3'],
    ['#ffffff', '#ffffff'],
    ['#000000', '#000000'],
    ['#777777', '#777777'],
    ['#808080', '#80edc3'],
    ['#ff0000', '#00ff00'],
    ['#2a1033', '#ffb347'],
    ['#ffe14d', '#101b2b'],
    ['#0033ff', '#0033ff'],
  ];
  for (const [cardBackground, accent] of designs) {
    const colours = palette(cardBackground, accent);
    const card = rgb(colours.card);
    for (const behind of [[255, 255, 255], [0, 0, 0]]) {
      const ground = over(card, behind);
      for (const ink of ['ink', 'muted', 'monogram']) {
        const value = contrast(rgb(colours[ink]), ground);
        assert.ok(value >= 4.5, `${cardBackground}/${accent} ${ink} over ${behind}: ${value.toFixed(2)}`);
      }
    }
    assert.ok(contrast(rgb(colours.onAccent), rgb(accent)) >= 4.5, `${accent} seat`);
  }
  // The default card keeps its colour.
  assert.equal(palette('#101b2b', '#80edc3').card, '16, 27, 43');
});

test('without a good answer the last state is drawn as the program redacts stale data', () => {
  const fresh = freshState();
  const stale = redactStale(fresh);
  assert.deepEqual(stale, redacted(fresh));
  assert.deepEqual(fresh, freshState(), 'the input is left as it was');
  const model = cardModel(stale);
  assert.equal(model.stale, true);
  assert.deepEqual(pick(model, 'name'), NAMES.slice(0, 10));
  assert.deepEqual(seatsWhere(model, 'out'), ['3']);
  assert.deepEqual([seatsWhere(model, 'speaking'), seatsWhere(model, 'nominated')], [[], []]);
  assert.ok(model.cards.every((card) => card.role === null));
  for (const state of [{}, { players: 'x' }, null]) assert.deepEqual(cardModel(redactStale(state)).cards, []);
});
