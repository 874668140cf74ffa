// Overview: process, DHT, media, storage and message statistics, the
// waiting queue and the online clients with Kick and Ban.
import { api } from './api.js';
import { button, card, fill, h, loads, mono, none, poll } from './dom.js';
import { formatBytes } from './format.js';

const POLL_MS = 5000;

function table(headers, rows) {
  return h('table', null,
    h('thead', null, h('tr', null, headers.map((t) => h('th', null, t)))),
    h('tbody', null, rows.map((cells) => h('tr', null, cells.map((c) => h('td', null, c))))));
}

// A user as the lists show one: the username when known, else the start of
// the key.
function who(entry, bold) {
  if (entry.username) return bold ? h('b', { title: entry.pubkey }, entry.username) : h('span', null, entry.username);
  return mono(entry.pubkey, 20);
}

export function mountOverview(root, ctx) {
  const order = loads();
  fill(root, h('div', { class: 'muted' }, 'Loading…'));

  async function load() {
    const ticket = order.ticket();
    try {
      const stats = await api.stats();
      const clients = await api.clients();
      const queue = await api.queue();
      if (order.current(ticket)) render(stats, clients || [], queue || []);
    } catch (err) {
      if (!order.closed) ctx.fail(err);
    }
  }

  async function act(action) {
    try {
      await action();
    } catch (err) {
      if (!order.closed) ctx.fail(err);
      return;
    }
    await load();
  }

  function kick(client) {
    act(() => api.kick(client.pubkey));
  }

  function ban(client) {
    // A cancelled prompt still bans, with no reason.
    const reason = window.prompt(`Ban reason for ${client.pubkey.slice(0, 12)}…`) ?? '';
    act(() => api.ban(client.pubkey, reason));
  }

  function render(stats, clients, queue) {
    const p = stats.process || {};
    const dht = stats.dht || {};
    const media = stats.media || {};
    const msgs = stats.messages || {};
    const online = (stats.online || {}).count ?? clients.length;

    const mediaLine = `${formatBytes(media.usedBytes)} used` +
      (Number(media.limitBytes) ? ` / ${formatBytes(media.limitBytes)} limit` : '');

    fill(root,
      card('Process', h('div', { class: 'muted' }, [
        `v${p.version}`, `up ${p.uptimeSec}s`, `${p.numTasks} tasks`,
        `alloc ${formatBytes(p.allocBytes)} / sys ${formatBytes(p.sysBytes)}`,
      ].join(' · '))),
      card('DHT',
        h('div', { class: 'mono' }, dht.id),
        h('div', null, `${dht.peerCount} peers · ${dht.bootstrapped ? 'bootstrapped' : 'isolated'}`)),
      card('Media', h('div', null, mediaLine)),
      card('Storage', table(['DB', 'Records', 'On disk'],
        (stats.storage || []).map((s) => [s.name, String(s.records), formatBytes(s.fileBytes)]))),
      card('Messages',
        h('div', null,
          `delivered ${msgs.deliveredLive} · queued offline ${msgs.queuedOffline} · waiting now ${msgs.waiting}`),
        h('div', { class: 'muted' }, `since start · uptime ${p.uptimeSec}s`)),
      card('Waiting queue', queue.length === 0 ? none()
        : table(['Recipient', 'Waiting'], queue.map((q) => [who(q, false), String(q.count)]))),
      card(`Online clients (${online})`, clients.length === 0 ? none()
        : clients.map((c) => h('div', { class: 'row' },
          h('span', { class: 'dot' }),
          who(c, true),
          h('span', { class: 'muted grow' }, c.ip),
          button('Kick', 'secondary', () => kick(c)),
          button('Ban', 'danger', () => ban(c))))),
    );
  }

  const stop = poll(load, POLL_MS);
  return () => {
    order.close();
    stop();
  };
}
