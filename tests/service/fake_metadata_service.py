#!/usr/bin/env python3
"""An AWS-shaped instance-metadata service for trying out the installed unit.

Serves the token PUT and the four metadata documents the agent reads, and 404 for everything
else, so the agent's provider detection settles on AWS. It refuses to listen anywhere but on
loopback or on the link-local metadata address, which only ever exists on the loopback device
of a container with a private network.

    fake_metadata_service.py [ADDRESS [PORT]]    (default 169.254.169.254 80)
"""
import http.server
import ipaddress
import sys

TOKEN = "fake-token-for-the-service-check"
DOCUMENTS = {
    "/latest/meta-data/": "instance-id\ninstance-type\nplacement/\npublic-ipv4\n",
    "/latest/meta-data/instance-id": "i-0service0check",
    "/latest/meta-data/instance-type": "t3.nano",
    "/latest/meta-data/placement/region": "eu-test-1",
    "/latest/meta-data/public-ipv4": "203.0.113.7",
}


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body=""):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        if self.path == "/latest/api/token":
            self.answer(200, TOKEN)
        else:
            self.answer(404)

    def do_GET(self):
        if self.path not in DOCUMENTS:
            self.answer(404)
        elif self.path != "/latest/meta-data/" and self.headers.get("X-aws-ec2-metadata-token") != TOKEN:
            self.answer(401)
        else:
            self.answer(200, DOCUMENTS[self.path])

    def log_message(self, format, *args):
        sys.stderr.write("fake metadata: %s %s\n" % (self.address_string(), format % args))
        sys.stderr.flush()


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "169.254.169.254"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 80
    parsed = ipaddress.ip_address(address)
    if not (parsed.is_loopback or str(parsed) == "169.254.169.254"):
        sys.exit("fake metadata: refusing to listen on " + address)
    http.server.ThreadingHTTPServer((address, port), Handler).serve_forever()


if __name__ == "__main__":
    main()
