#!/usr/bin/python3
"""WebSocket client that proves tests/fixtures/wsserver.py (python3-websockets).

  wsclient.py --url URL --log FILE [--ca PEM] [--steps JSON]
              [--header "Name: value"]... [--subprotocol P]
              [--open-timeout S] [--raw-upgrade]

Connects (TLS verified against --ca for wss://), runs the steps, closes with
1000 unless the connection is closed already, and logs events to --log in
the format of peercommon.py:
  open      status subprotocol h=...   the upgrade was answered with 101
  refused   status h=...               the upgrade was answered otherwise
  error     text                       connect or step failure
  recv      opcode len logged payload sha256
  pong      payload                    ping_timeout
  recv_timeout
  closed    code reason                how the connection ended
  answer    status head                (--raw-upgrade: the raw answer of one
                                       hand-written upgrade request; nothing
                                       else is done)
Steps (JSON list): {"send": TEXT} {"send_b64": B64} {"send_size": N,
"pattern": P} (optional "binary": true), {"fragments": [TEXT, ...]}
(sent as one fragmented message: the library adds an empty final frame),
{"recv": N, "timeout_ms": T}, {"ping": TEXT, "timeout_ms": T},
{"close": CODE, "reason": TEXT}, {"wait_closed": true, "timeout_ms": T},
{"sleep_ms": N}, {"raw_b64": B64} (bytes written past the library).
"""

import argparse
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import peercommon  # noqa: E402
import wsserver  # noqa: E402

import websockets  # noqa: E402
import websockets.exceptions  # noqa: E402

LOG_MAX = 1 << 20


def tls_context(args):
    ctx = ssl.create_default_context(cafile=args.ca) if args.ca else ssl.create_default_context()
    return ctx


def raw_upgrade(args, log):
    u = urllib.parse.urlsplit(args.url)
    sock = socket.create_connection((u.hostname, u.port), timeout=args.open_timeout)
    if u.scheme == "wss":
        sock = tls_context(args).wrap_socket(sock, server_hostname=u.hostname)
    key = base64.b64encode(os.urandom(16)).decode("ascii")
    path = (u.path or "/") + ("?" + u.query if u.query else "")
    req = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (path, u.hostname, u.port, key))
    req += "".join(h + "\r\n" for h in args.header) + "\r\n"
    sock.sendall(req.encode("latin-1"))
    head = peercommon.Reader(sock).read_head() or b""
    status = int(head.split(b" ", 2)[1]) if head.count(b" ") >= 2 else 0
    log.write([("ev", "answer"), ("status", status), ("head", head)])
    sock.close()


async def run(args, log):
    steps = json.loads(args.steps)
    headers = [tuple(s.strip() for s in h.split(":", 1)) for h in args.header]
    kwargs = dict(extra_headers=headers, max_size=None, compression=None, ping_interval=None,
                  open_timeout=args.open_timeout, close_timeout=5)
    if args.url.startswith("wss:"):
        kwargs["ssl"] = tls_context(args)
    if args.subprotocol:
        kwargs["subprotocols"] = [args.subprotocol]
    try:
        ws = await websockets.connect(args.url, **kwargs)
    except websockets.exceptions.InvalidStatusCode as e:
        log.write([("ev", "refused"), ("status", e.status_code)], list(e.headers.raw_items()))
        return
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
        log.write([("ev", "error"), ("text", "%s: %s" % (type(e).__name__, e))])
        return
    log.write([("ev", "open"), ("status", 101), ("subprotocol", ws.subprotocol or "")],
              list(ws.response_headers.raw_items()))
    try:
        for step in steps:
            await one_step(ws, step, log)
        if not ws.closed:
            await ws.close(1000)
    except websockets.exceptions.ConnectionClosed:
        pass
    await ws.wait_closed()
    log.write([("ev", "closed"), ("code", ws.close_code if ws.close_code is not None else -1),
               ("reason", ws.close_reason or "")])


async def one_step(ws, step, log):
    timeout = step.get("timeout_ms", 30000) / 1000.0
    if "send" in step or "send_b64" in step or "send_size" in step:
        opcode, data = wsserver.message_of(step)
        await ws.send(data.decode("utf-8") if opcode == wsserver.OP_TEXT else data)
    elif "fragments" in step:
        await ws.send([str(p) for p in step["fragments"]])
    elif "recv" in step:
        for _ in range(int(step["recv"])):
            try:
                msg = await asyncio.wait_for(ws.recv(), timeout)
            except asyncio.TimeoutError:
                log.write([("ev", "recv_timeout")])
                return
            data = msg.encode("utf-8") if isinstance(msg, str) else msg
            log.write([("ev", "recv"), ("opcode", 1 if isinstance(msg, str) else 2)] +
                      wsserver.payload_fields(data, LOG_MAX))
    elif "ping" in step:
        waiter = await ws.ping(str(step["ping"]).encode("utf-8"))
        try:
            await asyncio.wait_for(waiter, timeout)
            log.write([("ev", "pong"), ("payload", str(step["ping"]))])
        except asyncio.TimeoutError:
            log.write([("ev", "ping_timeout")])
    elif "close" in step:
        await ws.close(int(step["close"]), step.get("reason", ""))
    elif "wait_closed" in step:
        try:
            await asyncio.wait_for(ws.wait_closed(), timeout)
        except asyncio.TimeoutError:
            log.write([("ev", "error"), ("text", "not closed in time")])
    elif "sleep_ms" in step:
        await asyncio.sleep(step["sleep_ms"] / 1000.0)
    elif "raw_b64" in step:  # bytes past the library, as if a frame
        ws.transport.write(base64.b64decode(step["raw_b64"]))
    else:
        log.write([("ev", "error"), ("text", "unknown step %s" % json.dumps(step))])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ca", default="")
    p.add_argument("--steps", default="[]")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--subprotocol", default="")
    p.add_argument("--open-timeout", type=float, default=10)
    p.add_argument("--raw-upgrade", action="store_true")
    args = p.parse_args()
    log = peercommon.RequestLog(args.log)
    if args.raw_upgrade:
        raw_upgrade(args, log)
    else:
        asyncio.run(run(args, log))


if __name__ == "__main__":
    main()
