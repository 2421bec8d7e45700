#!/usr/bin/env python3
"""Holds many WebSocket agents (ws or wss) open against a receiver on this machine.

Each agent opens its connection, reports at once and then once an interval (the fleet's reports
spread evenly over it), and ends with the run. It reads nothing back: the receiver only sends
control frames. Prints how many connected, how many reports went out and the errors. Loopback
only, bounded in agents and time, so that a forgotten run stops by itself.
"""
import argparse
import asyncio
import base64
import ipaddress
import json
import os
import ssl
import struct
import sys
import time

MAX_AGENTS = 19500
MAX_SECONDS = 900


def frame(text):
    """A masked text frame, as a client sends it."""
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


def report(tag, index, account=None):
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    return json.dumps({
        "instance_id": f"i-hold-{tag}-{index}", "instance_type": "t3.micro",
        "user_id": "load-user", "account_id": account or f"load-account-{index % 20}",
        "ipv4": f"198.51.{100 + index // 250 % 100}.{index % 250}", "region": "us-east-1",
        "launch_time": now, "report_time": now})


async def agent(args, index, tls, dials, counts, end):
    source = str(ipaddress.ip_address(args.source) + index % args.sources)
    try:
        async with dials:
            reader, writer = await asyncio.open_connection(
                args.address, args.port, ssl=tls, server_hostname="localhost" if tls else None,
                local_addr=(source, 0))
            key = base64.b64encode(os.urandom(16)).decode()
            writer.write((f"GET {args.path} HTTP/1.1\r\nHost: {args.address}:{args.port}\r\n"
                          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            head = await reader.readuntil(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 101"):
                raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
        counts["connected"] += 1
        offset = args.interval * index / args.agents
        writer.write(frame(report(args.tag, index, args.account)))
        await writer.drain()
        counts["sent"] += 1
        await asyncio.sleep(offset)
        while time.monotonic() + args.interval < end:
            writer.write(frame(report(args.tag, index, args.account)))
            await writer.drain()
            counts["sent"] += 1
            await asyncio.sleep(args.interval)
        await asyncio.sleep(max(0.0, end - time.monotonic()))
        writer.close()
    except (OSError, asyncio.IncompleteReadError, ConnectionError) as failed:
        counts["errors"] += 1
        if counts["errors"] <= 3:
            print(f"agent {index}: {failed}", file=sys.stderr)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-address", default="127.0.0.1")
    parser.add_argument("-port", type=int, default=8080)
    parser.add_argument("-path", default="/ws")
    parser.add_argument("-agents", type=int, default=100)
    parser.add_argument("-interval", type=float, default=30)
    parser.add_argument("-duration", type=float, default=120, help="seconds the run lasts")
    parser.add_argument("-source", default="127.0.0.2", help="first local address")
    parser.add_argument("-sources", type=int, default=1)
    parser.add_argument("-ca", help="with it, wss verified against this certificate")
    parser.add_argument("-cert", help="with -key: the client certificate every agent presents")
    parser.add_argument("-key")
    parser.add_argument("-account", help="the account every report names (its certificate's)")
    parser.add_argument("-tag", default="h")
    args = parser.parse_args()
    if not 1 <= args.agents <= MAX_AGENTS or not 0 < args.duration <= MAX_SECONDS:
        parser.error(f"1 to {MAX_AGENTS} agents, at most {MAX_SECONDS} s")
    if not ipaddress.ip_address(args.address).is_loopback:
        parser.error("loopback only")
    tls = ssl.create_default_context(cafile=args.ca) if args.ca else None
    if tls and args.cert:
        tls.load_cert_chain(args.cert, args.key)
    counts = {"connected": 0, "sent": 0, "errors": 0}
    end = time.monotonic() + args.duration
    dials = asyncio.Semaphore(200)
    await asyncio.gather(*(agent(args, i, tls, dials, counts, end) for i in range(args.agents)))
    print(f"{args.tag}: {counts['connected']} connected, {counts['sent']} reports sent, "
          f"{counts['errors']} errors")
    return 0 if counts["errors"] == 0 and counts["connected"] == args.agents else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
