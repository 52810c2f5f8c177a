// The page an OBS Browser Source holds, loaded in Chromium as OBS's browser
// would: waits up to 20 s for its cards and prints how many it draws, with
// their seats. Fails on a console error, an exception or a policy violation.
//   node page_cards.mjs URL
import { launchBrowser, openPage, readCards } from '../page/harness.mjs';

const url = process.argv[2];
const browser = await launchBrowser();
let status = 1;
try {
  const { page, problems } = await openPage(browser.context, url);
  await page
    .waitForFunction(() => document.querySelectorAll('#cards .card').length >= 10, null, { timeout: 20000 })
    .catch(() => {});
  const cards = await readCards(page);
  const found = await problems();
  console.log(`${cards.length} cards: ${cards.map((card) => card.seat).join(' ')}`);
  if (found.length) console.log(`problems: ${found.join('; ')}`);
  status = found.length ? 1 : 0;
} finally {
  await browser.close();
}
process.exit(status);
