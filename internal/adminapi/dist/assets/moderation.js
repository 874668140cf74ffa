// Moderation: bans with Unban, registered users with Delete, and freeing a
// username or deleting a channel by hand. Loads when opened and after each
// change; it does not poll.
import { api } from './api.js';
import { button, card, fill, h, loads, mono, none } from './dom.js';

const confirmHandle = (username) => window.confirm(`Delete username "${username}"?`);

export function mountModeration(root, ctx) {
  const order = loads();
  const bansCard = card('Banned pubkeys', h('div', { class: 'muted' }, 'Loading…'));
  const usersCard = card('Registered users', h('div', { class: 'muted' }, 'Loading…'));

  const handleInput = h('input', { type: 'text', placeholder: 'username', autocomplete: 'off' });
  const channelInput = h('input', { type: 'text', placeholder: 'channel id', autocomplete: 'off' });

  fill(root,
    bansCard,
    usersCard,
    card('Delete username',
      h('div', { class: 'form-row' }, handleInput, button('Delete', 'danger', deleteTypedHandle)),
      h('div', { class: 'muted note' }, "Frees the name in this relay's registry.")),
    card('Delete channel',
      h('div', { class: 'form-row' }, channelInput, button('Delete', 'danger', deleteTypedChannel)),
      h('div', { class: 'muted note' }, 'Removes the channel and its posts, comments, and subscriptions.')),
  );

  function fail(err) {
    if (!order.closed) ctx.fail(err);
  }

  async function load() {
    const ticket = order.ticket();
    try {
      const bans = (await api.bans()) || [];
      const users = (await api.users()) || [];
      if (order.current(ticket)) render(bans, users);
    } catch (err) {
      fail(err);
    }
  }

  // Runs a change; `then` runs after it succeeded.
  async function change(action, then) {
    try {
      await action();
    } catch (err) {
      fail(err);
      return;
    }
    await then();
  }

  function deleteTypedHandle() {
    const username = handleInput.value.trim();
    if (!username || !confirmHandle(username)) return;
    change(() => api.deleteHandle(username), () => {
      handleInput.value = '';
    });
  }

  function deleteTypedChannel() {
    const id = channelInput.value.trim();
    if (!id || !window.confirm(`Delete channel "${id}" and all its posts/comments/subs?`)) return;
    change(() => api.deleteChannel(id), () => {
      channelInput.value = '';
    });
  }

  function render(bans, users) {
    fill(bansCard,
      h('h2', null, `Banned pubkeys (${bans.length})`),
      bans.length === 0 ? none() : bans.map((b) => h('div', { class: 'row' },
        b.username ? h('b', null, b.username) : null,
        mono(b.pubkey, 20),
        h('span', { class: 'muted grow' }, b.reason),
        button('Unban', 'secondary', () => change(() => api.unban(b.pubkey), load)))));
    fill(usersCard,
      h('h2', null, `Registered users (${users.length})`),
      users.length === 0 ? none() : users.map((u) => h('div', { class: 'row' },
        h('span', { class: u.online ? 'presence online' : 'presence' }, u.online ? '● ' : '○ '),
        h('b', null, u.username),
        h('span', { class: 'grow' }, mono(u.pubkey, 16)),
        button('Delete', 'danger', () => {
          if (confirmHandle(u.username)) change(() => api.deleteHandle(u.username), load);
        }))));
  }

  load();
  return () => order.close();
}
