"""A WebSocket server for the tests: prints every text message it receives as one line.

Usage: websocket_print_server.py ADDRESS PORT [CERT KEY]
Prints "listening" once it accepts connections; serves TLS when a certificate is given.
"""
import asyncio
import ssl
import sys

import websockets


async def print_messages(websocket, path=None):
    try:
        async for message in websocket:
            print(message, flush=True)
    except websockets.ConnectionClosed:
        pass  # the agent closes without a close frame


async def main():
    address, port = sys.argv[1], int(sys.argv[2])
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    async with websockets.serve(print_messages, address, port, ssl=context):
        print("listening", flush=True)
        await asyncio.Future()


asyncio.run(main())
