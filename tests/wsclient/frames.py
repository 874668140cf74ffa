"""A second independent client, Python's `websockets`, against a node: a
request sent as fragments with a ping between them, a close handshake with
a code of its own, and an oversized first message before authentication.
Prints one line per thing it saw: pong | reply <frame> | close <code>.

    python3 frames.py <port>
"""
import asyncio
import base64
import json
import sys

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def key_text(key):
    raw = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


async def authenticated(url, key):
    ws = await websockets.connect(url, max_size=None, ping_interval=None)
    challenge = json.loads(await ws.recv())
    nonce = challenge["payload"]["nonce"]
    sig = base64.b64encode(key.sign(nonce.encode())).decode()
    await ws.send(json.dumps({"type": "auth", "payload": {"pubkey": key_text(key), "nonce": nonce, "sig": sig}}))
    assert json.loads(await ws.recv())["type"] == "ack"
    return ws


async def main(port):
    url = f"ws://127.0.0.1:{port}/ws"
    key = Ed25519PrivateKey.generate()
    ws = await authenticated(url, key)
    probe = json.dumps({"type": "unpublish_revocation", "payload": {"revoker": key_text(key), "sender": key_text(key)}})

    async def pieces():
        yield probe[:7]
        pong = await ws.ping(b"p")
        yield probe[7:25]
        await pong
        print("pong", flush=True)
        yield probe[25:]

    await ws.send(pieces())
    print("reply", await ws.recv(), flush=True)
    await ws.close(code=4001, reason="bye")
    print("close", ws.close_code, flush=True)

    # Before "ack" only a small frame may arrive.
    ws = await websockets.connect(url, max_size=None, ping_interval=None)
    await ws.recv()
    try:
        await ws.send("x" * (64 << 10))
        await ws.recv()
    except websockets.ConnectionClosed:
        pass
    print("close", ws.close_code, flush=True)


asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 20))
