// The built-in overlay page in Debian's Chromium, served by the real
// PublicServer (its headers and content security policy) through page_host.
// Pictures come from invented https hosts answered inside the browser, so
// nothing leaves the machine.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import {
  AVATAR_HOST,
  BROKEN_AVATAR_HOST,
  COVER_URL,
  INITIAL,
  LONG_NAMES,
  NAMES,
  STARTING_INVALIDATED,
  WHOLE_NAMES,
  freshState,
  invalidated,
  player,
  redacted,
} from './fixtures.mjs';
import { launchBrowser, openPage, readCards, startHost } from './harness.mjs';
import { shownName } from '../../server/public/club/broadcast-renderer/card-model.mjs';

const SHOTS = process.env.VELGORA_SCREENSHOTS || join(process.cwd(), 'screenshots');
const WAIT_MS = 3000;
const DESIGN_OF = (colours) => ({ title: 'Клубный вечер · стол 1', ...colours });

let host;
let browser;
// Referrers seen on requests that leave loopback: the secret path must not.
const referrers = [];

function portrait(seat) {
  const hue = (seat * 47) % 360;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 160">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="hsl(${hue},55%,52%)"/><stop offset="1" stop-color="hsl(${(hue + 40) % 360},60%,26%)"/>
</linearGradient></defs>
<rect width="160" height="160" fill="url(#g)"/>
<circle cx="80" cy="66" r="30" fill="hsl(${hue},30%,86%)"/>
<path d="M22 160c4-38 30-56 58-56s54 18 58 56z" fill="hsl(${hue},30%,86%)"/></svg>`;
}

const cover = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1280 720">
<rect width="1280" height="720" fill="#1d2a44"/><circle cx="640" cy="360" r="200" fill="#80edc3" opacity="0.5"/></svg>`;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  host = await startHost();
  browser = await launchBrowser();
  const { context } = browser;
  // Only loopback may be reached for real; the picture hosts are answered here.
  await context.route(
    (url) => url.protocol !== 'http:' || url.hostname !== '127.0.0.1',
    (route) => {
      const url = route.request().url();
      const referrer = route.request().headers().referer;
      if (referrer) referrers.push(`${url} <- ${referrer}`);
      if (url.startsWith(`${AVATAR_HOST}/`)) {
        const seat = Number(url.slice(AVATAR_HOST.length + 1).split('.')[0]) || 0;
        return route.fulfill({ contentType: 'image/svg+xml', body: portrait(seat) });
      }
      if (url === COVER_URL) return route.fulfill({ contentType: 'image/svg+xml', body: cover });
      return route.abort('addressunreachable');
    },
  );
});

after(async () => {
  await browser?.close();
  await host?.close();
});

// Console errors the tests cause on purpose: pictures on the broken host
// (also from the state an earlier test left published).
const brokenAvatar = (message) => message.location().url.startsWith(BROKEN_AVATAR_HOST);

async function show(page, state, check) {
  await host.publish(state);
  await page.waitForFunction(check.fn, check.arg, { timeout: WAIT_MS });
}

const picturesLoaded = (count) => ({
  fn: (want) => document.querySelectorAll('#cards .card.has-avatar').length === want,
  arg: count,
});

const seatsShown = (seats) => ({
  fn: (want) => Array.from(document.querySelectorAll('#cards .card'), (c) => c.dataset.seat).join() === want,
  arg: seats.join(),
});

const cardNamed = (name) => ({
  fn: (want) => Array.from(document.querySelectorAll('#cards .name'), (n) => n.textContent).includes(want),
  arg: name,
});

const rootHas = (flag, on = true) => ({
  fn: ([name, want]) => document.documentElement.classList.contains(name) === want,
  arg: [flag, on],
});

function shot(page, name) {
  return page.screenshot({ path: join(SHOTS, `${name}.png`), omitBackground: true });
}

// Every card as drawn: its box, and its name as a viewer sees it. A name is
// whole when nothing of it is clipped; its lines are counted from its height.
async function layout(page) {
  return page.evaluate(() => {
    const cards = Array.from(document.querySelectorAll('#cards .card'), (card) => {
      const box = card.getBoundingClientRect();
      const name = card.querySelector('.name');
      const nameBox = name.getBoundingClientRect();
      const portrait = card.querySelector('.portrait').getBoundingClientRect();
      const meta = card.querySelector('.meta').getBoundingClientRect();
      const role = card.querySelector('.role').getBoundingClientRect();
      const style = getComputedStyle(name);
      const lines = nameBox.height / parseFloat(style.lineHeight);
      // The largest other text of the card, by its drawn size.
      const others = Array.from(card.querySelectorAll('.body *, .portrait *'))
        .filter((node) => !node.closest('.name-box') && node.checkVisibility())
        .filter((node) => Array.from(node.childNodes).some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim()))
        .map((node) => parseFloat(getComputedStyle(node).fontSize));
      return {
        seat: card.dataset.seat,
        left: box.left,
        right: box.right,
        top: box.top,
        bottom: box.bottom,
        name: name.textContent,
        // Beside the picture, above the role, within the card's sides.
        nameInside:
          nameBox.left >= portrait.right - 0.5 &&
          nameBox.right <= box.right + 0.5 &&
          nameBox.top >= box.top - 0.5 &&
          nameBox.bottom <= meta.top + 0.5,
        roleInside:
          role.width === 0 || (role.left >= box.left && role.right <= box.right + 0.5 && role.bottom <= box.bottom),
        whole: name.scrollWidth <= name.clientWidth + 1 && name.scrollHeight <= name.clientHeight + 1,
        lines: Math.round(lines),
        // Whole lines only: no sliver of a further line peeks out.
        wholeLines: Math.abs(lines - Math.round(lines)) < 0.05,
        fontSize: parseFloat(style.fontSize),
        // Broken inside a word, which only a word wider than the card needs.
        brokenInWords: name.classList.contains('tight'),
        largestOther: Math.max(0, ...others),
      };
    });
    return { cards, width: window.innerWidth, height: window.innerHeight };
  });
}

// The rows fit the canvas along its bottom edge, no card overlaps another,
// and no name or role leaves its place in its card; the name is the largest
// text of its card.
function assertRow({ cards, width, height }) {
  for (const [index, box] of cards.entries()) {
    assert.ok(box.left >= 0 && box.right <= width && box.top >= 0 && box.bottom <= height, JSON.stringify(box));
    // Two rows at most: the cards keep to the lower part of the picture.
    assert.ok(box.top > height * 0.7, `card ${index + 1} is too high: ${box.top}`);
    for (const other of cards.slice(0, index)) {
      const apart =
        box.left >= other.right || other.left >= box.right || box.top >= other.bottom || other.top >= box.bottom;
      assert.ok(apart, `card ${box.seat} overlaps card ${other.seat}`);
    }
    assert.ok(box.nameInside, `name ${index + 1} escapes its place: ${JSON.stringify(box)}`);
    assert.ok(box.roleInside, `role ${index + 1} escapes its card`);
    assert.ok(box.lines >= 1 && box.lines <= 2 && box.wholeLines, `name ${index + 1}: ${JSON.stringify(box)}`);
    assert.ok(box.fontSize > box.largestOther, `name ${index + 1} is not the largest text: ${JSON.stringify(box)}`);
  }
  assert.ok(Math.max(...cards.map((c) => c.bottom)) > height - 60, 'the cards sit at the bottom edge');
}

test('cards only: a game from the first state to night, as viewers see it', async () => {
  const { page, problems } = await openPage(browser.context, host.url, { allow: brokenAvatar });

  await host.publish(INITIAL);
  await page.waitForTimeout(600);
  assert.deepEqual(await readCards(page), []);
  const backdrop = await page.evaluate(() => {
    const style = getComputedStyle(document.documentElement);
    return [style.backgroundColor, style.backgroundImage, getComputedStyle(document.body).backgroundColor];
  });
  assert.deepEqual(backdrop, ['rgba(0, 0, 0, 0)', 'none', 'rgba(0, 0, 0, 0)']);
  assert.equal(await page.isVisible('#title-bar'), false);
  await shot(page, 'initial');

  const fresh = freshState();
  await show(page, fresh, seatsShown(['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']));
  // The pictures that load replace the initials; the broken one leaves them.
  await page.waitForFunction(picturesLoaded(4).fn, 4, { timeout: WAIT_MS });
  const cards = await readCards(page);
  assert.deepEqual(
    cards.map((c) => [c.name, c.role]),
    fresh.players.map((p) => [p.displayName, p.role]),
  );
  assert.deepEqual(
    cards.filter((c) => c.speaking).map((c) => c.seat),
    ['4'],
  );
  assert.deepEqual(
    cards.filter((c) => c.out).map((c) => c.seat),
    ['3'],
  );
  assert.deepEqual(
    cards.filter((c) => c.nominatedBy !== null).map((c) => [c.seat, c.nominatedBy]),
    [['7', '2, 5']],
  );
  assert.deepEqual(
    cards.map((c) => c.fouls),
    [0, 0, 1, 0, 3, 1, 0, 0, 1, 3],
  );
  assert.deepEqual(
    cards.map((c) => c.avatar),
    fresh.players.map((p) => (p.avatarUrl && p.avatarUrl.startsWith(AVATAR_HOST) ? p.avatarUrl : null)),
  );
  assert.equal(await page.evaluate(() => document.querySelector('.card[data-seat="9"] .monogram').textContent), 'ЛЧ');
  await page.waitForTimeout(400); // let the speaking card finish rising
  // Usual first names and surnames are shown whole at the normal size.
  const ten = await layout(page);
  assertRow(ten);
  assert.deepEqual(
    ten.cards.map((c) => [c.name, c.whole, c.fontSize]),
    NAMES.slice(0, 10).map((name) => [name, true, ten.cards[0].fontSize]),
  );
  await shot(page, 'ten-fresh-roles');

  await show(page, redacted(fresh), rootHas('stale'));
  const stale = await readCards(page);
  assert.deepEqual(
    stale.map((c) => c.name),
    NAMES.slice(0, 10),
  );
  assert.ok(
    stale.every((c) => c.role === null && !c.speaking && c.nominatedBy === null),
    JSON.stringify(stale),
  );
  assert.deepEqual(
    stale.filter((c) => c.out).map((c) => c.seat),
    ['3'],
  );
  await page.waitForTimeout(400);
  await shot(page, 'ten-stale');

  // Invalidation keeps the nominations the state still carries.
  await show(page, invalidated(fresh), {
    fn: () => document.querySelector('.card[data-seat="7"] .nomination').hidden === false,
  });
  assert.ok((await readCards(page)).every((c) => c.role === null && !c.speaking));

  await show(page, { ...fresh, version: 102, stale: false }, rootHas('stale', false));
  assert.deepEqual(
    (await readCards(page)).map((c) => c.role),
    fresh.players.map((p) => p.role),
  );

  // Re-pairing: the reset form takes every card away; so does the starting
  // record when it is invalidated.
  await show(page, INITIAL, seatsShown([]));
  await show(page, { ...fresh, version: 103 }, seatsShown(['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']));
  await show(page, STARTING_INVALIDATED, seatsShown([]));

  // Twelve usual names still fit whole, at the tighter size of a full table.
  const twelveSeats = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12'];
  await show(page, freshState({ count: 12, version: 199 }), seatsShown(twelveSeats));
  const twelveUsual = await layout(page);
  assertRow(twelveUsual);
  const normalTwelve = twelveUsual.cards[0].fontSize;
  assert.deepEqual(
    twelveUsual.cards.map((c) => [c.name, c.whole, c.fontSize]),
    NAMES.map((name) => [name, true, normalTwelve]),
  );

  const twelve = freshState({ count: 12, names: LONG_NAMES, version: 200 });
  await show(page, twelve, seatsShown(twelveSeats));
  await page.waitForTimeout(400);
  const twelveLayout = await layout(page);
  assert.equal(twelveLayout.cards.length, 12);
  assertRow(twelveLayout);
  // Those longer than the cards show whole are cut after a word, with an
  // ellipsis, and drawn whole as cut.
  for (const [index, box] of twelveLayout.cards.entries()) {
    const long = Array.from(LONG_NAMES[index]).length > 28;
    assert.ok(box.whole && box.name.endsWith('\u2026') === long, JSON.stringify(box));
  }
  assert.deepEqual(
    (await readCards(page)).map((c) => c.name),
    LONG_NAMES.map(shownName),
  );
  await shot(page, 'twelve-long-names');

  const night = freshState({ version: 300, phase: 'NIGHT' });
  night.players = night.players.map((p) => ({ ...p, isSpeaking: false }));
  night.nightMode = 'closed';
  await show(page, night, rootHas('night'));
  assert.deepEqual(
    (await readCards(page)).map((c) => c.name),
    NAMES.slice(0, 10),
  );
  await page.waitForTimeout(500);
  await shot(page, 'night');

  await show(page, { ...night, phase: 'day', version: 301 }, rootHas('night', false));

  assert.deepEqual(referrers, []);
  assert.deepEqual(await problems(), []);
  await page.close();
});

// The longest names shown whole, at 8, 10 and 12 seats: each drawn whole (its
// text unchanged, nothing clipped, two lines at most) at no less than the
// smallest size of its table, and the largest text of its card.
const SMALLEST = { 8: 26, 10: 26, 12: 22 };

test('names of up to 28 characters are whole and large at 8, 10 and 12 seats', async () => {
  const { page, problems } = await openPage(browser.context, host.url, { allow: brokenAvatar });
  for (const [index, count] of [8, 10, 12].entries()) {
    const names = WHOLE_NAMES.slice(0, count);
    await show(page, freshState({ count, names, version: 350 + index }), cardNamed(names[count - 1]));
    await page.waitForTimeout(400);
    const drawn = await layout(page);
    assertRow(drawn);
    assert.deepEqual(
      drawn.cards.map((c) => [c.name, c.whole]),
      names.map((name) => [name, true]),
      `${count} seats`,
    );
    for (const card of drawn.cards) assert.ok(card.fontSize >= SMALLEST[count], `${count} seats: ${JSON.stringify(card)}`);
    // Lines break at a space or a hyphen; only the one word without either
    // is broken inside.
    assert.deepEqual(
      drawn.cards.filter((c) => c.brokenInWords).map((c) => c.name),
      ['Тихомировтихомировтихомиров'],
      `${count} seats`,
    );
    // "Анна" alone keeps one line; the two-word names take two.
    if (count >= 11) assert.equal(drawn.cards[10].lines, 1);
    assert.equal(drawn.cards[0].lines, 2);
  }
  assert.deepEqual(await problems(), []);
  await page.close();
});

test('a name takes the smaller size only while its card is too narrow for it', async () => {
  const { page, problems } = await openPage(browser.context, host.url, { allow: brokenAvatar });
  const name = 'Александра Воронцова-Дашкова';
  // Eight seats leave each card room for it at the normal size; ten and
  // twelve make the cards narrower.
  const steps = [
    [8, 'normal'],
    [10, 'smaller'],
    [8, 'normal'],
    [12, 'smaller'],
    [10, 'smaller'],
    [8, 'normal'],
  ];
  for (const [index, [count, size]] of steps.entries()) {
    const state = freshState({ count, version: 360 + index });
    state.players[1].displayName = name;
    await show(page, state, {
      fn: ([n, want]) =>
        document.querySelectorAll('#cards .card').length === n &&
        document.querySelector('#cards .card:nth-child(2) .name').textContent === want,
      arg: [count, name],
    });
    const drawn = await layout(page);
    assertRow(drawn);
    const [first, second] = drawn.cards;
    assert.equal(second.name, name);
    assert.deepEqual(
      [second.fontSize === first.fontSize ? 'normal' : 'smaller', second.whole, first.whole],
      [size, true, true],
      `${count} cards: ${JSON.stringify(drawn.cards.slice(0, 2))}`,
    );
  }
  assert.deepEqual(await problems(), []);
  await page.close();
});

// Every text of every card with the colours it is drawn in: its own colour
// over the backgrounds beneath it, composited from the page's background up
// through the card. Nothing on the way may fade or filter what is drawn, and
// no background may be an image, or the computed colours would not tell.
async function cardContrasts(page, behind) {
  return page.evaluate((ground) => {
    const parse = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { rgb: [r, g, b], a };
    };
    const over = (top, under) => top.rgb.map((c, i) => c * top.a + under[i] * (1 - top.a));
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    document.documentElement.style.backgroundColor = ground;
    const page = parse(getComputedStyle(document.documentElement).backgroundColor).rgb;
    const found = [];
    for (const card of document.querySelectorAll('#cards .card')) {
      const texts = Array.from(card.querySelectorAll('*')).filter(
        (node) =>
          node.checkVisibility({ visibilityProperty: true }) &&
          Array.from(node.childNodes).some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim()),
      );
      for (const node of texts) {
        const chain = [];
        for (let at = node; at; at = at.parentElement) chain.unshift(at);
        let colour = page;
        const trouble = [];
        for (const at of chain) {
          const style = getComputedStyle(at);
          if (style.opacity !== '1') trouble.push(`opacity ${style.opacity} on ${at.className}`);
          if (style.filter !== 'none') trouble.push(`filter on ${at.className}`);
          if (at !== document.documentElement) {
            if (style.backgroundImage !== 'none') trouble.push(`background image on ${at.className}`);
            colour = over(parse(style.backgroundColor), colour);
          }
        }
        const ink = over(parse(getComputedStyle(node).color), colour);
        found.push({
          seat: card.dataset.seat,
          what: node.className,
          text: node.textContent,
          contrast: contrast(ink, colour),
          trouble,
        });
      }
    }
    document.documentElement.style.backgroundColor = '';
    return found;
  }, behind);
}

// What a camera might show behind the cards, for the pictures.
const CAMERAS = {
  dark: 'radial-gradient(circle at 30% 40%, #3a4250, #07090d 70%)',
  bright: 'linear-gradient(160deg, #ffffff, #e9eef5 60%, #fdf6e3)',
};

test('every text of every card reads over white and over black; pictures over a dark and a bright camera', async (t) => {
  const { page, problems } = await openPage(browser.context, host.url, { allow: brokenAvatar });
  const lowest = {};
  const check = async (label) => {
    for (const behind of ['#ffffff', '#000000']) {
      const found = await cardContrasts(page, behind);
      assert.ok(found.length > 30, `${label}: texts found ${found.length}`);
      for (const text of found) {
        assert.deepEqual(text.trouble, [], `${label} over ${behind}: ${JSON.stringify(text)}`);
        assert.ok(text.contrast >= 4.5, `${label} over ${behind}: ${JSON.stringify(text)}`);
        if (!(lowest[label]?.contrast <= text.contrast)) lowest[label] = text;
      }
      // Every kind of text was among them: eliminated, the flag, the fouls.
      const kinds = new Set(found.map((f) => f.what));
      for (const kind of ['name', 'seat', 'role', 'nominators', 'nomination-label', 'foul-count', 'monogram']) {
        assert.ok(kinds.has(kind), `${label}: no ${kind} among ${[...kinds]}`);
      }
      assert.ok(found.some((f) => f.what === 'name' && f.seat === '3'), 'the eliminated name was checked');
    }
  };
  let version = 800;
  for (const count of [8, 10, 12]) {
    // The longest names: whole ones and ones that are cut.
    const names = WHOLE_NAMES.map((name, index) => (index % 3 === 2 ? LONG_NAMES[index] : name));
    const state = freshState({ count, names, version: (version += 1) });
    state.players[5].fouls = 6;
    await show(page, state, seatsShown(state.players.map((p) => String(p.seatNumber))));
    const pictures = state.players.filter((p) => p.avatarUrl?.startsWith(AVATAR_HOST)).length;
    await page.waitForFunction(picturesLoaded(pictures).fn, pictures, { timeout: WAIT_MS });
    await page.waitForTimeout(400);
    assertRow(await layout(page));
    await check(`${count} seats`);
    for (const [name, camera] of Object.entries(CAMERAS)) {
      await page.evaluate((background) => (document.documentElement.style.background = background), camera);
      await page.screenshot({ path: join(SHOTS, `cards-${count}-${name}.png`), clip: { x: 0, y: 760, width: 1920, height: 320 } });
      await page.evaluate(() => (document.documentElement.style.background = ''));
    }
  }
  // At night, and with design colours that would hide light or dark inks.
  const night = freshState({ version: (version += 1), phase: 'night' });
  night.players[5].fouls = 6;
  await show(page, night, rootHas('night'));
  await check('night');
  for (const design of [
    { cardBackground: '#f2f2f2', accent: '#ffffff' },
    { cardBackground: '#777777', accent: '#777777' },
    { cardBackground: '#101b2b', accent: '#0b1426' },
  ]) {
    const state = { ...freshState({ version: (version += 1) }), design: { ...DESIGN_OF(design) } };
    state.players[5].fouls = 6;
    await show(page, state, {
      fn: (want) => document.documentElement.style.getPropertyValue('--card') === want,
      arg: design.cardBackground,
    });
    await check(JSON.stringify(design));
  }
  for (const [label, text] of Object.entries(lowest)) {
    t.diagnostic(`lowest contrast, ${label}: ${text.contrast.toFixed(2)}:1 (${text.what} "${text.text}")`);
  }
  assert.deepEqual(await problems(), []);
  await page.close();
});

test('the marks, the role and the fouls keep their places whatever else a card shows', async () => {
  const { page, problems } = await openPage(browser.context, host.url, { allow: brokenAvatar });
  const places = () =>
    page.evaluate(() => {
      const card = document.querySelector('.card[data-seat="2"]');
      const box = card.getBoundingClientRect();
      const at = (selector) => {
        const r = card.querySelector(selector).getBoundingClientRect();
        return [r.left - box.left, r.top - box.top, r.width, r.height, box.right - r.right].map(Math.round);
      };
      return {
        seat: at('.seat'),
        name: at('.name-box'),
        role: at('.role'),
        fouls: at('.fouls'),
        bars: at('.speaking-bars'),
        nomination: at('.nomination'),
      };
    });
  const base = freshState({ version: 900 });
  const marks = (extra) => {
    const state = structuredClone(base);
    state.version += 1 + Object.keys(extra).length;
    Object.assign(state.players[1], extra);
    return state;
  };
  await show(page, marks({ fouls: 2, isSpeaking: true, isNominated: true, nominatedBy: ['5', '9'] }), marksBack);
  await page.waitForTimeout(400);
  const all = await places();
  for (const [name, extra] of [
    ['speaking', { fouls: 2, isSpeaking: true }],
    ['nominated', { fouls: 2, isNominated: true, nominatedBy: ['5'] }],
    ['out', { fouls: 2, isAlive: false }],
    ['a long role', { fouls: 2, role: 'Глава теней и хранитель' }],
    ['four fouls', { fouls: 4 }],
  ]) {
    const state = marks(extra);
    state.version = base.version + 10 + name.length;
    await host.publish(state);
    await page.waitForTimeout(700);
    const now = await places();
    for (const key of ['seat', 'name']) assert.deepEqual(now[key], all[key], `${name}: ${key}`);
    if (extra.isSpeaking) assert.deepEqual(now.bars, all.bars, `${name}: bars`);
    // The role keeps its start, the fouls their row, whatever their length.
    assert.deepEqual(now.role.slice(0, 2), all.role.slice(0, 2), `${name}: role`);
    assert.deepEqual(now.fouls.slice(1, 2), all.fouls.slice(1, 2), `${name}: fouls`);
    // The flag hangs from the same place on the card's right edge.
    const edge = ([, top, , height, right]) => [top, height, right];
    if (extra.isNominated) assert.deepEqual(edge(now.nomination), edge(all.nomination), `${name}: flag`);
  }
  assert.deepEqual(await problems(), []);
  await page.close();
});

test('a change touches only the cards it concerns, and never rebuilds the row', async () => {
  const { page, problems } = await openPage(browser.context, host.url, { allow: brokenAvatar });
  const first = freshState({ version: 400 });
  // One name needs the smaller size, so redrawing it is watched too.
  first.players[8].displayName = WHOLE_NAMES[1];
  await show(page, first, cardNamed(NAMES[9]));
  await page.waitForTimeout(300);
  await page.evaluate(() => {
    window.__before = Array.from(document.querySelectorAll('#cards .card'));
    window.__touched = new Set();
    new MutationObserver((records) => {
      for (const record of records) {
        const node = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
        const card = node && node.closest('.card');
        window.__touched.add(card ? card.dataset.seat : `row:${record.type}`);
      }
    }).observe(document.getElementById('cards'), { subtree: true, childList: true, attributes: true, characterData: true });
  });

  // Seat 5 takes the word from seat 4, and seat 8 gets a foul.
  const next = structuredClone(first);
  next.version = 401;
  next.players[3].isSpeaking = false;
  next.players[4].isSpeaking = true;
  next.players[7].fouls = 2;
  await show(page, next, { fn: () => document.querySelector('.card[data-seat="5"]').classList.contains('is-speaking') });
  await page.waitForTimeout(600);
  assert.deepEqual((await page.evaluate(() => Array.from(window.__touched))).sort(), ['4', '5', '8']);
  assert.ok(
    await page.evaluate(() =>
      Array.from(document.querySelectorAll('#cards .card')).every((card, i) => card === window.__before[i]),
    ),
    'every card element survived the update',
  );

  // A new version with nothing visible changed touches nothing at all.
  await page.evaluate(() => window.__touched.clear());
  await host.publish({ ...next, version: 402 });
  await page.waitForTimeout(800);
  assert.deepEqual(await page.evaluate(() => Array.from(window.__touched)), []);

  // A player leaves and the seats close up: only that card goes away.
  await page.evaluate(() => window.__touched.clear());
  const fewer = { ...next, version: 403, players: next.players.filter((p) => p.seatNumber !== 6) };
  await show(page, fewer, seatsShown(['1', '2', '3', '4', '5', '7', '8', '9', '10']));
  assert.deepEqual(await page.evaluate(() => Array.from(window.__touched)), ['row:childList']);
  assert.ok(
    await page.evaluate(() =>
      Array.from(document.querySelectorAll('#cards .card')).every((card) => window.__before.includes(card)),
    ),
  );

  // A name that needs the smaller size touches only its own card, and so does
  // its way back to a short one.
  const sizeOf = (seat) =>
    page.evaluate(
      (s) => parseFloat(getComputedStyle(document.querySelector(`.card[data-seat="${s}"] .name`)).fontSize),
      seat,
    );
  const normalSize = await sizeOf('1');
  for (const [version, name, smaller] of [
    [404, WHOLE_NAMES[0], true],
    [405, NAMES[1], false],
  ]) {
    await page.evaluate(() => window.__touched.clear());
    const renamed = structuredClone(fewer);
    renamed.version = version;
    renamed.players[1].displayName = name;
    await show(page, renamed, cardNamed(name));
    await page.waitForTimeout(400);
    assert.deepEqual(await page.evaluate(() => Array.from(window.__touched)), ['2'], name);
    assert.equal((await sizeOf('2')) < normalSize, smaller, name);
  }

  assert.deepEqual(await problems(), []);
  await page.close();
});

test('hostile texts are drawn as text and run nothing', async () => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  const { page, problems } = await openPage(browser.context, host.fullUrl, { allow: brokenAvatar });
  const state = {
    design: { accent: 'red;background:url(https://x.velgora.test/)', cardBackground: '#101b2b', title: hostile },
    logoUrl: 'javascript:window.pwned=2',
    nightMode: null,
    players: [
      player(1, hostile, { role: '<script>window.pwned=3</script>', avatarUrl: 'javascript:window.pwned=4' }),
      player(2, '"><svg onload="window.pwned=5">', {
        avatarUrl: 'data:image/svg+xml,<svg xmlns="http://www.w3.org/2000/svg" onload="window.pwned=6"/>',
        isNominated: true,
        nominatedBy: ['<b onmouseover="window.pwned=7">1</b>'],
      }),
      player(3, '\u202eкопия', { avatarUrl: 'state' }),
    ],
    rolesVisible: true,
    phase: 'day',
    gameId: 'g-1',
    version: 500,
    stale: false,
  };
  await show(page, state, cardNamed(shownName(hostile)));
  await page.waitForTimeout(500);
  const cards = await readCards(page);
  assert.deepEqual(
    cards.map((c) => [c.name, c.role, c.nominatedBy, c.avatar]),
    [
      [shownName(hostile), '<script>window.pwned=3</script>', null, null],
      [shownName('"><svg onload="window.pwned=5">'), null, '<b onmouseover="window.pwned=7">1</b>', null],
      ['\u202eкопия', null, null, null],
    ],
  );
  const page_ = await page.evaluate(() => ({
    pwned: window.pwned,
    title: document.getElementById('title').textContent,
    // Only the page's own elements: nothing came in through a text.
    elements: Array.from(document.querySelectorAll(
        '#cards script, #cards b, #cards img:not(.avatar), #cards svg, #title *',
      )).length,
    images: Array.from(document.images, (img) => img.getAttribute('src')).filter(Boolean),
    accent: document.documentElement.style.getPropertyValue('--accent'),
  }));
  assert.deepEqual(page_, { pwned: undefined, title: hostile, elements: 0, images: [], accent: '#80edc3' });
  assert.deepEqual(await problems(), []);
  await page.close();
});

// The marks that need fresh data are gone, and the roster is as it was.
const marksGone = {
  fn: () =>
    Array.from(document.querySelectorAll('#cards .card')).every(
      (card) =>
        card.querySelector('.role').hidden &&
        !card.classList.contains('is-speaking') &&
        card.querySelector('.nomination').hidden,
    ),
};
const marksBack = {
  fn: () =>
    document.querySelector('.card[data-seat="4"]')?.classList.contains('is-speaking') === true &&
    document.querySelector('.card[data-seat="7"] .nomination')?.hidden === false &&
    document.querySelector('.card[data-seat="1"] .role')?.hidden === false,
};

function assertRedacted(cards, before) {
  assert.deepEqual(
    cards.map((c) => [c.seat, c.name, c.out, c.fouls, c.avatar]),
    before.map((c) => [c.seat, c.name, c.out, c.fouls, c.avatar]),
  );
  assert.ok(
    cards.every((c) => c.role === null && !c.speaking && c.nominatedBy === null),
    JSON.stringify(cards),
  );
}

test('no good answer for 3 s: the marks go, the roster stays, and a good answer brings them back', async () => {
  const stateErrors = (message) => message.location().url.endsWith('/state') || brokenAvatar(message);
  const { page, problems } = await openPage(browser.context, host.url, { allow: stateErrors });
  const state = freshState({ version: 600 });
  await show(page, state, picturesLoaded(4));
  const before = await readCards(page);
  assert.ok(before.some((c) => c.speaking) && before.some((c) => c.nominatedBy) && before.every((c) => c.role));

  const hung = [];
  const faults = [
    ['server error', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{}' })],
    ['refused', (route) => route.fulfill({ status: 403, contentType: 'application/json', body: '{}' })],
    ['cut JSON', (route) => route.fulfill({ contentType: 'application/json', body: '{"players":[{"seatNumber":1' })],
    ['a list', (route) => route.fulfill({ contentType: 'application/json', body: '[]' })],
    [
      'oversized',
      (route) => route.fulfill({ contentType: 'application/json', body: `{"x":"${'x'.repeat(1 << 20)}"}` }),
    ],
    ['no connection', (route) => route.abort('connectionrefused')],
    ['hung', (route) => hung.push(route)],
  ];
  for (const [name, fault] of faults) {
    let asked = 0;
    const started = Date.now();
    await page.route('**/state', (route) => {
      asked += 1;
      return fault(route);
    });
    // A short fault keeps the picture as it was.
    await page.waitForTimeout(1500);
    assert.deepEqual(await readCards(page), before, `${name}: kept for a moment`);
    await page.waitForFunction(marksGone.fn, null, { timeout: Math.max(1, 3500 - (Date.now() - started)) });
    assertRedacted(await readCards(page), before);
    assert.ok(asked >= (name === 'hung' ? 1 : 4), `${name}: the page kept asking (${asked})`);
    await page.unroute('**/state');
    for (const route of hung.splice(0)) await route.abort('timedout').catch(() => {});
    // The next good answer, the same state as before, is drawn fresh again.
    await page.waitForFunction(marksBack.fn, null, { timeout: WAIT_MS });
    assert.deepEqual(await readCards(page), before, `${name}: fresh again`);
  }

  // A state that is valid JSON but not an object, published for real, is no
  // answer either; the next state is.
  await host.publish('just text');
  await page.waitForTimeout(1500);
  assert.deepEqual(await readCards(page), before);
  await page.waitForFunction(marksGone.fn, null, { timeout: 2500 });
  await show(page, { ...state, version: 601 }, marksBack);

  // Slow answers: never two requests at once, and polling resumes after.
  let inFlight = 0;
  let most = 0;
  let served = 0;
  await page.route('**/state', async (route) => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    await new Promise((done) => setTimeout(done, 600));
    inFlight -= 1;
    served += 1;
    // The handler may outlive its registration; then the page has moved on.
    return route.continue().catch(() => {});
  });
  await page.waitForTimeout(2200);
  await page.unroute('**/state');
  assert.equal(most, 1);
  assert.ok(served >= 2, `served ${served}`);
  assert.ok(await page.evaluate(marksBack.fn), 'slow but good answers keep the picture fresh');

  // At the normal pace the page asks about four times a second.
  let count = 0;
  await page.route('**/state', (route) => {
    count += 1;
    return route.continue();
  });
  await page.waitForTimeout(2000);
  await page.unroute('**/state');
  assert.ok(count >= 4 && count <= 10, `${count} requests in 2 s`);

  await show(page, { ...state, version: 602, players: state.players.slice(0, 2) }, seatsShown(['1', '2']));
  assert.deepEqual(await problems(), []);
  await page.close();
});

test('the program killed: within 3.5 s the page shows no role, speaking mark or nomination; a new program draws fresh', async (t) => {
  const own = await startHost();
  const next = await startHost();
  try {
    const gone = (message) => message.location().url.startsWith(own.base) || brokenAvatar(message);
    const { page, problems } = await openPage(browser.context, own.url, { allow: gone });
    const state = freshState({ version: 650 });
    await own.publish(state);
    await page.waitForFunction(marksBack.fn, null, { timeout: WAIT_MS });
    await page.waitForFunction(picturesLoaded(4).fn, 4, { timeout: WAIT_MS });
    const before = await readCards(page);

    const killed = Date.now();
    await own.kill();
    await page.waitForFunction(marksGone.fn, null, { timeout: 3500 });
    const after = Date.now() - killed;
    assert.ok(after <= 3500, `${after} ms`);
    t.diagnostic(`marks gone ${after} ms after the kill`);
    assertRedacted(await readCards(page), before);

    // After a prepare OBS is given the new program's address.
    await next.publish({ ...state, version: 1 });
    await page.goto(next.url);
    await page.waitForFunction(marksBack.fn, null, { timeout: WAIT_MS });
    assert.deepEqual(
      (await readCards(page)).map((c) => [c.seat, c.name, c.role, c.speaking, c.nominatedBy]),
      before.map((c) => [c.seat, c.name, c.role, c.speaking, c.nominatedBy]),
    );
    assert.deepEqual(await problems(), []);
    await page.close();
  } finally {
    await own.close();
    await next.close();
  }
});

test('the full page shows the title, and the standby picture while there is no roster', async () => {
  const { page, problems } = await openPage(browser.context, host.fullUrl, { allow: brokenAvatar });
  const design = { accent: '#ffb347', cardBackground: '#2a1033', title: 'Клубный вечер · стол 1', standbyImageUrl: COVER_URL };
  await show(page, { ...STARTING_INVALIDATED, design, gameId: 'g-7', stale: false }, {
    fn: () => !document.getElementById('standby').hidden,
  });
  const full = await page.evaluate(() => ({
    title: document.getElementById('title').textContent,
    titleShown: !document.getElementById('title-bar').hidden,
    accent: getComputedStyle(document.querySelector('.title-bar')).borderLeftColor,
    backdrop: getComputedStyle(document.documentElement).backgroundImage !== 'none',
  }));
  assert.deepEqual(full, { title: 'Клубный вечер · стол 1', titleShown: true, accent: 'rgb(255, 179, 71)', backdrop: true });
  await shot(page, 'full-standby');

  const state = { ...freshState({ version: 700 }), design };
  await show(page, state, cardNamed(NAMES[0]));
  assert.equal(await page.isVisible('#standby'), false);
  const seat = await page.evaluate(() => getComputedStyle(document.querySelector('.seat')).backgroundColor);
  assert.equal(seat, 'rgb(255, 179, 71)');
  await page.waitForTimeout(400);
  await shot(page, 'full-cards');

  // A smaller source gets the same picture, scaled down to fit.
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.waitForTimeout(400);
  const box = await page.evaluate(() => {
    const cards = Array.from(document.querySelectorAll('#cards .card'), (c) => c.getBoundingClientRect());
    return { left: cards[0].left, right: cards.at(-1).right, bottom: Math.max(...cards.map((c) => c.bottom)) };
  });
  assert.ok(box.left >= 0 && box.right <= 1280 && box.bottom <= 720 && box.bottom > 660, JSON.stringify(box));

  assert.deepEqual(await problems(), []);
  await page.close();
});
