#!/usr/bin/python3
"""The receiver as an operator meets it, behind its login: the fleet page rendered by headless
Chromium, with the table read back from the DOM (hostile values included), /metrics read by the
Prometheus client's own text parser, and a real Prometheus scraping it over https.

    receiver_page_test.py RECEIVER_BINARY                 run the checks (exit status 0 or 1)
    receiver_page_test.py RECEIVER_BINARY --screenshot F  write a screenshot of a sample fleet to F
"""

import asyncio
import base64
import html.parser
import json
import os
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import websockets
from prometheus_client.parser import text_string_to_metric_families

HOSTILE_ID = "i-<script>document.title='owned'</script>"
HOSTILE_USER = '"><img src=x onerror="document.title=1">'
HOSTILE_REGION = "eu-'west\"-1\n\\"
# Control characters a terminal obeys: /metrics shows them as the log does.
HOSTILE_TYPE = "t3\x1b[2J\x07\r\x00.micro"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def report(account, instance, kind="t3.micro", region="eu-west-1", ipv4="192.0.2.10", user="ops"):
    return json.dumps({"instance_id": instance, "instance_type": kind, "user_id": user,
                       "account_id": account, "ipv4": ipv4, "region": region,
                       "launch_time": "2026-12-01T08:00:00Z", "report_time": "2026-12-15T20:00:00Z"})


async def send_reports(url, messages):
    for message in messages:
        async with websockets.connect(url) as connection:
            await connection.send(message)


async def send_over_one_connection(url, messages):
    async with websockets.connect(url) as connection:
        for message in messages:
            await connection.send(message)


def wait_until(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


VIEWER, PASSWORD = "viewer", "correct horse:battery"
LIMITED = ("acc-b-viewer", "only b")


def trusting_context():
    """TLS that takes the test's own certificate, which no trust store holds."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def get(url, login=(VIEWER, PASSWORD)):
    request = urllib.request.Request(url)
    if login:
        token = base64.b64encode(("%s:%s" % login).encode()).decode()
        request.add_header("Authorization", "Basic " + token)
    with urllib.request.urlopen(request, timeout=10, context=trusting_context()) as answer:
        return answer.read().decode()


def status_of(url, login):
    try:
        get(url, login)
        return 200
    except urllib.error.HTTPError as refused:
        return refused.code


def make_users(work, users):
    """An htpasswd file of `users` ({name: password}) as the README says to make one."""
    path = os.path.join(work, "web-users")
    for index, (user, password) in enumerate(users.items()):
        subprocess.run(["htpasswd", "-B", "-C", "4", "-b"] + (["-c"] if index == 0 else [])
                       + [path, user, password], check=True, capture_output=True)
    os.chmod(path, 0o600)
    return path


class Receiver:
    def __init__(self, binary, database, users, extra=()):
        self.port = free_port()
        self.process = subprocess.Popen(
            [binary, "-listen", "127.0.0.1:%d" % self.port, "-quiet", "-db", database,
             "-web-users", users] + list(extra),
            stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        if "listening on" not in line:
            raise AssertionError("the receiver did not start: " + line)
        tls = "-cert" in extra
        self.base = "%s://127.0.0.1:%d/" % ("https" if tls else "http", self.port)
        self.ws = "%s://127.0.0.1:%d/ws" % ("wss" if tls else "ws", self.port)

    def instances(self):
        return json.loads(get(self.base + "api/instances"))

    def stop(self):
        self.process.terminate()
        if self.process.wait(10) != 0:
            raise AssertionError("the receiver ended with status %d" % self.process.returncode)


def with_stale_instances(binary, database, users, messages):
    """Has `messages` reported and stored, then makes them ten minutes old in the database, as a
    receiver stopped for that long would find them when it starts again."""
    receiver = Receiver(binary, database, users)
    try:
        asyncio.run(send_reports(receiver.ws, messages))
        wait_until(lambda: len(receiver.instances()["instances"]) == len(messages), "the reports")
    finally:
        receiver.stop()
    with sqlite3.connect(database) as db:
        db.execute("UPDATE instances SET last_seen_ms = last_seen_ms - 600000")
    db.close()


def chromium(arguments):
    profile = tempfile.mkdtemp(prefix="nimbrel-chromium-")
    try:
        return subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-background-networking", "--no-first-run", "--user-data-dir=" + profile,
             "--virtual-time-budget=5000"] + arguments,
            capture_output=True, text=True, timeout=120, check=True).stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class TableReader(html.parser.HTMLParser):
    """The rows of the page's tables as {column: text} (the instance table's in `rows`, the others
    by the id of their body in `tables`), the links' addresses by id, and every element name."""
    def __init__(self):
        super().__init__()
        self.rows, self.elements, self.texts, self.tables, self.links = [], [], {}, {}, {}
        self._table = None
        self._cell = None
        self._id = None
    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.elements.append(tag)
        self._id = attrs.get("id")
        if tag == "a" and self._id:
            self.links[self._id] = attrs.get("href")
        if tag == "tbody":
            self._table = self.rows if self._id is None else self.tables.setdefault(self._id, [])
        elif tag == "tr" and self._table is not None:
            self._table.append({})
        elif tag == "td" and self._table is not None:
            self._cell = attrs.get("data-column") or str(len(self._table[-1]))
            self._table[-1][self._cell] = ""
    def handle_endtag(self, tag):
        if tag == "tbody":
            self._table = None
        elif tag == "td":
            self._cell = None
    def handle_data(self, data):
        if self._cell is not None:
            self._table[-1][self._cell] += data
        elif self._id:
            self.texts[self._id] = self.texts.get(self._id, "") + data


def with_login(url, login=(VIEWER, PASSWORD)):
    """`url` with the user and password in it, which Chromium sends as Basic authorization and
    keeps for the page's own requests."""
    parts = urllib.parse.urlsplit(url)
    credentials = ":".join(urllib.parse.quote(part, safe="") for part in login)
    return parts._replace(netloc=credentials + "@" + parts.netloc).geturl()


def authorized(url, login=(VIEWER, PASSWORD)):
    request = urllib.request.Request(url)
    token = base64.b64encode(("%s:%s" % login).encode()).decode()
    request.add_header("Authorization", "Basic " + token)
    return request


def read_page(url, login=(VIEWER, PASSWORD)):
    reader = TableReader()
    reader.feed(chromium(["--dump-dom", with_login(url, login) if login else url]))
    return reader


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run_checks(binary):
    work = tempfile.mkdtemp(prefix="nimbrel-page-")
    database = os.path.join(work, "fleet.db")
    users = make_users(work, {VIEWER: PASSWORD, LIMITED[0]: LIMITED[1]})
    accounts = os.path.join(work, "web-accounts")
    with open(accounts, "w", encoding="utf-8") as out:
        out.write("# the viewer of acc-b alone\n%s acc-b\n" % LIMITED[0])
    with_stale_instances(binary, database, users,
                         [report("acc-a", "i-quiet", region="us-east-1")])
    receiver = Receiver(binary, database, users, ["-web-accounts", accounts])
    try:
        check(receiver.instances()["counts"]["stale"] == 1, "restored: %r" % receiver.instances())
        for login in [None, (VIEWER, "wrong"), ("nobody", PASSWORD)]:
            for path in ["", "api/instances", "metrics"]:
                # Refused: 401, or 429 once this address has been refused five times of late.
                check(status_of(receiver.base + path, login) in (401, 429),
                      "%s open to %r" % (path, login))
        # This address was refused six times: the viewer's own login from it waits for the second
        # it earns back.
        wait_until(lambda: status_of(receiver.base + "metrics", (VIEWER, PASSWORD)) == 200,
                   "the viewer let in again after the refusals")
        check(status_of(receiver.base + "healthz", None) == 200, "/healthz asks for a login")
        # Without the login the page shows nothing of the fleet.
        check(read_page(receiver.base, login=None).rows == [], "rows shown without a login")
        asyncio.run(send_reports(receiver.ws, [
            report("acc-a", HOSTILE_ID, kind=HOSTILE_TYPE, user=HOSTILE_USER,
                   region=HOSTILE_REGION),
            report("acc-b", "i-0b1", kind="m5.large", ipv4="198.51.100.4"),
            report("acc-b", "i-0b2", kind="m5.large", ipv4="198.51.100.5"),
            "not a report",
        ]))
        wait_until(lambda: len(receiver.instances()["instances"]) == 4, "four instances")

        page = read_page(receiver.base)
        rows = {row["instance_id"]: row for row in page.rows}
        check(set(rows) == {"i-quiet", HOSTILE_ID, "i-0b1", "i-0b2"}, "rows: %r" % page.rows)
        hostile = rows[HOSTILE_ID]
        check(hostile["user_id"] == HOSTILE_USER, "user shown as %r" % hostile["user_id"])
        check(hostile["region"] == HOSTILE_REGION, "region shown as %r" % hostile["region"])
        check(hostile["account_id"] == "acc-a" and hostile["state"] == "reporting", repr(hostile))
        check(rows["i-quiet"]["state"] == "stale", repr(rows["i-quiet"]))
        check(rows["i-0b1"]["public_ipv4"] == "198.51.100.4", repr(rows["i-0b1"]))
        check(rows["i-0b1"]["last_seen"].endswith(" s ago"), repr(rows["i-0b1"]))
        check("img" not in page.elements, "a value became an element: %r" % page.elements)
        check(page.elements.count("script") == 1, "scripts: %d" % page.elements.count("script"))
        counts = [page.texts.get("count-" + state, "").strip() for state in ("reporting", "stale")]
        check(counts == ["3", "1"],
              "summary: %r" % page.texts)

        # Filter and sort as the page's own controls keep them, in the address.
        filtered = read_page(receiver.base + "#q=acc-b&sort=instance_id&dir=desc")
        check([row["instance_id"] for row in filtered.rows] == ["i-0b2", "i-0b1"],
              "filtered: %r" % filtered.rows)
        stale = read_page(receiver.base + "#state=stale")
        check([row["instance_id"] for row in stale.rows] == ["i-quiet"], "stale: %r" % stale.rows)

        metrics = get(receiver.base + "metrics")
        controls = [c for c in metrics if c != "\n" and (ord(c) < 0x20 or ord(c) == 0x7f)]
        check(not controls, "control characters in the metrics: %r" % controls)
        families = {family.name: family for family in text_string_to_metric_families(metrics)}
        last = families["nimbrel_instance_last_report_timestamp_seconds"].samples
        labels = {sample.labels["instance_id"]: sample.labels for sample in last}
        check(labels[HOSTILE_ID]["region"] == HOSTILE_REGION, "labels: %r" % labels[HOSTILE_ID])
        check(labels[HOSTILE_ID]["instance_type"] == "t3\\x1b[2J\\x07\\r\\x00.micro",
              "labels: %r" % labels[HOSTILE_ID])
        check(set(labels) == set(rows), "instances in the metrics: %r" % sorted(labels))
        states = {s.labels["state"]: s.value for s in families["nimbrel_instances"].samples}
        check(states == {"reporting": 3, "stale": 1, "gone": 0}, "states: %r" % states)
        received = families["nimbrel_reports_received"].samples[0].value
        check(received == 3, "received since the start: %r" % received)
        rejected = {s.labels["reason"]: s.value
                    for s in families["nimbrel_reports_rejected"].samples
                    if s.name == "nimbrel_reports_rejected_total"}
        check(rejected["not_json"] == 1 and sum(rejected.values()) == 1, "rejected: %r" % rejected)
        delay = families["nimbrel_report_store_delay_seconds"]
        check(delay.type == "histogram", "delay is a " + delay.type)
        count = [s.value for s in delay.samples if s.name.endswith("_count")][0]
        check(count == 3, "delay count: %r" % count)
        for name in ["nimbrel_connections_open", "nimbrel_store_commits", "nimbrel_store_errors"]:
            check(name in families, name + " missing")

        # The account filter is the account's own: acc-b is no text of acc-a's rows.
        of_b = read_page(receiver.base + "#account=acc-b&state=reporting")
        check(sorted(row["instance_id"] for row in of_b.rows) == ["i-0b1", "i-0b2"],
              "account acc-b: %r" % of_b.rows)
        # The summary's counts are links that apply their filter.
        by_account = {row["0"]: row for row in of_b.tables["by-account"]}
        check(by_account["acc-a"]["2"] == "1", "by account: %r" % by_account)
        # An instance's history, opened by its address; the CSV links carry the filters.
        opened = read_page(receiver.base + "#instance_account=acc-a&instance=i-quiet")
        check(opened.texts.get("history-name", "").startswith("i-quiet"), repr(opened.texts))
        check([row["1"] for row in opened.tables["history-rows"]] == ["stale", "appeared"],
              "history: %r" % opened.tables["history-rows"])
        events = [row["3"] for row in opened.tables["events"]]
        check(events[:1] == ["appeared"] and "stale" in events, "events: %r" % events)
        check(of_b.links["link-csv"].endswith("api/instances?state=reporting&account=acc-b&format=csv"),
              "CSV link: %r" % of_b.links["link-csv"])
        csv = urllib.request.urlopen(authorized(of_b.links["link-csv"]), timeout=10)
        check(csv.headers["Content-Type"] == "text/csv; charset=utf-8" and
              csv.headers["Content-Disposition"] == 'attachment; filename="nimbrel-instances.csv"',
              "CSV headers: %r" % dict(csv.headers))
        lines = csv.read().decode().splitlines()
        check(len(lines) == 3 and lines[1].startswith("acc-b,i-0b1,m5.large"), "CSV: %r" % lines)
        # A viewer limited to acc-b: their page, counts and CSV hold nothing of acc-a, whose
        # instance opened by its address has no history for them, and the metrics are refused.
        limited = read_page(receiver.base + "#instance_account=acc-a&instance=i-quiet", LIMITED)
        check(sorted(row["instance_id"] for row in limited.rows) == ["i-0b1", "i-0b2"],
              "limited rows: %r" % limited.rows)
        check([row["0"] for row in limited.tables["by-account"]] == ["acc-b"],
              "limited summary: %r" % limited.tables["by-account"])
        check(limited.texts.get("count-stale", "").strip() == "0", "limited counts: %r" % limited.texts)
        check(limited.tables["history-rows"] == [], "history shown: %r" % limited.tables)
        check({row["1"] for row in limited.tables["events"]} == {"acc-b"}, "limited events")
        csv = urllib.request.urlopen(authorized(limited.links["link-csv"], LIMITED), timeout=10)
        check("acc-a" not in csv.read().decode(), "acc-a in the limited CSV")
        check(status_of(receiver.base + "metrics", LIMITED) == 403, "metrics open to a limited viewer")
        # A fleet larger than a page: the page holds one page of rows and pages on the server.
        more = 1500
        asyncio.run(send_over_one_connection(
            receiver.ws, [report("acc-c", "i-c%04d" % i) for i in range(more)]))
        wait_until(lambda: receiver.instances()["counts"]["reporting"] == 3 + more, "more instances")
        large = read_page(receiver.base)
        check(len(large.rows) == 100, "rows of a large fleet: %d" % len(large.rows))
        check(large.texts.get("rows") == "1\u2013100 of %d" % (4 + more), repr(large.texts.get("rows")))
        third = read_page(receiver.base + "#sort=instance_id&dir=desc&page=3")
        check([row["instance_id"] for row in third.rows[:2]] == ["i-c1300", "i-c1299"],
              "third page: %r" % [row["instance_id"] for row in third.rows[:2]])
        print("PASS: the page shows the fleet and every value as text; the metrics parse")
    finally:
        receiver.stop()
        shutil.rmtree(work, ignore_errors=True)


def prometheus_query(port, query):
    url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.parse.quote(query))
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.loads(answer.read().decode())["data"]["result"]


def scraped_by_prometheus(binary):
    """A real Prometheus scrapes /metrics over https with basic_auth: with the right password it
    reads the fleet, with a wrong one the target is down and the receiver counts the refusals."""
    work = tempfile.mkdtemp(prefix="nimbrel-prometheus-")
    certificate, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True)
    users = make_users(work, {"prometheus": "scrape-secret"})
    receiver = Receiver(binary, os.path.join(work, "fleet.db"), users,
                        ["-cert", certificate, "-key", key])
    prometheus = None
    try:
        async def send():
            async with websockets.connect(receiver.ws, ssl=trusting_context()) as connection:
                await connection.send(report("acc-p", "i-scraped"))
        asyncio.run(send())
        target = "127.0.0.1:%d" % receiver.port
        jobs = {"nimbrel": "scrape-secret", "nimbrel-wrong": "guessed"}
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as out:
            out.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n")
            for job, password in jobs.items():
                out.write("  - job_name: %s\n    scheme: https\n"
                          "    basic_auth: {username: prometheus, password: %s}\n"
                          "    tls_config: {ca_file: %s}\n"
                          "    static_configs: [{targets: ['%s']}]\n"
                          % (job, password, certificate, target))
        port = free_port()
        prometheus = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + work + "/data",
             "--web.listen-address=127.0.0.1:%d" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up():
            try:
                return {r["metric"]["job"]: r["value"][1] for r in prometheus_query(port, "up")}
            except OSError:
                return {}
        wait_until(lambda: len(up()) == 2, "both scrapes", timeout=60)
        check(up() == {"nimbrel": "1", "nimbrel-wrong": "0"}, "up: %r" % up())
        reporting = prometheus_query(port, 'nimbrel_instances{state="reporting"}')
        check([r["value"][1] for r in reporting] == ["1"], "scraped: %r" % reporting)
        families = {family.name: family for family in text_string_to_metric_families(
            get(receiver.base + "metrics", ("prometheus", "scrape-secret")))}
        failed = families["nimbrel_web_logins_failed"].samples[0].value
        check(failed >= 1, "failed logins: %r" % failed)
        print("PASS: Prometheus scrapes over https with basic_auth; a wrong password is refused")
    finally:
        if prometheus:
            prometheus.terminate()
            prometheus.wait(30)
        receiver.stop()
        shutil.rmtree(work, ignore_errors=True)


def screenshot(binary, path):
    work = tempfile.mkdtemp(prefix="nimbrel-page-")
    database = os.path.join(work, "fleet.db")
    users = make_users(work, {VIEWER: PASSWORD})
    with_stale_instances(binary, database, users, [
        report("acme-prod", "i-0f3a9c1e77d2b4a01", "t3.medium", "eu-west-1", "203.0.113.21", "ops"),
        report("acme-prod", "i-09bd21c4f0e6a7731", "c6i.large", "eu-west-1", "203.0.113.22", "ops"),
    ])
    receiver = Receiver(binary, database, users)
    try:
        asyncio.run(send_reports(receiver.ws, [
            report("acme-prod", "i-0a1b2c3d4e5f60718", "t3.medium", "us-east-1", "198.51.100.7", "ops"),
            report("acme-prod", "i-0c7e4d2a9b8f10234", "m6i.xlarge", "us-east-1", "198.51.100.8", "ops"),
            report("acme-dev", "48213377", "g6-standard-2", "us-east", "192.0.2.45", "dev"),
            report("acme-dev", "48213391", "g6-nanode-1", "eu-central", "192.0.2.46", "dev"),
            report("acme-dev", "412055873", "s-2vcpu-4gb", "fra1", "192.0.2.90", "dev"),
        ]))
        wait_until(lambda: len(receiver.instances()["instances"]) == 7, "seven instances")
        # One of the stale instances' history open, as a link to it opens it.
        chromium(["--screenshot=" + os.path.abspath(path), "--window-size=1280,1100",
                  "--hide-scrollbars", with_login(receiver.base) +
                  "#sort=down_since&instance_account=acme-prod&instance=i-09bd21c4f0e6a7731"])
        print("wrote " + path)
    finally:
        receiver.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "--screenshot":
        screenshot(sys.argv[1], sys.argv[3])
    elif len(sys.argv) == 2:
        run_checks(sys.argv[1])
        scraped_by_prometheus(sys.argv[1])
    else:
        sys.exit(__doc__)
