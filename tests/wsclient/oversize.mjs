// An ordinary WebSocket client (the `ws` package) authenticates to a node,
// then sends one message larger than the node's read limit. Prints the close
// code and reason the client saw, as "close <code> <reason>".
//   node oversize.mjs <port> <message bytes>
import WebSocket from 'ws';

import { newIdentity } from './identity.mjs';

const [port, size] = process.argv.slice(2).map(Number);
const me = newIdentity();

const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { maxPayload: 0 });
const timer = setTimeout(() => {
  console.log('timeout');
  process.exit(2);
}, 30000);
ws.on('message', (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.type === 'auth_challenge') {
    ws.send(me.answer(frame));
  } else if (frame.type === 'ack') {
    const head = '{"type":"x","payload":"';
    const tail = '"}';
    ws.send(head + 'p'.repeat(size - head.length - tail.length) + tail);
  }
});
ws.on('error', (err) => console.log(`error ${err.message}`));
ws.on('close', (code, reason) => {
  clearTimeout(timer);
  console.log(`close ${code} ${reason.toString()}`);
  process.exit(0);
});
