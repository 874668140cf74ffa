// Drives the admin console of a running node in headless Chromium.
//
//   node console_test.mjs '<json>'
//
// The JSON names the console's URL, the admin token, where screenshots go,
// and what the node was given before: the clients connected to it, the
// envelopes waiting for an offline user, a second node to add as neighbour,
// a log text to filter for. Prints each step to standard error; exits 0 when
// every check held, 1 otherwise (with a screenshot of the failing page).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, until } from './chromium.mjs';

const cfg = JSON.parse(process.argv[2]);
const TOKEN_KEY = 'relay_admin_token';
const BYTES = String.raw`(?:\d+ B|\d+\.\d (?:KB|MB|GB|TB))`;

const log = (...args) => console.error('[console]', ...args);


const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function main() {
  fs.mkdirSync(cfg.shots, { recursive: true });
  const context = await launch('console', {
    viewport: { width: 1100, height: 900 },
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const page = context.pages()[0] ?? await context.newPage();

  // What must never happen: uncaught script errors, content blocked by the
  // page's security policy, alerts nobody asked for.
  const pageErrors = [];
  const unexpectedDialogs = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation',
      (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const dialogHandlers = [];
  page.on('dialog', async (dialog) => {
    const handle = dialogHandlers.shift();
    if (handle) return handle(dialog);
    unexpectedDialogs.push(`${dialog.type()}: ${dialog.message()}`);
    return dialog.dismiss();
  });
  // Answers the next dialog with `answer(dialog)`; resolves to its type and
  // message once it came.
  const nextDialog = (answer) => new Promise((resolve) => {
    dialogHandlers.push(async (dialog) => {
      const seen = { type: dialog.type(), message: dialog.message() };
      await answer(dialog);
      resolve(seen);
    });
  });

  const apiRequests = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/')) apiRequests.push(url.pathname);
  });

  const shot = (name) => page.screenshot({ path: path.join(cfg.shots, `${name}.png`), fullPage: true });
  const card = (title) => page.locator('section.card')
    .filter({ has: page.locator('h2', { hasText: new RegExp(`^${escapeRe(title)}`) }) });
  const text = async (locator) => ((await locator.count()) ? (await locator.first().textContent()).trim() : null);
  const tab = (name) => page.locator('nav.tabs').getByRole('button', { name, exact: true });
  const storedToken = () => page.evaluate((k) => localStorage.getItem(k), TOKEN_KEY);
  const signInShown = () => page.getByPlaceholder('Admin token').isVisible();

  const steps = [];
  const step = (name, fn) => steps.push([name, fn]);

  step('sign-in screen', async () => {
    const response = await page.goto(cfg.url);
    assert.ok(response.ok(), `GET / answered ${response.status()}`);
    assert.match(response.headers()['content-security-policy'] ?? '', /script-src 'self'/);
    assert.equal(await page.title(), 'Relay Admin');
    await page.getByPlaceholder('Admin token').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), 'Admin token');
    assert.equal(await page.locator('input[placeholder="Admin token"]').getAttribute('type'), 'password');
  });

  step('a wrong token is refused', async () => {
    await page.getByPlaceholder('Admin token').fill(`${cfg.token}-wrong`);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('Invalid token', { exact: true }).waitFor();
    assert.equal(await page.locator('nav.tabs').count(), 0);
    await shot('signin');
  });

  step('the right token signs in', async () => {
    await page.getByPlaceholder('Admin token').fill(cfg.token);
    await page.getByPlaceholder('Admin token').press('Enter');
    await page.locator('nav.tabs').waitFor();
    assert.equal(await storedToken(), cfg.token);
    assert.deepEqual(await page.locator('nav.tabs button').allTextContents(),
      ['Overview', 'Moderation', 'Logs', 'Neighbors']);
    assert.match(await tab('Overview').getAttribute('class'), /\bactive\b/);
  });

  step('overview shows the statistics', async () => {
    await card('Process').waitFor();
    assert.match(await text(card('Process').locator('.muted')),
      new RegExp(`^vdev · up \\d+s · \\d+ tasks · alloc ${BYTES} / sys ${BYTES}$`));
    assert.equal(await text(card('DHT').locator('.mono')), cfg.nodeId);
    assert.match(await text(card('DHT').locator('div:not(.mono)')), /^\d+ peers · (bootstrapped|isolated)$/);
    assert.match(await text(card('Media').locator('div')),
      new RegExp(`^${escapeRe(cfg.mediaUsed)} used( / ${BYTES} limit)?$`));

    const storage = await card('Storage').locator('tbody tr').evaluateAll(
      (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    const byName = Object.fromEntries(storage.map(([name, records, size]) => [name, { records, size }]));
    for (const name of ['users', 'channels', 'media', 'groups', 'push', 'bans', 'neighbors']) {
      assert.ok(byName[name], `storage row ${name} in ${JSON.stringify(storage)}`);
      assert.match(byName[name].size, new RegExp(`^${BYTES}$`));
    }
    assert.equal(byName.users.records, String(cfg.userCount));
    assert.equal(byName.groups.records, '0');

    const { count } = cfg.queued;
    const messages = await card('Messages').locator('div').allTextContents();
    assert.match(messages[0], new RegExp(`^delivered \\d+ · queued offline ${count} · waiting now ${count}$`));
    assert.match(messages[1], /^since start · uptime \d+s$/);
    const queue = await card('Waiting queue').locator('tbody tr').evaluateAll(
      (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    assert.deepEqual(queue, [[cfg.queued.username, String(count)]]);
  });

  const clientRow = (client) => card('Online clients').locator('.row').filter({
    hasText: client.username ?? `${client.key.slice(0, 20)}…`,
  });

  step('overview lists the online clients', async () => {
    const online = card('Online clients');
    await until('three online clients', async () => (await text(online.locator('h2'))) === 'Online clients (3)');
    for (const client of [cfg.kick, cfg.banCancelled, cfg.banWithReason]) {
      const row = clientRow(client);
      assert.equal(await row.count(), 1, `one row for ${client.username ?? client.key}`);
      if (client.username) assert.equal(await text(row.locator('b')), client.username);
      else assert.equal(await text(row.locator('.mono')), `${client.key.slice(0, 20)}…`);
      assert.match(await text(row.locator('.muted')), /^127\.0\.0\.1:\d+$/);
      assert.equal(await row.getByRole('button').count(), 2);
    }
    await shot('overview');
  });

  step('Kick ends a session', async () => {
    await clientRow(cfg.kick).getByRole('button', { name: 'Kick' }).click();
    await until('the kicked client gone', async () => (await clientRow(cfg.kick).count()) === 0);
    await until('two online clients', async () => (await text(card('Online clients').locator('h2'))) ===
      'Online clients (2)');
  });

  step('Ban with the prompt cancelled still bans', async () => {
    const key = cfg.banCancelled.key;
    const dialog = nextDialog((d) => d.dismiss());
    await clientRow(cfg.banCancelled).getByRole('button', { name: 'Ban' }).click();
    assert.deepEqual(await dialog, { type: 'prompt', message: `Ban reason for ${key.slice(0, 12)}…` });
    await until('the banned client gone', async () => (await clientRow(cfg.banCancelled).count()) === 0);
  });

  step('Ban with a reason', async () => {
    const dialog = nextDialog((d) => d.accept(cfg.banWithReason.reason));
    await clientRow(cfg.banWithReason).getByRole('button', { name: 'Ban' }).click();
    assert.equal((await dialog).type, 'prompt');
    await until('no online clients', async () => (await text(card('Online clients').locator('h2'))) ===
      'Online clients (0)');
    assert.equal(await text(card('Online clients').locator('.muted')), 'none');
  });

  const banRow = (key) => card('Banned pubkeys').locator('.row').filter({ hasText: `${key.slice(0, 20)}…` });
  const userRow = (username) => card('Registered users').locator('.row')
    .filter({ has: page.locator('b', { hasText: new RegExp(`^${escapeRe(username)}$`) }) });

  step('moderation lists bans and users', async () => {
    await tab('Moderation').click();
    await until('two bans', async () => (await text(card('Banned pubkeys').locator('h2'))) === 'Banned pubkeys (2)');
    const cancelled = banRow(cfg.banCancelled.key);
    assert.equal(await text(cancelled.locator('b')), cfg.banCancelled.username);
    assert.equal(await text(cancelled.locator('.muted')), '');
    const reasoned = banRow(cfg.banWithReason.key);
    assert.equal(await text(reasoned.locator('.muted')), cfg.banWithReason.reason);

    assert.equal(await text(card('Registered users').locator('h2')), `Registered users (${cfg.userCount})`);
    for (const username of cfg.users) {
      const row = userRow(username);
      assert.equal(await row.count(), 1, `user row ${username}`);
      // Everyone was kicked, banned or never connected.
      assert.equal(await text(row.locator('.presence')), '○');
    }
    await shot('moderation');
  });

  step('texts from the API stay text', async () => {
    const hostile = page.getByText(cfg.hostile, { exact: true });
    // The banned user's name (bans and users) and the ban reason.
    assert.equal(await hostile.count(), 3);
    assert.ok(await hostile.first().isVisible());
    assert.equal(await page.evaluate(() => document.querySelector('img')), null);
    assert.equal(await page.evaluate(() => typeof window.__pwned), 'undefined');
  });

  step('Delete on a user row frees the name', async () => {
    const name = cfg.banCancelled.username;
    const dialog = nextDialog((d) => d.accept());
    await userRow(name).getByRole('button', { name: 'Delete' }).click();
    assert.deepEqual(await dialog, { type: 'confirm', message: `Delete username "${name}"?` });
    await until('the user row gone', async () => (await userRow(name).count()) === 0);
  });

  step('Delete username by hand', async () => {
    const field = page.getByPlaceholder('username', { exact: true });
    await field.fill(cfg.queued.username);
    const dialog = nextDialog((d) => d.accept());
    await card('Delete username').getByRole('button', { name: 'Delete' }).click();
    assert.equal((await dialog).message, `Delete username "${cfg.queued.username}"?`);
    await until('the field cleared', async () => (await field.inputValue()) === '');
  });

  step('Unban', async () => {
    await banRow(cfg.banWithReason.key).getByRole('button', { name: 'Unban' }).click();
    await until('one ban left', async () => (await text(card('Banned pubkeys').locator('h2'))) ===
      'Banned pubkeys (1)');
    assert.equal(await banRow(cfg.banWithReason.key).count(), 0);
  });

  step('logs show the node log and poll alone', async () => {
    await tab('Logs').click();
    const heading = card('Logs').locator('h2');
    const total = await until('log lines', async () => {
      const m = /^Logs \((\d+)\)$/.exec(await text(heading));
      return m && Number(m[1]) > 0 && Number(m[1]);
    });
    const block = await page.locator('pre.logs').textContent();
    assert.equal(block.split('\n').length, total);
    await shot('logs');

    // Only the shown tab asks the API: the Logs tab every 2 seconds.
    apiRequests.length = 0;
    await page.waitForTimeout(4500);
    const asked = new Set(apiRequests);
    assert.deepEqual([...asked], ['/api/logs'], `requests while on Logs: ${apiRequests.join(' ')}`);
    assert.ok(apiRequests.length >= 2, `${apiRequests.length} log polls in 4.5 s`);

    // The filter ignores letter case.
    const needle = cfg.logNeedle;
    assert.notEqual(needle.toLowerCase(), needle);
    await page.getByPlaceholder('filter (e.g. push)').fill(needle);
    const shown = await until('filtered lines', async () => {
      const m = /^Logs \((\d+)\)$/.exec(await text(heading));
      return m && Number(m[1]) < total && Number(m[1]);
    });
    assert.ok(shown >= 1, 'the filter matches a line');
    const lines = (await page.locator('pre.logs').textContent()).split('\n');
    assert.equal(lines.length, shown);
    for (const line of lines) assert.ok(line.toLowerCase().includes(needle.toLowerCase()), line);
    assert.ok(lines.every((l) => !l.includes(needle)), 'the matches are in another case');
  });

  const neighborRow = (label) => card('Neighbors').locator('tbody tr')
    .filter({ has: page.locator('td:first-child', { hasText: new RegExp(`^${escapeRe(label)}$`) }) });
  const suggestionRow = () => card('Suggestions').locator('.row')
    .filter({ has: page.locator(`[title="${cfg.neighbor.addr}"]`) });

  step('neighbors: own address and Copy', async () => {
    await tab('Neighbors').click();
    const address = card('Your relay address').locator('.mono');
    const shown = await until('the own address', async () => {
      const t = await text(address);
      return t && t.startsWith('/') && t;
    });
    assert.ok(shown.endsWith(`/p2p/${cfg.nodeId}`), shown);
    await card('Your relay address').getByRole('button', { name: 'Copy' }).click();
    await until('the address on the clipboard',
      async () => (await page.evaluate(() => navigator.clipboard.readText())) === shown);
  });

  step('adding a bad address shows the error', async () => {
    const addr = page.getByPlaceholder('/ip4/<ip>/tcp/8766/p2p/<peerID>');
    const add = card('Add a neighbor').getByRole('button', { name: 'Add' });
    assert.ok(await add.isDisabled(), 'Add is disabled while the address is empty');
    await addr.fill('not-an-address');
    const dialog = nextDialog((d) => d.accept());
    await add.click();
    const seen = await dialog;
    assert.equal(seen.type, 'alert');
    assert.match(seen.message, /multiaddr/);
    await addr.fill('');
  });

  step('add a neighbour with a label, then remove it', async () => {
    await until('the second node suggested', async () => (await suggestionRow().count()) === 1);
    await page.getByPlaceholder('/ip4/<ip>/tcp/8766/p2p/<peerID>').fill(cfg.neighbor.addr);
    await page.getByPlaceholder('label', { exact: true }).fill(cfg.neighbor.label);
    await card('Add a neighbor').getByRole('button', { name: 'Add' }).click();
    const row = neighborRow(cfg.neighbor.label);
    await row.waitFor();
    assert.equal(await page.getByPlaceholder('label', { exact: true }).inputValue(), '');
    const peer = row.locator('td').nth(1).locator('.mono');
    assert.equal(await text(peer), `${cfg.neighbor.peerId.slice(0, 12)}…`);
    assert.equal(await peer.getAttribute('title'), cfg.neighbor.peerId);
    assert.match(await text(row.locator('td').nth(2)), /^(pending|incoming|active|error)( ⚠)?$/);
    await until('the neighbour connected', async () => (await text(row.locator('td').nth(3))) === '●');
    assert.match(await text(row.locator('td').nth(4)), /^\d+$/);
    await until('the suggestion gone', async () => (await suggestionRow().count()) === 0);
    await shot('neighbors');

    await row.getByRole('button', { name: 'Remove' }).click();
    await until('the row gone', async () => (await neighborRow(cfg.neighbor.label).count()) === 0);
    assert.equal(await text(card('Neighbors').locator('h2')), 'Neighbors (0)');
  });

  step('add a suggested neighbour', async () => {
    const suggestion = suggestionRow();
    await until('the suggestion back', async () => (await suggestion.count()) === 1);
    assert.equal(await text(suggestion.locator('.mono')), `${cfg.neighbor.addr.slice(0, 48)}…`);
    await suggestion.getByRole('button', { name: 'Add' }).click();
    await neighborRow('—').waitFor();
  });

  step('byte formatting', async () => {
    const cases = [
      [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
      [1048576, '1.0 MB'], [1073741824, '1.0 GB'], [1099511627776, '1.0 TB'], [1125899906842624, '1024.0 TB'],
    ];
    const got = await page.evaluate(async (values) => {
      const { formatBytes } = await import('/assets/format.js');
      return values.map((v) => formatBytes(v));
    }, cases.map(([n]) => n));
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  step('Logout forgets the token', async () => {
    await page.locator('header').getByRole('button', { name: 'Logout' }).click();
    await page.getByPlaceholder('Admin token').waitFor();
    assert.equal(await storedToken(), null);
  });

  step('a stored token the node refuses leads back to sign-in', async () => {
    await page.evaluate((k) => localStorage.setItem(k, 'no-longer-valid'), TOKEN_KEY);
    apiRequests.length = 0;
    await page.reload();
    await until('the sign-in screen', signInShown);
    assert.ok(apiRequests.includes('/api/stats'), 'the main screen polled first');
    assert.equal(await storedToken(), null);
    assert.equal(await page.locator('nav.tabs').count(), 0);
  });

  step('nothing went wrong on the way', async () => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(unexpectedDialogs, []);
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
  });

  let failed = false;
  for (const [name, fn] of steps) {
    const started = Date.now();
    try {
      await fn();
      log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (err) {
      failed = true;
      log(`FAIL ${name}: ${err.stack || err}`);
      await shot('failure').catch(() => {});
      break;
    }
  }
  await context.close();
  return failed ? 1 : 0;
}

main().then((code) => process.exit(code), (err) => {
  log(`FAIL ${err.stack || err}`);
  process.exit(1);
});
