// How long a published state takes to reach the cards: the time from
// PublicServer.publish (through tests/page/page_host) to the DOM of the
// built-in page in Debian's Chromium showing the change, over 200 changes
// published at random moments of the page's polling cycle.
//
//   VELGORA_PAGE_HOST=build/default/tests/page/page_host node bench/page/page_latency.mjs [changes]
//
// A figure to read, not a test: it prints median and p95 with the page's
// polling interval, which bounds the expected delay.
import { performance } from 'node:perf_hooks';

import { freshState } from '../../tests/page/fixtures.mjs';
import { launchBrowser, openPage, startHost } from '../../tests/page/harness.mjs';

const CHANGES = Number(process.argv[2]) || 200;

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

const host = await startHost();
const browser = await launchBrowser();
try {
  // Pictures are not part of this measurement.
  const state = freshState({ version: 1 });
  for (const p of state.players) p.avatarUrl = null;
  await host.publish(state);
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
    // Publish at a random moment of the polling cycle.
    await new Promise((done) => setTimeout(done, Math.random() * interval));
    state.version += 1;
    state.players[seat - 1].displayName = marker;
    const published = now();
    await host.publish(state);
    const seen = await page.evaluate(() => window.__seen);
    delays.push(seen - clock.offset - published);
  }

  const sorted = [...delays].sort((a, b) => a - b);
  const mean = delays.reduce((sum, d) => sum + d, 0) / delays.length;
  const fixed = (value) => value.toFixed(1);
  console.log(`page polling interval: ${interval} ms`);
  console.log(`changes: ${delays.length} (clock round trip ${fixed(clock.rtt)} ms)`);
  console.log(
    `publish -> DOM: median ${fixed(quantile(sorted, 0.5))} ms, p95 ${fixed(quantile(sorted, 0.95))} ms, ` +
      `min ${fixed(sorted[0])} ms, max ${fixed(sorted.at(-1))} ms, mean ${fixed(mean)} ms`,
  );
  const trouble = await problems();
  if (trouble.length) console.log(`page problems: ${trouble.join('; ')}`);
} finally {
  await browser.close();
  await host.close();
}
