// What the built-in page costs the browser, from Chromium's own counters
// (layouts and style recalculations): while nothing changes (the page keeps
// polling the same state), while new versions arrive with nothing visible
// changed, and per change of the speaking mark between two seats, at 10 and
// 12 players with the longest names of the page tests.
//   VELGORA_PAGE_HOST=build/default/tests/page/page_host node bench/page/page_cost.mjs [seconds]
// VELGORA_PAGE_DIR names another design folder (for the same figures on an
// older page). A figure to read, not a test.
import { freshState, LONG_NAMES } from '../../tests/page/fixtures.mjs';
import { launchBrowser, openPage, startHost } from '../../tests/page/harness.mjs';

const SECONDS = Number(process.argv[2]) || 5;
const CHANGES = 20;

const host = await startHost();
const browser = await launchBrowser();
try {
  const { page, problems } = await openPage(browser.context, host.url);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const counters = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { layouts: value('LayoutCount'), recalcs: value('RecalcStyleCount') };
  };
  const over = async (work) => {
    const before = await counters();
    await work();
    const after = await counters();
    return { layouts: after.layouts - before.layouts, recalcs: after.recalcs - before.recalcs };
  };
  const fixed = (value) => (Number.isInteger(value) ? String(value) : value.toFixed(1));

  for (const count of [10, 12]) {
    const state = freshState({ count, names: LONG_NAMES, version: count * 1000 });
    for (const p of state.players) p.avatarUrl = null;
    await host.publish(state);
    await page.waitForFunction((n) => document.querySelectorAll('#cards .card').length === n, count);
    // Let transitions end and late work settle.
    await page.waitForTimeout(1500);

    const idle = await over(() => page.waitForTimeout(SECONDS * 1000));
    const versions = await over(async () => {
      for (let i = 1; i <= SECONDS * 4; i += 1) {
        await host.publish({ ...state, version: state.version + i });
        await page.waitForTimeout(250);
      }
    });
    let version = state.version + SECONDS * 4 + 1;
    const changes = await over(async () => {
      for (let i = 0; i < CHANGES; i += 1) {
        const next = structuredClone(state);
        next.version = version++;
        for (const p of next.players) p.isSpeaking = p.seatNumber === (i % 2 === 0 ? 5 : 4);
        await host.publish(next);
        await page.waitForFunction(
          (seat) => document.querySelector(`.card[data-seat="${seat}"]`).classList.contains('is-speaking'),
          i % 2 === 0 ? '5' : '4',
        );
        await page.waitForTimeout(400);
      }
    });
    console.log(
      `${count} players: idle ${SECONDS} s: ${idle.layouts} layouts, ${idle.recalcs} style recalcs; ` +
        `${SECONDS * 4} new versions, nothing visible changed: ${versions.layouts} layouts, ${versions.recalcs} style recalcs; ` +
        `per speaking change: ${fixed(changes.layouts / CHANGES)} layouts, ${fixed(changes.recalcs / CHANGES)} style recalcs`,
    );
  }
  const trouble = await problems();
  if (trouble.length) console.log(`page problems: ${trouble.join('; ')}`);
} finally {
  await browser.close();
  await host.close();
}
