// The admin API as the console calls it. Every request carries the stored
// token; a 401 becomes Unauthorized, any other failure an Error whose
// message is the answer's `error` text (or the HTTP status text).

const TOKEN_KEY = 'relay_admin_token';

export class Unauthorized extends Error {
  constructor() {
    super('unauthorized');
    this.name = 'Unauthorized';
  }
}

export function storedToken() {
  return localStorage.getItem(TOKEN_KEY) || '';
}

export function storeToken(token) {
  localStorage.setItem(TOKEN_KEY, token);
}

export function forgetToken() {
  localStorage.removeItem(TOKEN_KEY);
}

async function request(method, path, body) {
  const headers = { Authorization: `Bearer ${storedToken()}` };
  const init = { method, headers, cache: 'no-store', credentials: 'omit' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (res.status === 401) throw new Unauthorized();
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    // Not JSON (a plain 404 page, say): only the status is worth showing.
  }
  if (!res.ok) {
    const message = data && typeof data.error === 'string' && data.error ? data.error : res.statusText;
    throw new Error(message || `HTTP ${res.status}`);
  }
  return data;
}

const seg = encodeURIComponent;

export const api = {
  stats: () => request('GET', '/api/stats'),
  clients: () => request('GET', '/api/clients'),
  queue: () => request('GET', '/api/queue'),
  users: () => request('GET', '/api/users'),
  logs: () => request('GET', '/api/logs'),
  bans: () => request('GET', '/api/moderation/bans'),
  ban: (pubkey, reason) => request('POST', '/api/moderation/ban', { pubkey, reason }),
  unban: (pubkey) => request('DELETE', `/api/moderation/ban/${seg(pubkey)}`),
  kick: (pubkey) => request('POST', '/api/moderation/kick', { pubkey }),
  deleteHandle: (username) => request('DELETE', `/api/handles/${seg(username)}`),
  deleteChannel: (id) => request('DELETE', `/api/channels/${seg(id)}`),
  neighbors: () => request('GET', '/api/neighbors'),
  suggestions: () => request('GET', '/api/neighbors/suggestions'),
  addNeighbor: (multiaddr, label) => request('POST', '/api/neighbors', { multiaddr, label }),
  removeNeighbor: (peerID) => request('DELETE', `/api/neighbors/${seg(peerID)}`),
};
