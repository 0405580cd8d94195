"""A WebSocket client of the python3-websockets package, driven by the stream tests.

  websocket_client.py URL dialog STEPS_JSON  each step {"send": text} | {"send_binary": hex} |
                                             {"recv": true} | {"ping": true} | {"close": code};
                                             prints one JSON line per step, then how it closed
  websocket_client.py URL many N             opens N clients, prints "ready", then prints the
                                             number of clients that got one message each
Every wait is bounded; the script ends by itself.
"""
import asyncio
import json
import sys

import websockets

WAIT = 10


async def dialog(url, steps):
    async with websockets.connect(url, max_size=None, open_timeout=WAIT) as ws:
        for step in steps:
            if "send" in step:
                await ws.send(step["send"])
                out = {"sent": True}
            elif "send_binary" in step:
                await ws.send(bytes.fromhex(step["send_binary"]))
                out = {"sent": True}
            elif "recv" in step:
                try:
                    got = await asyncio.wait_for(ws.recv(), WAIT)
                    if isinstance(got, bytes):
                        out = {"binary": got.hex()}
                    else:
                        out = {"text": got}
                except websockets.ConnectionClosed as closed:
                    out = {"closed": closed.rcvd.code if closed.rcvd else None}
            elif "ping" in step:
                pong = await ws.ping(b"hi")
                await asyncio.wait_for(pong, WAIT)
                out = {"pong": True}
            elif "close" in step:
                await ws.close(step["close"])
                out = {"closed_by_us": ws.close_code}
            print(json.dumps(out), flush=True)
        try:
            await asyncio.wait_for(ws.wait_closed(), 0.2)
        except asyncio.TimeoutError:
            pass
        print(json.dumps({"end": ws.close_code}), flush=True)


async def many(url, count):
    clients = [await websockets.connect(url, open_timeout=WAIT) for _ in range(count)]
    print("ready", flush=True)

    async def one(ws):
        try:
            await asyncio.wait_for(ws.recv(), WAIT)
            return 1
        except Exception:
            return 0

    got = await asyncio.gather(*(one(ws) for ws in clients))
    print(sum(got), flush=True)
    for ws in clients:
        await ws.close()


def main():
    url, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == "dialog":
        asyncio.run(dialog(url, json.loads(arg)))
    else:
        asyncio.run(many(url, int(arg)))


main()
