#!/usr/bin/env python3
"""The slowest peers the agent can meet without one of its limits running out, for showing how
long a stop can take while a dial and a collection are under way.

A WebSocket server that reads the upgrade request, says so on standard error ("upgrade
requested") and answers it DIAL_DELAY seconds later, just inside the agent's 30-second dial
budget; and a Linode-shaped metadata service on which every answer comes just inside its time-out:
the three detection probes (DigitalOcean and AWS not found, Linode found) each after PROBE_DELAY,
every other request after REQUEST_DELAY, and every value request first refused with 401 and
answered only after the token has been renewed, so that the agent makes the most requests a
collection can hold (13 of them).

    worst_case_peers.py METADATA_ADDRESS METADATA_PORT WEBSOCKET_PORT

Both listen only on loopback or the link-local metadata address, which exists only on the
loopback device of a namespace or container with a private network.
"""
import base64
import hashlib
import http.server
import ipaddress
import socket
import sys
import threading
import time

DIAL_DELAY = 29.0  # of the 30 s dial budget
PROBE_DELAY = 1.8  # of each 2 s detection probe
REQUEST_DELAY = 4.8  # of each 5 s metadata request

DOCUMENTS = {
    "/v1/instance": "id: 12345678\ntype: g6-nanode-1\nregion: us-east\n",
    "/v1/network": "ipv4.public: 203.0.113.7/32\n",
}


def say(text):
    sys.stderr.write("worst-case peers: %s\n" % text)
    sys.stderr.flush()


class Metadata(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    refused = {}  # path -> whether the last tokened request was refused
    lock = threading.Lock()

    def answer(self, delay, status, body=""):
        time.sleep(delay)
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        if self.path == "/v1/token":
            self.answer(REQUEST_DELAY, 200, "worst-case-token")
        else:
            self.answer(REQUEST_DELAY, 404)

    def do_GET(self):
        if self.headers.get("Metadata-Token") is None:
            # A detection probe: only Linode's path is found, after the other two missed.
            self.answer(PROBE_DELAY, 200 if self.path == "/v1/instance" else 404)
            return
        if self.path not in DOCUMENTS:
            self.answer(REQUEST_DELAY, 404)
            return
        with Metadata.lock:
            refuse = not Metadata.refused.get(self.path, False)
            Metadata.refused[self.path] = refuse
        if refuse:
            self.answer(REQUEST_DELAY, 401)
        else:
            self.answer(REQUEST_DELAY, 200, DOCUMENTS[self.path])

    def log_message(self, format, *args):
        say("%s %s" % (self.address_string(), format % args))


def serve_websocket(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=upgrade, args=(connection,), daemon=True).start()


def upgrade(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        data = connection.recv(4096)
        if not data:
            return
        head += data
    say("upgrade requested")
    key = ""
    for line in head.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(
        hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    time.sleep(DIAL_DELAY)
    connection.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
    say("upgrade answered")
    while connection.recv(4096):
        pass


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: worst_case_peers.py METADATA_ADDRESS METADATA_PORT WEBSOCKET_PORT")
    address = sys.argv[1]
    parsed = ipaddress.ip_address(address)
    if not (parsed.is_loopback or str(parsed) == "169.254.169.254"):
        sys.exit("worst-case peers: refusing to listen on " + address)
    threading.Thread(target=serve_websocket, args=(int(sys.argv[3]),), daemon=True).start()
    http.server.ThreadingHTTPServer((address, int(sys.argv[2])), Metadata).serve_forever()


if __name__ == "__main__":
    main()
