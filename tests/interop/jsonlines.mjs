// How the interop tests drive a js peer: it prints one "ready" line with its
// peer ID and addresses, then answers one JSON command per stdin line
// ({op, id, ...}) with one JSON line ({id, ok, ...result} or {id, ok:false,
// error}). "stop" stops the node and exits; so does the end of stdin.
import { createInterface } from 'node:readline'

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

export function serve (node, ops) {
  ops.stop = async () => {
    await node.stop()
    setTimeout(() => process.exit(0), 10)
    return {}
  }
  out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  createInterface({ input: process.stdin }).on('line', async (line) => {
    let cmd = {}
    try {
      cmd = JSON.parse(line)
      const result = await ops[cmd.op](cmd)
      out({ ...result, id: cmd.id, ok: true })
    } catch (err) {
      out({ id: cmd.id, ok: false, error: String(err?.stack ?? err) })
    }
  })
  process.stdin.on('end', () => process.exit(0))
}
