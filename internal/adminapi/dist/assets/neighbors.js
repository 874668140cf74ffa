// Neighbors: this relay's own address, adding a neighbour by address, the
// neighbour table and the peers worth adding.
import { api } from './api.js';
import { button, card, fill, h, loads, mono, none, poll, short } from './dom.js';

const POLL_MS = 3000;

export function mountNeighbors(root, ctx) {
  const order = loads();

  const address = h('div', { class: 'mono address' }, '—');
  const copyButton = button('Copy', 'secondary', copy);
  const addrInput = h('input', { type: 'text', class: 'grow', placeholder: '/ip4/<ip>/tcp/8766/p2p/<peerID>',
    autocomplete: 'off', oninput: syncAdd });
  const labelInput = h('input', { type: 'text', placeholder: 'label', autocomplete: 'off' });
  const addButton = button('Add', 'primary', addTyped, { disabled: true });
  const listCard = card('Neighbors', h('div', { class: 'muted' }, 'Loading…'));
  const suggestionsCard = card('Suggestions');
  suggestionsCard.hidden = true;

  fill(root,
    card('Your relay address',
      h('div', { class: 'muted' }, 'Share this with another operator so they can add you as a neighbor.'),
      h('div', { class: 'form-row' }, address, copyButton)),
    card('Add a neighbor', h('div', { class: 'form-row' }, addrInput, labelInput, addButton)),
    listCard,
    suggestionsCard,
  );

  function fail(err) {
    if (!order.closed) ctx.fail(err);
  }

  function syncAdd() {
    addButton.disabled = addrInput.value.trim() === '';
  }

  async function copy() {
    const text = address.textContent;
    if (text === '—') return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Without clipboard access, select the address for a manual copy.
      window.getSelection().selectAllChildren(address);
    }
  }

  async function add(multiaddr, label) {
    try {
      await api.addNeighbor(multiaddr, label);
    } catch (err) {
      fail(err);
      return false;
    }
    return true;
  }

  async function addTyped() {
    const multiaddr = addrInput.value.trim();
    if (!multiaddr) return;
    if (!(await add(multiaddr, labelInput.value.trim()))) return;
    addrInput.value = '';
    labelInput.value = '';
    syncAdd();
    await load();
  }

  async function remove(peerID) {
    try {
      await api.removeNeighbor(peerID);
    } catch (err) {
      fail(err);
      return;
    }
    await load();
  }

  async function load() {
    const ticket = order.ticket();
    try {
      const data = (await api.neighbors()) || {};
      const sugg = (await api.suggestions()) || {};
      if (order.current(ticket)) render(data, sugg.suggestions || []);
    } catch (err) {
      fail(err);
    }
  }

  function stateCell(n) {
    if (!n.lastError) return n.state;
    return h('span', null, n.state, h('span', { class: 'warn', title: n.lastError }, ' ⚠'));
  }

  function render(data, suggestions) {
    const self = data.self || {};
    address.textContent = (self.multiaddrs || [])[0] || '—';
    copyButton.disabled = address.textContent === '—';

    const neighbors = data.neighbors || [];
    fill(listCard,
      h('h2', null, `Neighbors (${neighbors.length})`),
      neighbors.length === 0 ? none() : h('table', null,
        h('thead', null, h('tr', null, ['Label', 'Peer', 'State', 'Conn', 'Fwd', ''].map((t) => h('th', null, t)))),
        h('tbody', null, neighbors.map((n) => h('tr', null,
          h('td', null, n.label || '—'),
          h('td', null, mono(n.peerID, 12)),
          h('td', null, stateCell(n)),
          h('td', { class: n.connected ? 'conn on' : 'conn' }, n.connected ? '●' : '○'),
          h('td', null, String(n.forwarded ?? 0)),
          h('td', { class: 'actions' }, button('Remove', 'secondary', () => remove(n.peerID))))))));

    suggestionsCard.hidden = suggestions.length === 0;
    fill(suggestionsCard,
      h('h2', null, 'Suggestions'),
      suggestions.map((s) => h('div', { class: 'row' },
        h('span', { class: 'mono grow', title: s }, short(s, 48)),
        button('Add', 'primary', async () => {
          if (await add(s, '')) await load();
        }))));
  }

  const stop = poll(load, POLL_MS);
  return () => {
    order.close();
    stop();
  };
}
