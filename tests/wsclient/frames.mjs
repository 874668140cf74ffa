// An ordinary WebSocket client (the `ws` package) authenticates to a node and
// then exercises the framing a server must take: a request split into text
// fragments with a ping between them, the same request as binary fragments,
// and a close handshake. Prints one line per thing it saw:
//   pong <data> | reply <frame> | close <code> <reason> clean=<bool>
//   node frames.mjs <port>
import WebSocket from 'ws';

import { newIdentity } from './identity.mjs';

const [port] = process.argv.slice(2).map(Number);
const me = newIdentity();
const { keyText } = me;

const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
const timer = setTimeout(() => {
  console.log('timeout');
  process.exit(2);
}, 20000);
// A request with a fixed answer, in three pieces.
const probe = JSON.stringify({ type: 'unpublish_revocation', payload: { revoker: keyText, sender: keyText } });
const pieces = [probe.slice(0, 10), probe.slice(10, 30), probe.slice(30)];
let replies = 0;
ws.on('pong', (data) => console.log(`pong ${data.toString()}`));
ws.on('message', (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.type === 'auth_challenge') {
    ws.send(me.answer(frame));
  } else if (frame.type === 'ack') {
    ws.send(pieces[0], { fin: false });
    ws.ping('between fragments');
    ws.send(pieces[1], { fin: false });
    ws.send(pieces[2], { fin: true });
    for (const [i, p] of pieces.entries()) ws.send(Buffer.from(p), { binary: true, fin: i === 2 });
  } else {
    console.log(`reply ${data.toString()}`);
    if (++replies === 2) ws.close(4000, 'done');
  }
});
ws.on('error', (err) => console.log(`error ${err.message}`));
ws.addEventListener('close', (event) => {
  clearTimeout(timer);
  console.log(`close ${event.code} ${event.reason} clean=${event.wasClean}`);
  process.exit(0);
});
