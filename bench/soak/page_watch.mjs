// The overlay page kept open in Chromium for a whole soak, as OBS's browser
// keeps it: every two seconds one JSON line with the page's JS heap and DOM
// node count (Chromium's own counters), the cards drawn and the players in
// the state the page reads; every 30 s also the heap that a full garbage
// collection leaves (`heap_gc`), which alone tells retained memory from
// garbage not yet collected. A line "open URL" on standard input moves the
// page to another address (a new design, or the program's new server).
//   node page_watch.mjs URL
import { createInterface } from 'node:readline';

import { launchBrowser } from '../../tests/page/harness.mjs';

const browser = await launchBrowser();
const page = await browser.context.newPage();
const cdp = await browser.context.newCDPSession(page);
await cdp.send('Performance.enable');
let url = process.argv[2];
let errors = 0;
page.on('pageerror', () => (errors += 1));
await page.goto(url).catch(() => {});

let closing = false;
let sampled = 0;
createInterface({ input: process.stdin }).on('line', async (line) => {
  if (line.startsWith('open ')) {
    url = line.slice(5).trim();
    await page.goto(url).catch(() => {});
  }
});
process.stdin.on('end', () => (closing = true));

while (!closing) {
  const sample = { t: Date.now(), url };
  try {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name) => metrics.find((m) => m.name === name)?.value ?? null;
    sample.heap = value('JSHeapUsedSize');
    sample.nodes = value('Nodes');
    sample.listeners = value('JSEventListeners');
    if (sampled++ % 15 === 0) {
      await cdp.send('HeapProfiler.collectGarbage');
      const after = await cdp.send('Performance.getMetrics');
      sample.heap_gc = after.metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? null;
    }
    Object.assign(
      sample,
      await page.evaluate(async () => {
        const cards = document.querySelectorAll('#cards .card').length;
        let players = null;
        try {
          const reply = await fetch('state', { cache: 'no-store' });
          players = (await reply.json()).players?.length ?? null;
        } catch {
          players = null;
        }
        return { cards, players };
      }),
    );
  } catch (error) {
    sample.error = String(error.message || error);
  }
  sample.errors = errors;
  console.log(JSON.stringify(sample));
  await new Promise((resolve) => setTimeout(resolve, 2000));
}
await browser.close();
