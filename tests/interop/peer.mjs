// A js-libp2p peer driven by the interop tests: one JSON command per line on
// stdin, one JSON answer per line on stdout. Loopback only.
import { createHash } from 'node:crypto'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { serve } from './jsonlines.mjs'

const ECHO = '/test/echo/1.0.0'
const SINK = '/test/sink/1.0.0'
const bytes = (chunk) => chunk.subarray()

async function sendAll (stream, data, chunk = 64 * 1024) {
  for (let off = 0; off < data.length; off += chunk) {
    if (!stream.send(data.subarray(off, off + chunk))) await stream.onDrain()
  }
}

async function readAll (stream) {
  const parts = []
  for await (const c of stream) parts.push(bytes(c))
  return Buffer.concat(parts)
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})

await node.handle(ECHO, async (stream) => {
  for await (const c of stream) {
    if (!stream.send(bytes(c))) await stream.onDrain()
  }
  await stream.close()
}, { maxInboundStreams: 256, maxOutboundStreams: 256 })

await node.handle(SINK, async (stream) => {
  const h = createHash('sha256')
  let n = 0
  for await (const c of stream) { const b = bytes(c); n += b.length; h.update(b) }
  stream.send(Buffer.from(`${n} ${h.digest('hex')}`))
  await stream.close()
})

const ops = {
  async dial ({ addr }) {
    // js runs identify on every new connection by itself; take its result.
    const ma = multiaddr(addr)
    const identified = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no identify within 30 s')), 30000)
      node.addEventListener('peer:identify', (evt) => {
        if (evt.detail.peerId.toString() === addr.split('/p2p/')[1]) { clearTimeout(timer); resolve(evt.detail) }
      })
    })
    const conn = await node.dial(ma)
    const r = await identified
    return {
      remotePeer: conn.remotePeer.toString(),
      identifiedPeer: r.peerId.toString(),
      protocols: r.protocols,
      listenAddrs: r.listenAddrs.map(String),
      agentVersion: r.agentVersion,
      publicKey: r.publicKey ? Buffer.from(r.publicKey).toString('hex') : '',
      observedAddr: r.observedAddr ? String(r.observedAddr) : ''
    }
  },
  async ping ({ addr }) {
    const rtt = await node.services.ping.ping(multiaddr(addr))
    return { rtt }
  },
  async echo ({ addr, streams, size }) {
    const one = async (i) => {
      const stream = await node.dialProtocol(multiaddr(addr), ECHO, { maxOutboundStreams: 256 })
      const data = Buffer.alloc(size, i & 0xff)
      const reading = readAll(stream)
      await sendAll(stream, data)
      await stream.close()
      const got = await reading
      return got.equals(data)
    }
    const results = await Promise.all(Array.from({ length: streams }, (_, i) => one(i)))
    return { good: results.filter(Boolean).length }
  },
  async sink ({ addr, size }) {
    const data = Buffer.alloc(size)
    for (let i = 0; i < size; i += 4096) data[i] = (i / 4096) & 0xff
    const stream = await node.dialProtocol(multiaddr(addr), SINK)
    const reading = readAll(stream)
    const start = Date.now()
    await sendAll(stream, data)
    await stream.close()
    const reply = (await reading).toString()
    return { reply, expect: `${size} ${createHash('sha256').update(data).digest('hex')}`, ms: Date.now() - start }
  },
  async peerInfo ({ peer }) {
    const p = await node.peerStore.get(peerIdFromString(peer))
    return { protocols: p.protocols, addrs: p.addresses.map(a => String(a.multiaddr)) }
  },
  async connections () {
    return { peers: node.getConnections().map(c => c.remotePeer.toString()) }
  }
}

serve(node, ops)
