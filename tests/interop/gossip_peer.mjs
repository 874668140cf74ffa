// A js-libp2p peer running gossipsub, driven by the pubsub interop tests: one
// JSON command per line on stdin, one JSON answer per line on stdout. It
// records every message it delivers (with the id gossipsub gave it) and every
// GRAFT and PRUNE its router reports. Loopback only.
//
// Gossipsub runs at its defaults (strict signing, meshsub 1.x, D=6, 1 s
// heartbeat), except that it may publish while no peer is subscribed: one
// test publishes while our node has left the topic, to see the message come
// back to it through gossip.
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { gossipsub } from '@libp2p/gossipsub'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { serve } from './jsonlines.mjs'

const hex = (b) => Buffer.from(b).toString('hex')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    pubsub: gossipsub({ allowPublishToZeroTopicPeers: true })
  }
})
const ps = node.services.pubsub

const messages = []
const ids = new Map() // message key -> gossipsub's id for it
const events = []
const key = (msg) => `${msg.topic}/${msg.sequenceNumber}`

ps.addEventListener('gossipsub:message', (evt) => {
  const { msgId, msg, propagationSource } = evt.detail
  ids.set(key(msg), { msgId: String(msgId), via: propagationSource.toString() })
})
ps.addEventListener('message', (evt) => {
  const msg = evt.detail
  const seen = ids.get(key(msg)) ?? {}
  messages.push({
    topic: msg.topic,
    type: msg.type,
    from: msg.from?.toString() ?? '',
    data: Buffer.from(msg.data).toString('utf8'),
    seqno: msg.sequenceNumber != null ? msg.sequenceNumber.toString(16).padStart(16, '0') : '',
    signature: msg.signature ? hex(msg.signature) : '',
    msgId: seen.msgId ?? '',
    via: seen.via ?? ''
  })
})
for (const name of ['gossipsub:graft', 'gossipsub:prune']) {
  ps.addEventListener(name, (evt) => {
    events.push({ event: name.slice('gossipsub:'.length), peer: String(evt.detail.peerId), topic: evt.detail.topic })
  })
}

serve(node, {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr))
    return { remote: conn.remotePeer.toString() }
  },
  async subscribe ({ topic }) {
    ps.subscribe(topic)
    return {}
  },
  async unsubscribe ({ topic }) {
    ps.unsubscribe(topic)
    return {}
  },
  async publish ({ topic, data }) {
    const res = await ps.publish(topic, Buffer.from(data, 'utf8'))
    return { recipients: (res?.recipients ?? []).map(String) }
  },
  async mesh ({ topic }) {
    return { peers: ps.getMeshPeers(topic).map(String) }
  },
  async subscribers ({ topic }) {
    return { peers: ps.getSubscribers(topic).map(String) }
  },
  async messages () {
    return { messages }
  },
  async events () {
    return { events }
  }
})
