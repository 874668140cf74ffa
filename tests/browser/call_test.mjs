// Three members of a group hold one call through a running node, each in its
// own headless Chromium page with a fake camera and microphone. Each page
// opens the node's WebSocket, proves its key (the signature is made here, in
// Node, through an exposed function), joins with an offer of its own tracks
// plus one receive-only audio and video transceiver, and hands the node's
// answer to its RTCPeerConnection. The checks: every page decodes the
// others' audio and video; the joiner hears sfu_answer first, then one
// sfu_participant_joined per member present; after one member leaves, the
// others are told and keep receiving each other.
//
//   node call_test.mjs '<json>'     (json: {"wsPort": n, "shots": dir})
//
// Prints each step to standard error; exits 0 when every check held.
import assert from 'node:assert/strict';
import { generateKeyPairSync, sign } from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { launch, until as poll } from './chromium.mjs';

const cfg = JSON.parse(process.argv[2]);
const log = (...args) => console.error('[call]', ...args);
const CALL = 'call-1';
const GROUP = 'group-call';

const until = (what, probe, ms = 20000) => poll(what, probe, ms, 200);

function member(name) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  return { name, key: publicKey.export({ format: 'jwk' }).x, priv: privateKey };
}

// The group's first version, signed by its creator (the first member).
function groupPublish(members) {
  const now = Date.now();
  const creator = members[0];
  const snapshot = JSON.stringify({
    group_id: GROUP,
    name: 'Call group',
    created_at_ms: now,
    created_by_pub_key: creator.key,
    version: 0,
    members: members.map((m, i) => ({
      pub_key: m.key,
      role: i === 0 ? 'ADMIN' : 'MEMBER',
      added_at_ms: now,
      added_by_pub_key: creator.key,
    })),
    signed_by_admin_pub_key: creator.key,
    signed_at_ms: now,
  });
  const sig = sign(null, Buffer.from(snapshot), creator.priv).toString('base64url');
  return { group_id: GROUP, snapshot_json: snapshot, sig_b64: sig };
}

// Runs in the page: the WebSocket session and the peer connection. Every
// frame the node sends is kept in window.frames, in order.
const PAGE_SCRIPT = () => {
  window.frames_ = [];
  window.waiters_ = [];
  window.session = async (wsUrl, pubkey) => {
    const ws = new WebSocket(wsUrl);
    window.ws = ws;
    await new Promise((resolve, reject) => {
      ws.onerror = () => reject(new Error('websocket error'));
      ws.onmessage = async (ev) => {
        const frame = JSON.parse(ev.data);
        if (frame.type === 'auth_challenge') {
          const sig = await window.signNonce(frame.payload.nonce);
          ws.send(JSON.stringify({ type: 'auth', payload: { pubkey, nonce: frame.payload.nonce, sig } }));
        } else if (frame.type === 'ack') {
          ws.onmessage = (e) => {
            const f = JSON.parse(e.data);
            window.frames_.push(f);
            if (f.type === 'sfu_answer') window.onAnswer(f.payload.sdp);
          };
          resolve();
        } else {
          reject(new Error(`unexpected frame ${ev.data}`));
        }
      };
    });
  };
  window.send = (type, payload) => window.ws.send(JSON.stringify({ type, payload }));
  window.join = async (callId, groupId) => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 240 } });
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.remote = [];
    for (const t of stream.getTracks()) pc.addTrack(t, stream);
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.ontrack = (e) => {
      window.remote.push({ mid: e.transceiver.mid, kind: e.track.kind, streams: e.streams.map((s) => s.id) });
      if (e.track.kind !== 'video') return;
      // Shown, so the screenshots record what each member saw.
      const v = Object.assign(document.createElement('video'), { autoplay: true, muted: true, width: 300 });
      v.srcObject = new MediaStream([e.track]);
      document.body.appendChild(v);
    };
    pc.onicecandidate = (e) => {
      if (e.candidate) {
        window.send('sfu_candidate', { callId, sdpMid: e.candidate.sdpMid ?? '',
          sdpMLineIndex: e.candidate.sdpMLineIndex ?? 0, candidate: e.candidate.candidate });
      }
    };
    const answered = new Promise((resolve) => { window.onAnswer = resolve; });
    await pc.setLocalDescription(await pc.createOffer());
    window.send('sfu_join', { callId, groupId, sdp: pc.localDescription.sdp });
    const sdp = await answered;
    await pc.setRemoteDescription({ type: 'answer', sdp });
  };
  // Per receiving section: packets, decoded video frames, audio samples.
  window.inbound = async () => {
    const out = {};
    if (!window.pc) return out;
    const stats = await window.pc.getStats();
    stats.forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      out[s.mid ?? s.id] = { kind: s.kind, packets: s.packetsReceived ?? 0, frames: s.framesDecoded ?? 0,
        samples: s.totalSamplesReceived ?? 0, ssrc: s.ssrc };
    });
    return out;
  };
  window.state = () => ({ ice: window.pc?.iceConnectionState, conn: window.pc?.connectionState });
};

async function totalPackets(page) {
  const stats = await page.evaluate(() => window.inbound());
  return Object.values(stats).reduce((a, s) => a + s.packets, 0);
}

async function main() {
  fs.mkdirSync(cfg.shots, { recursive: true });
  // Chromium refuses a page's WebSocket to a loopback port under its local
  // network access checks, whatever the page's own origin: they are off here.
  const context = await launch('call', {
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns,LocalNetworkAccessChecks',
      '--autoplay-policy=no-user-gesture-required'],
    viewport: { width: 640, height: 480 },
  });
  // A secure origin for getUserMedia that nothing has to serve.
  const origin = 'http://localhost:9';
  await context.route(`${origin}/**`, (route) => route.fulfill({ contentType: 'text/html',
    body: '<!doctype html><title>call</title>' }));

  const members = [member('alice'), member('bob'), member('carol')];
  const pages = [];
  for (const m of members) {
    const page = await context.newPage();
    page.on('pageerror', (err) => log(`${m.name} page error: ${err}`));
    page.on('console', (msg) => log(`${m.name} console: ${msg.text()}`));
    await page.exposeFunction('signNonce', (nonce) => sign(null, Buffer.from(nonce), m.priv).toString('base64'));
    await page.goto(`${origin}/${m.name}`);
    await page.evaluate(PAGE_SCRIPT);
    await page.evaluate(([url, key]) => window.session(url, key), [`ws://127.0.0.1:${cfg.wsPort}/ws`, m.key]);
    pages.push(page);
  }
  const [alice, bob, carol] = pages;
  const frames = (page) => page.evaluate(() => window.frames_.map((f) => ({ type: f.type, payload: f.payload })));

  log('alice publishes the group');
  await alice.evaluate((p) => window.send('group_state_publish', p), groupPublish(members));
  await until('group_state_publish_ack', async () => (await frames(alice)).some((f) => f.type === 'group_state_publish_ack'));
  await alice.evaluate(() => { window.frames_.length = 0; });

  for (let i = 0; i < pages.length; ++i) {
    log(`${members[i].name} joins`);
    await pages[i].evaluate(([c, g]) => window.join(c, g), [CALL, GROUP]);
    // The joiner: the answer first, then one joined event per member present.
    const present = members.slice(0, i).map((m) => m.key).sort();
    const seen = await until(`${members[i].name}'s join events`, async () => {
      const fs_ = (await frames(pages[i])).filter((f) => f.type.startsWith('sfu_'));
      return fs_.length >= 1 + present.length ? fs_ : false;
    });
    assert.equal(seen[0].type, 'sfu_answer', `${members[i].name}: the answer comes first`);
    assert.equal(seen[0].payload.callId, CALL);
    const joined = seen.slice(1, 1 + present.length);
    assert.ok(joined.every((f) => f.type === 'sfu_participant_joined' && f.payload.callId === CALL
      && f.payload.ssrcAudio === 0 && f.payload.ssrcVideo === 0), JSON.stringify(joined));
    assert.deepEqual(joined.map((f) => f.payload.pubkey).sort(), present);
  }
  // Members present heard of each later joiner once.
  for (let i = 0; i < pages.length; ++i) {
    const later = members.slice(i + 1).map((m) => m.key).sort();
    const events = (await frames(pages[i])).filter((f) => f.type === 'sfu_participant_joined');
    const own = events.slice(i).map((f) => f.payload.pubkey).sort();
    assert.deepEqual(own, later, `${members[i].name} is told of each later joiner`);
  }

  // The last joiner's answer named the members present as streams.
  const carolStreams = await carol.evaluate(() => window.remote.flatMap((r) => r.streams));
  for (const m of members.slice(0, 2)) {
    assert.ok(carolStreams.includes(`stream-${m.key}`), `carol sees stream-${m.name}: ${JSON.stringify(carolStreams)}`);
  }

  // Everyone receives audio and decodes video from both others.
  const receiving = async (page, expectSources) => {
    const stats = await page.evaluate(() => window.inbound());
    const audio = Object.values(stats).filter((s) => s.kind === 'audio' && s.packets > 0);
    const video = Object.values(stats).filter((s) => s.kind === 'video' && s.frames > 0);
    return audio.length >= expectSources && video.length >= expectSources ? stats : false;
  };
  for (let i = 0; i < pages.length; ++i) {
    log(`${members[i].name} waits for media`);
    const ok = await until(`${members[i].name} receiving`, () => receiving(pages[i], 2), 30000)
      .catch(async (e) => {
        log(JSON.stringify(await pages[i].evaluate(() => ({ s: window.state(), r: window.remote }))));
        log(JSON.stringify(await pages[i].evaluate(() => window.inbound())));
        throw e;
      });
    log(`${members[i].name} receives: ${JSON.stringify(ok)}`);
  }
  for (let i = 0; i < pages.length; ++i) await pages[i].screenshot({ path: path.join(cfg.shots, `call-${i}.png`) });

  // Hostile datagrams at carol's port, from an address that never passed a
  // check: a Binding request whose integrity is wrong, DTLS garbage, and
  // SRTP that cannot authenticate. Each is dropped and counted (the node
  // logs the counts when she leaves), and the call goes on.
  const answer = await carol.evaluate(() => window.pc.remoteDescription.sdp);
  const port = Number(/a=candidate:\S+ 1 udp \d+ 127\.0\.0\.1 (\d+) typ host/.exec(answer)[1]);
  const stunBad = Buffer.alloc(20 + 24 + 8);
  stunBad.writeUInt16BE(0x0001, 0);  // Binding request
  stunBad.writeUInt16BE(24 + 8, 2);
  stunBad.writeUInt32BE(0x2112A442, 4);
  stunBad.writeUInt16BE(0x0008, 20);  // MESSAGE-INTEGRITY of zeros
  stunBad.writeUInt16BE(20, 22);
  stunBad.writeUInt16BE(0x8028, 44);  // FINGERPRINT, wrong too
  stunBad.writeUInt16BE(4, 46);
  const dtlsBad = Buffer.from([0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4]);
  const srtpBad = Buffer.concat([Buffer.from([0x80, 0x6f, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4]), Buffer.alloc(40, 7)]);
  const sock = dgram.createSocket('udp4');
  for (const d of [stunBad, dtlsBad, srtpBad]) {
    await new Promise((resolve, reject) => sock.send(d, port, '127.0.0.1', (err) => (err ? reject(err) : resolve())));
  }
  sock.close();
  const carolBefore = await totalPackets(carol);
  await until('carol still receiving after the garbage', async () => (await totalPackets(carol)) > carolBefore + 50);

  // Carol leaves: the others are told, and keep receiving each other.
  log('carol leaves');
  await carol.evaluate((c) => window.send('sfu_leave', { callId: c }), CALL);
  for (const page of [alice, bob]) {
    await until('sfu_participant_left', async () => (await frames(page)).some((f) =>
      f.type === 'sfu_participant_left' && f.payload.callId === CALL && f.payload.pubkey === members[2].key));
  }
  const carolFrames = await frames(carol);
  assert.ok(!carolFrames.some((f) => f.type === 'sfu_participant_left'), 'the leaver is not told of itself');
  for (const [i, page] of [[0, alice], [1, bob]]) {
    const before = await totalPackets(page);
    await until(`${members[i].name} still receiving after the leave`, async () => (await totalPackets(page)) > before + 50);
  }
  log('ok');
  await context.close();
}

main().then(() => process.exit(0), (err) => {
  log(`FAILED: ${err.stack ?? err}`);
  process.exit(1);
});
