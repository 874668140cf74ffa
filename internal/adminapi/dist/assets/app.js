// The admin console: sign-in with the admin token, then the four tabs. Only
// the shown tab polls; a 401 anywhere forgets the token and returns to
// sign-in, any other failure is shown in an alert.
import { Unauthorized, api, forgetToken, storeToken, storedToken } from './api.js';
import { button, fill, h } from './dom.js';
import { mountLogs } from './logs.js';
import { mountModeration } from './moderation.js';
import { mountNeighbors } from './neighbors.js';
import { mountOverview } from './overview.js';

const TABS = [
  ['Overview', mountOverview],
  ['Moderation', mountModeration],
  ['Logs', mountLogs],
  ['Neighbors', mountNeighbors],
];

const root = document.getElementById('app');
// Stops whatever the current screen runs (the shown tab's polling).
let stopScreen = () => {};

function leave() {
  stopScreen();
  stopScreen = () => {};
}

const ctx = {
  fail(err) {
    if (err instanceof Unauthorized) {
      forgetToken();
      showSignIn();
      return;
    }
    window.alert(err && err.message ? err.message : String(err));
  },
};

function showSignIn() {
  leave();
  root.className = 'signed-out';
  const input = h('input', { type: 'password', placeholder: 'Admin token', autocomplete: 'current-password' });
  const message = h('div', { class: 'error', role: 'alert' });
  const form = h('form', { class: 'card signin', onsubmit: submit },
    h('h1', null, 'Relay Admin'),
    input,
    h('button', { type: 'submit', class: 'btn btn-primary' }, 'Sign in'),
    message);
  fill(root, form);
  input.focus();

  async function submit(event) {
    event.preventDefault();
    message.textContent = '';
    // The token stays stored even when refused; the next 401 removes it.
    storeToken(input.value);
    try {
      await api.stats();
    } catch {
      message.textContent = 'Invalid token';
      return;
    }
    showMain();
  }
}

function showMain() {
  leave();
  root.className = 'signed-in';
  const content = h('main');
  const tabButtons = TABS.map(([name], i) => button(name, 'secondary tab', () => open(i)));
  fill(root,
    h('header', { class: 'top' },
      h('h1', null, 'Relay Admin'),
      button('Logout', 'secondary', () => {
        forgetToken();
        showSignIn();
      })),
    h('nav', { class: 'tabs' }, tabButtons),
    content);

  let stopTab = () => {};
  function open(index) {
    stopTab();
    tabButtons.forEach((b, i) => {
      b.classList.toggle('active', i === index);
      b.setAttribute('aria-pressed', String(i === index));
    });
    const pane = h('div', { class: 'pane' });
    fill(content, pane);
    stopTab = TABS[index][1](pane, ctx);
  }
  stopScreen = () => stopTab();
  open(0);
}

if (storedToken()) showMain();
else showSignIn();
