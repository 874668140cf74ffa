// A js-libp2p peer running kad-dht under our protocol id, driven by the DHT
// interop tests: one JSON command per line on stdin, one JSON answer per line
// on stdout. It checks "kestrune" records with a validator and selector of its
// own, written from the record rules, so that our node and this peer judge the
// same values independently. Loopback only.
import { createHash, createPublicKey, verify } from 'node:crypto'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import { serve } from './jsonlines.mjs'

const PROTOCOL = '/kestrune/kad/1.0.0'
const MIN_POW_BITS = 22
const utf8 = (b) => Buffer.from(b).toString('utf8')

// ---- "kestrune" records -------------------------------------------------

const B64URL = /^[A-Za-z0-9_-]*$/
const B64STD = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/

// Unpadded base64url; CR and LF are skipped, spare low bits may be set.
function decodeB64url (text) {
  const s = text.replace(/[\r\n]/g, '')
  if (!B64URL.test(s) || s.length % 4 === 1) throw new Error(`illegal base64url data: ${JSON.stringify(text)}`)
  return Buffer.from(s, 'base64url')
}

// JSON members match fields by exact name, else without regard to case; the
// last of repeated members wins (JSON.parse keeps the last already).
function member (obj, name) {
  if (Object.hasOwn(obj, name)) return obj[name]
  let found
  for (const k of Object.keys(obj)) if (k.toLowerCase() === name) found = obj[k]
  return found
}

// Readers of a record's members, matched as the node matches them; absent
// members read as empty.
function recordReaders (value) {
  const obj = JSON.parse(utf8(value))
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) throw new Error('not an object')
  const text = (name) => {
    const v = member(obj, name)
    if (v == null) return ''
    if (typeof v !== 'string') throw new Error(`${name}: not a string`)
    return v
  }
  // JSON numbers are doubles here: timestamps past 2^53 are refused rather
  // than rounded into a different signing payload.
  const integer = (name, min, max) => {
    const v = member(obj, name)
    if (v == null) return 0
    if (!Number.isSafeInteger(v) || v < min || v > max) throw new Error(`${name}: not an integer in range`)
    return v
  }
  return { obj, text, integer }
}

function decodeUserRecord (value) {
  const { obj, text, integer } = recordReaders(value)
  const sigText = text('sig').replace(/[\r\n]/g, '')
  if (!B64STD.test(sigText)) throw new Error('sig: not base64')
  const homeNodes = member(obj, 'home_nodes')
  if (homeNodes != null && !(Array.isArray(homeNodes) && homeNodes.every((h) => typeof h === 'string'))) {
    throw new Error('home_nodes: not a list of strings')
  }
  return {
    username: text('username'),
    pubkey: text('pubkey'),
    x25519Pub: text('x25519_pub'),
    ts: integer('ts', Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER),
    powDifficulty: integer('pow_difficulty', 0, 255),
    powNonce: text('pow_nonce'),
    sig: Buffer.from(sigText, 'base64')
  }
}

function leadingZeroBits (digest) {
  let bits = 0
  for (const b of digest) {
    if (b === 0) { bits += 8; continue }
    return bits + Math.clz32(b) - 24
  }
  return bits
}

function verifyUserRecord (r) {
  let raw
  try { raw = decodeB64url(r.pubkey) } catch (err) { throw new Error(`invalid pubkey: ${err.message}`) }
  if (raw.length !== 32) throw new Error(`invalid pubkey: size ${raw.length}`)
  const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' })
  const payload = `${r.username}|${r.pubkey}|${r.x25519Pub}|${r.ts}|${r.powDifficulty}|${r.powNonce}`
  if (r.sig.length !== 64 || !verify(null, Buffer.from(payload), key, r.sig)) throw new Error('signature verification failed')
  if (r.powDifficulty < MIN_POW_BITS) throw new Error(`pow difficulty ${r.powDifficulty} < min ${MIN_POW_BITS}`)
  let nonce
  try { nonce = decodeB64url(r.powNonce) } catch (err) { throw new Error(`bad pow nonce: ${err.message}`) }
  const digest = createHash('sha256').update(`${r.username}|${r.pubkey}|${r.ts}`).update(nonce).digest()
  if (leadingZeroBits(digest) < r.powDifficulty) throw new Error('pow check failed')
}

// Channel handle records: written from the record rules like the user
// records above. The signature covers the sorted-key object of six members.
const HANDLE = /^[a-z0-9_]{3,32}$/

function decodeHandleRecord (value) {
  const { obj, text, integer } = recordReaders(value)
  const addrs = member(obj, 'hn_multiaddrs')
  if (addrs != null && !(Array.isArray(addrs) && addrs.every((a) => typeof a === 'string'))) {
    throw new Error('hn_multiaddrs: not a list of strings')
  }
  return {
    handle: text('handle'),
    channelId: text('channel_id'),
    creator: text('creator_pub_key'),
    addrs: addrs ?? [],
    ts: integer('ts', Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER),
    powDifficulty: integer('pow_difficulty', 0, 255),
    powNonce: text('pow_nonce'),
    sig: text('sig_b64')
  }
}

function verifyHandleRecord (r) {
  if (!HANDLE.test(r.handle) || r.channelId === '' || r.creator === '') throw new Error('bad_format')
  if (r.addrs.length === 0) throw new Error('empty_multiaddrs')
  if (r.powDifficulty < MIN_POW_BITS) throw new Error('bad_pow')
  let nonce
  try { nonce = decodeB64url(r.powNonce) } catch { throw new Error('bad_pow') }
  const digest = createHash('sha256').update(`${r.handle}|${r.channelId}|${r.creator}|${r.ts}`).update(nonce).digest()
  if (leadingZeroBits(digest) < r.powDifficulty) throw new Error('bad_pow')
  let raw, sig
  try { raw = decodeB64url(r.creator); sig = decodeB64url(r.sig) } catch { throw new Error('bad_sig') }
  if (raw.length !== 32 || sig.length !== 64) throw new Error('bad_sig')
  const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' })
  const canonical = JSON.stringify({
    channel_id: r.channelId,
    creator_pub_key: r.creator,
    handle: r.handle,
    pow_difficulty: r.powDifficulty,
    pow_nonce: r.powNonce,
    ts: r.ts
  })
  if (!verify(null, Buffer.from(canonical), key, sig)) throw new Error('bad_sig')
}

const USER = '/kestrune/user/'
const USER_BY_PUBKEY = '/kestrune/user-by-pubkey/'
const CHANNEL_HANDLE = '/kestrune/channel-handle/'

function validate (keyBytes, value) {
  const key = utf8(keyBytes)
  for (const [prefix, field, what] of [[USER, 'username', 'user record'], [USER_BY_PUBKEY, 'pubkey', 'user-by-pub']]) {
    if (!key.startsWith(prefix)) continue
    let r
    try { r = decodeUserRecord(value) } catch (err) { throw new Error(`decode ${what} record: ${err.message}`) }
    if (key !== prefix + r[field]) throw new Error(`${what} key mismatch`)
    verifyUserRecord(r)
    return
  }
  if (key.startsWith(CHANNEL_HANDLE)) {
    let r
    try { r = decodeHandleRecord(value) } catch (err) { throw new Error(`decode channel-handle record: ${err.message}`) }
    if (key !== CHANNEL_HANDLE + r.handle) throw new Error('channel-handle key mismatch')
    verifyHandleRecord(r)
    return
  }
  throw new Error('unknown_namespace')
}

// The earliest record wins; equal timestamps go to the byte-wise smaller value.
function select (keyBytes, values) {
  if (values.length === 0) throw new Error('no values to select from')
  const key = utf8(keyBytes)
  const userKey = key.startsWith(USER) || key.startsWith(USER_BY_PUBKEY)
  const handleKey = key.startsWith(CHANNEL_HANDLE)
  let best = -1
  let bestTs = 0
  values.forEach((v, i) => {
    if (!userKey && !handleKey) return
    let ts
    try { ts = (handleKey ? decodeHandleRecord(v) : decodeUserRecord(v)).ts } catch { return }
    if (best < 0 || ts < bestTs || (ts === bestTs && Buffer.compare(Buffer.from(v), Buffer.from(values[best])) < 0)) {
      best = i
      bestTs = ts
    }
  })
  if (best < 0) throw new Error('no valid values to select from')
  return best
}

// ---- hand-encoded kad messages, for offering values the DHT would not send --

function varint (n) {
  const b = []
  while (n >= 0x80) { b.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  b.push(n)
  return Buffer.from(b)
}
const field = (num, bytes) => Buffer.concat([varint(num << 3 | 2), varint(bytes.length), bytes])
const varintField = (num, n) => Buffer.concat([varint(num << 3), varint(n)])

// Message{type=1, key=2, record=3{key=1, value=2}}; PUT_VALUE is 0, GET_VALUE 1.
function kadMessage (type, key, value) {
  const parts = [varintField(1, type), field(2, key)]
  if (value != null) parts.push(field(3, Buffer.concat([field(1, key), field(2, value)])))
  return Buffer.concat(parts)
}

function readVarint (buf, pos) {
  let n = 0
  let mul = 1
  for (;;) {
    if (pos >= buf.length) return null
    const b = buf[pos++]
    n += (b & 0x7f) * mul
    if (b < 0x80) return [n, pos]
    mul *= 128
  }
}

// Length-delimited fields of one protobuf message by number (last one wins).
function parseFields (buf) {
  const fields = {}
  let pos = 0
  while (pos < buf.length) {
    const tag = readVarint(buf, pos)
    if (tag == null) throw new Error('truncated tag')
    pos = tag[1]
    const wire = tag[0] & 7
    if (wire === 0) {
      const v = readVarint(buf, pos)
      if (v == null) throw new Error('truncated varint');
      [fields[tag[0] >> 3], pos] = v
    } else if (wire === 2) {
      const len = readVarint(buf, pos)
      if (len == null || len[1] + len[0] > buf.length) throw new Error('truncated field')
      fields[tag[0] >> 3] = buf.subarray(len[1], len[1] + len[0])
      pos = len[1] + len[0]
    } else {
      throw new Error(`unexpected wire type ${wire}`)
    }
  }
  return fields
}

// Sends one request on a fresh stream and reads one reply. The outcome is
// "reply" (with the reply's bytes), "reset" (the stream was aborted), "closed"
// (it ended without a reply) or "timeout".
async function exchange (addr, request, ms) {
  const signal = AbortSignal.timeout(ms)
  const stream = await node.dialProtocol(multiaddr(addr), PROTOCOL, { signal })
  let buf = Buffer.alloc(0)
  const onAbort = () => stream.abort(new Error('timeout'))
  signal.addEventListener('abort', onAbort)
  try {
    stream.send(Buffer.concat([varint(request.length), request]))
    for await (const chunk of stream) {
      buf = Buffer.concat([buf, chunk.subarray()])
      const len = readVarint(buf, 0)
      if (len != null && buf.length >= len[1] + len[0]) {
        await stream.close().catch(() => stream.abort(new Error('done')))
        return { outcome: 'reply', reply: buf.subarray(len[1], len[1] + len[0]) }
      }
    }
    return { outcome: signal.aborted ? 'timeout' : 'closed' }
  } catch (err) {
    return { outcome: signal.aborted ? 'timeout' : 'reset', error: String(err?.message ?? err) }
  } finally {
    signal.removeEventListener('abort', onAbort)
  }
}

// ---- the node -----------------------------------------------------------

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: PROTOCOL,
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { kestrune: validate },
      selectors: { kestrune: select }
    })
  }
})
const dht = node.services.dht
// The first self-query runs once the routing table has a peer, and the next
// only minutes later: after it, this peer stops looking for peers by itself.
let selfQueries = 0
node.addEventListener('kad-dht:query:self', () => { selfQueries++ })

const enc = (text) => new TextEncoder().encode(text)
const b64 = (bytes) => Buffer.from(bytes).toString('base64')
const peerJson = (p) => ({ id: p.id.toString(), addrs: p.multiaddrs.map(String) })
const errorJson = (e) => ({ from: e.from.toString(), error: String(e.error?.message ?? e.error) })
const deadline = (ms) => ({ signal: AbortSignal.timeout(ms ?? 20000) })

// Runs a DHT query until `onEvent` returns true or `ms` pass. An early stop
// goes through the query's signal: leaving the loop instead can leave the
// query's clean-up waiting for ever.
async function query (start, ms, onEvent) {
  const stop = new AbortController()
  const signal = AbortSignal.any([stop.signal, AbortSignal.timeout(ms ?? 20000)])
  try {
    for await (const e of start({ signal })) if (onEvent(e) === true) stop.abort()
  } catch (err) {
    if (!signal.aborted) throw err
  }
}

const ops = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), deadline())
    return { remotePeer: conn.remotePeer.toString() }
  },
  async routingTable () {
    return { peers: [...dht.routingTable.kb.toIterable()].map((p) => p.peerId.toString()), selfQueries }
  },
  // Drops the connection to `peer` and everything known about it.
  async forget ({ peer }) {
    const id = peerIdFromString(peer)
    await node.hangUp(id)
    await dht.routingTable.remove(id)
    await node.peerStore.delete(id)
    return {}
  },
  // Peers that took the value (echoed it) and the errors of the others.
  async put ({ key, value, ms }) {
    const accepted = []
    const errors = []
    for await (const e of dht.put(enc(key), Buffer.from(value, 'base64'), deadline(ms))) {
      if (e.name === 'PEER_RESPONSE' && e.messageName === 'PUT_VALUE' && e.record != null) accepted.push(e.from.toString())
      if (e.name === 'QUERY_ERROR') errors.push(errorJson(e))
    }
    return { accepted, errors }
  },
  // The value the selector picked, and who gave it.
  async get ({ key, ms }) {
    let found = null
    for await (const e of dht.get(enc(key), deadline(ms))) {
      if (e.name === 'VALUE') found = { value: b64(e.value), from: e.from.toString() }
    }
    return found == null ? { found: false } : { found: true, ...found }
  },
  async provide ({ cid, ms }) {
    const told = []
    for await (const e of dht.provide(CID.parse(cid), deadline(ms))) {
      if (e.name === 'PEER_RESPONSE' && e.messageName === 'ADD_PROVIDER') told.push(e.from.toString())
    }
    return { told }
  },
  async findProviders ({ cid, max, ms }) {
    const providers = new Map()
    await query((o) => dht.findProviders(CID.parse(cid), o), ms, (e) => {
      if (e.name !== 'PROVIDER') return false
      for (const p of e.providers) providers.set(p.id.toString(), peerJson(p))
      return providers.size >= max
    })
    return { providers: [...providers.values()] }
  },
  // Always asks the network; `from` is the peer whose answer named it.
  async findPeer ({ peer, ms }) {
    let found = { found: false }
    await query((o) => dht.findPeer(peerIdFromString(peer), { useCache: false, ...o }), ms, (e) => {
      if (e.name !== 'FINAL_PEER') return false
      found = { found: true, from: e.from.toString(), addrs: e.peer.multiaddrs.map(String) }
      return true
    })
    return found
  },
  async getClosestPeers ({ peer, ms }) {
    const peers = []
    for await (const e of dht.getClosestPeers(peerIdFromString(peer).toMultihash().bytes, deadline(ms))) {
      if (e.name === 'FINAL_PEER') peers.push(peerJson(e.peer))
    }
    return { peers }
  },
  // One PUT_VALUE to the peer at `addr`, bypassing our own validator.
  async rawPut ({ addr, key, value, ms }) {
    const v = Buffer.from(value, 'base64')
    const r = await exchange(addr, kadMessage(0, enc(key), v), ms ?? 10000)
    if (r.outcome !== 'reply') return { outcome: r.outcome, echoed: false, error: r.error }
    // An echo is a PUT_VALUE with the same key and record value (the encoder
    // on the other side may order or add fields its own way).
    const m = parseFields(r.reply)
    const rec = m[3] == null ? {} : parseFields(m[3])
    const echoed = (m[1] ?? 0) === 0 && m[2] != null && utf8(m[2]) === key && rec[2] != null && v.equals(rec[2])
    return { outcome: r.outcome, echoed }
  },
  // One GET_VALUE to the peer at `addr`: the record value it serves, if any.
  async rawGet ({ addr, key, ms }) {
    const r = await exchange(addr, kadMessage(1, enc(key)), ms ?? 10000)
    if (r.outcome !== 'reply') return { outcome: r.outcome, error: r.error }
    const record = parseFields(r.reply)[3]
    const fields = record == null ? {} : parseFields(record)
    return {
      outcome: r.outcome,
      found: fields[2] != null,
      recordKey: fields[1] == null ? null : utf8(fields[1]),
      value: fields[2] == null ? null : b64(fields[2])
    }
  },
  // The validator and selector alone, for checking them against each other.
  async validate ({ key, value }) {
    try { validate(enc(key), Buffer.from(value, 'base64')); return { valid: true } } catch (err) { return { valid: false, reason: err.message } }
  },
  async select ({ key, values }) {
    try { return { index: select(enc(key), values.map((v) => Buffer.from(v, 'base64'))) } } catch (err) { return { reason: err.message } }
  }
}

serve(node, ops)
