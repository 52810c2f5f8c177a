// How long a change takes to reach the cards in Debian's Chromium, over 200
// changes made at random moments of the page's polling cycle. Two starting
// points:
//   - PublicServer.publish (tests/page/page_host):
//       VELGORA_PAGE_HOST=build/default/tests/page/page_host node bench/page/page_latency.mjs [changes]
//   - the game service (bench/page/service_page_host: the fake service, the
//     real game session polling it, the real overlay server):
//       VELGORA_SERVICE_PAGE_HOST=build/default/bench/page/bench_service_page_host \
//         node bench/page/page_latency.mjs [changes] --from-service
//
// A figure to read, not a test: it prints median and p95 with the page's
// polling interval, which with the session's poll bounds the expected delay.
import { performance } from 'node:perf_hooks';

import { freshState } from '../../tests/page/fixtures.mjs';
import { launchBrowser, openPage, startHost } from '../../tests/page/harness.mjs';

const CHANGES = Number(process.argv[2]) || 200;
const FROM_SERVICE = process.argv.includes('--from-service');
// The game session's wait between two polls of the service.
const SESSION_POLL = 500;

const now = () => performance.timeOrigin + performance.now();

function quantile(sorted, q) {
  const at = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[at];
}

// The page's clock against ours, from the round trip with the least delay.
async function clockOffset(page) {
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < 30; i += 1) {
    const sent = now();
    const there = await page.evaluate(() => performance.timeOrigin + performance.now());
    const back = now();
    if (back - sent < best.rtt) best = { rtt: back - sent, offset: there - (sent + back) / 2 };
  }
  return best;
}

// The game service's document of ten players in a day, without pictures.
function serviceDocument() {
  const players = [];
  for (let seat = 1; seat <= 10; seat += 1) {
    players.push({
      seatNumber: seat,
      snapshotPlayerId: `p${seat}`,
      displayName: `Игрок ${seat}`,
      isAlive: true,
      fouls: 0,
      isSpeaking: false,
      isNominated: false,
      nominatedBy: [],
      role: 'citizen',
    });
  }
  return {
    gameId: 'bench-game',
    broadcastVersion: 1,
    presentationRevision: 0,
    phase: 'day',
    rolesVisible: false,
    design: {},
    players,
  };
}

// What is changed, and how: a published state, or a document at the service
// (whose host says when the service began to hold it).
const source = FROM_SERVICE
  ? {
      host: await startHost(undefined, process.env.VELGORA_SERVICE_PAGE_HOST),
      state: serviceDocument(),
      rename(seat, name) {
        this.state.broadcastVersion += 1;
        this.state.players[seat - 1].displayName = name;
      },
      async send() {
        // The host's wall clock, taken into this script's clock.
        const at = Number(await this.host.publish(this.state));
        return at + (now() - Date.now());
      },
    }
  : {
      host: await startHost(),
      state: freshState({ version: 1 }),
      rename(seat, name) {
        this.state.version += 1;
        this.state.players[seat - 1].displayName = name;
      },
      async send() {
        const published = now();
        await this.host.publish(this.state);
        return published;
      },
    };
const host = source.host;
const browser = await launchBrowser();
try {
  // Pictures are not part of this measurement.
  if (!FROM_SERVICE) for (const p of source.state.players) p.avatarUrl = null;
  await source.send();
  const { page, problems } = await openPage(browser.context, host.url);
  await page.waitForFunction(() => document.querySelectorAll('#cards .card').length === 10);
  const interval = Number(await page.evaluate(() => document.documentElement.dataset.pollInterval));
  const clock = await clockOffset(page);

  const delays = [];
  for (let i = 0; i < CHANGES; i += 1) {
    const seat = (i % 10) + 1;
    const marker = `Игрок ${i}`;
    await page.evaluate(
      ([seatText, want]) => {
        const name = document.querySelector(`#cards .card[data-seat="${seatText}"] .name`);
        window.__seen = new Promise((done) => {
          const observer = new MutationObserver(() => {
            if (name.textContent !== want) return;
            observer.disconnect();
            done(performance.timeOrigin + performance.now());
          });
          observer.observe(name, { childList: true, characterData: true, subtree: true });
        });
      },
      [String(seat), marker],
    );
    // Change at a random moment of the polling cycle: from the service, of
    // both cycles (the game session polls every 500 ms), since the previous
    // change was seen just after one of the session's polls.
    const cycle = FROM_SERVICE ? SESSION_POLL + interval : interval;
    await new Promise((done) => setTimeout(done, Math.random() * cycle));
    source.rename(seat, marker);
    const published = await source.send();
    const seen = await page.evaluate(() => window.__seen);
    delays.push(seen - clock.offset - published);
  }

  const sorted = [...delays].sort((a, b) => a - b);
  const mean = delays.reduce((sum, d) => sum + d, 0) / delays.length;
  const fixed = (value) => value.toFixed(1);
  console.log(`page polling interval: ${interval} ms`);
  console.log(`measured from: ${FROM_SERVICE ? 'the game service' : 'publish'}`);
  console.log(`changes: ${delays.length} (clock round trip ${fixed(clock.rtt)} ms)`);
  console.log(
    `${FROM_SERVICE ? 'service' : 'publish'} -> DOM: median ${fixed(quantile(sorted, 0.5))} ms, p95 ${fixed(quantile(sorted, 0.95))} ms, ` +
      `min ${fixed(sorted[0])} ms, max ${fixed(sorted.at(-1))} ms, mean ${fixed(mean)} ms`,
  );
  const trouble = await problems();
  if (trouble.length) console.log(`page problems: ${trouble.join('; ')}`);
} finally {
  await browser.close();
  await host.close();
}
