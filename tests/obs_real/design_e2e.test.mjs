// Signed design releases end to end: the real OBS of the CTest fixture holds
// the cards' Browser Source, design_e2e_host runs the program's design store
// and update checker against the HTTPS design site of the tests, the overlay
// server, OBS adapter and design presentation, and Debian's Chromium loads
// the page from the address OBS holds, as OBS's own browser would.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { freshState } from '../page/fixtures.mjs';
import { DESIGN_DIR, launchBrowser, openPage, readCards } from '../page/harness.mjs';

let host;
let browser;

function startHost() {
  const program = process.env.VELGORA_DESIGN_E2E_HOST;
  const harness = process.env.VELGORA_OBS_HARNESS;
  if (!program || !harness) throw new Error('run through ctest: VELGORA_DESIGN_E2E_HOST and VELGORA_OBS_HARNESS');
  const child = spawn(program, [join(harness, 'obs-locked'), DESIGN_DIR], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(JSON.parse(line));
    else queued.push(JSON.parse(line));
  });
  const exited = new Promise((done) => child.once('exit', done));
  const next = () =>
    new Promise((done, fail) => {
      if (queued.length) return done(queued.shift());
      waiting.push(done);
      exited.then((code) => fail(new Error(`design_e2e_host ended (${code})`)));
    });
  return {
    first: next(),
    async send(line) {
      child.stdin.write(`${line}\n`);
      return next();
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}

// The page at `url` as a viewer sees it: its cards and the mark of the
// style sheet it loaded.
async function look(url) {
  const { page, problems } = await openPage(browser.context, url);
  await page.waitForFunction(() => document.querySelectorAll('#cards .card').length === 10, null, { timeout: 5000 });
  const cards = await readCards(page);
  const mark = await page.evaluate(() =>
    getComputedStyle(document.documentElement).getPropertyValue('--design-mark').trim(),
  );
  const found = await problems();
  await page.close();
  return { names: cards.map((card) => card.name), mark, problems: found };
}

before(async () => {
  host = startHost();
  browser = await launchBrowser();
  // Only loopback exists for this page.
  await browser.context.route(
    (url) => url.protocol !== 'http:' || url.hostname !== '127.0.0.1',
    (route) => route.abort(),
  );
});

after(async () => {
  await browser?.close();
  await host?.close();
});

test('a signed release switches before the page loads, an unsigned one is refused, a signed one is applied on air and rolled back', async () => {
  const start = await host.first;
  assert.equal(start.switched, true, 'the first signed release became the design by itself');
  assert.equal(start.unsignedInstalled, false, 'the unsigned release was not installed');
  assert.equal(start.unsignedArchiveAsked, false, 'nor its archive fetched');
  assert.equal(start.offered, '20261214.5', 'the next signed release is offered, not switched to');
  assert.equal(start.obs, start.server, 'OBS shows the served design before any change');

  const state = freshState();
  for (const player of state.players) delete player.avatarUrl;
  assert.equal((await host.send(`state ${JSON.stringify(state)}`)).ok, true);

  const before = await look(start.obs);
  assert.equal(before.names.length, 10);
  assert.equal(before.mark, '');
  assert.deepEqual(before.problems, []);

  const applied = await host.send('apply');
  assert.equal(applied.ok, true, applied.error);
  assert.equal(applied.text, 'Новое оформление применено');
  assert.notEqual(applied.obs, start.obs, 'OBS holds a new address');
  assert.equal(applied.obs, applied.server, 'OBS and the server agree');
  const after = await look(applied.obs);
  assert.deepEqual(after.names, before.names);
  assert.equal(after.mark, '"prepared"');
  assert.deepEqual(after.problems, []);

  const restored = await host.send('rollback');
  assert.equal(restored.ok, true, restored.error);
  assert.equal(restored.text, 'Предыдущее оформление восстановлено');
  assert.equal(restored.obs, start.obs, 'OBS holds the old address again');
  assert.equal(restored.server, start.server);
  const again = await look(restored.obs);
  assert.deepEqual(again.names, before.names);
  assert.equal(again.mark, '');
});
