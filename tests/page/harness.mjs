// Shared by the browser tests and the page benchmark: the host program that
// serves the design through the real PublicServer, and Debian's Chromium
// driven through playwright-core with a fresh profile.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
export const DESIGN_DIR = process.env.VELGORA_PAGE_DIR || resolve(HERE, '../../server/public/club/broadcast-renderer');
export const CHROMIUM = process.env.VELGORA_CHROMIUM || '/usr/bin/chromium';

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
];

function hostPath() {
  const path = process.env.VELGORA_PAGE_HOST;
  if (!path) throw new Error('VELGORA_PAGE_HOST must name the page_host program');
  return path;
}

// Starts the host on the design folder; `publish` resolves once the host
// holds the new document, with what the host said after "ok" (the page
// benchmark's service host says when).
export async function startHost(design = DESIGN_DIR, program = hostPath()) {
  const child = spawn(program, [design], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
    else queued.push(line);
  });
  const exited = new Promise((done) => child.once('exit', done));
  const nextLine = () =>
    new Promise((done, fail) => {
      if (queued.length) return done(queued.shift());
      waiting.push(done);
      exited.then((code) => fail(new Error(`${program} ended (${code})`)));
    });

  const url = await nextLine();
  if (!url.startsWith('http://127.0.0.1:')) throw new Error(`page_host said: ${url}`);
  const base = url.slice(0, url.indexOf('index.html'));
  return {
    url,
    base,
    fullUrl: `${base}index.html`,
    stateUrl: `${base}state`,
    async publish(state) {
      child.stdin.write(`${JSON.stringify(state)}\n`);
      const answer = await nextLine();
      if (answer !== 'ok' && !answer.startsWith('ok ')) throw new Error(`publish failed: ${answer}`);
      return answer.slice(3);
    },
    // The program gone at once, as by kill -9.
    async kill() {
      child.kill('SIGKILL');
      await exited;
    },
    async close() {
      if (child.exitCode === null && child.signalCode === null) child.stdin.end();
      await exited;
    },
  };
}

export async function launchBrowser({ width = 1920, height = 1080 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'velgora-page-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width, height },
    deviceScaleFactor: 1,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens a page and records what must never happen on stream: console errors,
// uncaught exceptions and content security policy violations. `allow` tells
// which console errors a test provokes on purpose.
export async function openPage(context, url, { allow = () => false } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    // The browser's own favicon request lands outside the secret path (403);
    // the page has no icon, since its policy admits no inline image.
    if (message.location().url.endsWith('/favicon.ico')) return;
    if (message.type() === 'error' && !allow(message)) {
      problems.push(`console: ${message.text()} (${message.location().url})`);
    }
  });
  page.on('pageerror', (error) => problems.push(`exception: ${error.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) =>
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.pollInterval !== undefined);
  return {
    page,
    async problems() {
      const violations = await page.evaluate(() => window.__violations);
      return [...problems, ...violations.map((v) => `csp: ${v}`)];
    },
  };
}

// What the cards show, read from the DOM as a viewer would see it.
export function readCards(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('#cards .card'), (card) => {
      const role = card.querySelector('.role');
      const nomination = card.querySelector('.nomination');
      const avatar = card.querySelector('.avatar');
      return {
        seat: card.querySelector('.seat').textContent,
        name: card.querySelector('.name').textContent,
        initials: card.querySelector('.monogram').textContent,
        role: role.hidden ? null : role.textContent,
        speaking: card.classList.contains('is-speaking'),
        out: card.classList.contains('is-out'),
        nominatedBy: nomination.hidden ? null : card.querySelector('.nominators').textContent,
        fouls: card.querySelectorAll('.pip.on').length,
        avatar: avatar.hidden ? null : avatar.getAttribute('src'),
      };
    }),
  );
}
