#include "receiver/web/fleet_page.h"

#include <openssl/evp.h>

#include <string_view>

#include "base/base64.h"

namespace nimbrel::receiver {
namespace {

constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Nimbrel fleet</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d2330; background: #f6f7f9; }
h1 { font-size: 1.4em; margin: 0 0 .6em; display: flex; gap: 1em; align-items: baseline; }
h1 nav { font-size: .6em; font-weight: normal; display: flex; gap: .8em; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em; }
a { color: #1d4ed8; }
#summary { display: flex; flex-wrap: wrap; gap: .8em; margin-bottom: 1em; }
.card { background: #fff; border: 1px solid #d8dce3; border-radius: 6px; padding: .6em .9em; min-width: 8em; }
.card a.count { display: block; font-size: 1.6em; font-weight: 600; text-decoration: none; }
.card table { border: 0; width: auto; }
.card td { border: 0; padding: .05em .4em .05em 0; white-space: nowrap; }
.card .list { max-height: 9em; overflow: auto; }
.controls { display: flex; flex-wrap: wrap; gap: .6em; margin-bottom: .6em; align-items: center; }
.controls input { flex: 1; min-width: 10em; max-width: 20em; padding: .3em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: .35em .6em; border-bottom: 1px solid #e3e6eb; white-space: pre-wrap; word-break: break-all; }
#instances th { cursor: pointer; user-select: none; background: #eef0f4; }
th[aria-sort="ascending"]::after { content: " \25B2"; }
th[aria-sort="descending"]::after { content: " \25BC"; }
.state { font-weight: 600; border-radius: 4px; padding: .1em .5em; }
.state-reporting { color: #0b6b2b; background: #dff5e6; }
.state-stale { color: #8a5a00; background: #fff1cc; }
.state-gone { color: #9b1c1c; background: #fde2e2; }
#status, .pager { color: #5b6473; font-size: .9em; }
.pager { display: flex; gap: .6em; align-items: center; margin: .4em 0; }
#history { background: #fff; border: 1px solid #d8dce3; border-radius: 6px; padding: .4em .9em .9em; margin: 1em 0; }
#chart { background: #fff; border: 1px solid #d8dce3; border-radius: 6px; }
#chart .reporting { stroke: #0b6b2b; } #chart .stale { stroke: #c98a00; } #chart .gone { stroke: #9b1c1c; }
#chart polyline { fill: none; stroke-width: 1.5; }
</style>
</head>
<body>
<h1>Nimbrel fleet <nav><a id="link-api" href="api/instances">API</a><a id="link-csv" href="api/instances?format=csv">CSV</a><a id="link-events-csv" href="api/events?format=csv">events CSV</a><a href="metrics">metrics</a></nav></h1>
<div id="summary">
<div class="card"><div>Reporting</div><a class="count" id="count-reporting" href="#state=reporting">0</a></div>
<div class="card"><div>Stale</div><a class="count" id="count-stale" href="#state=stale">0</a></div>
<div class="card"><div>Gone</div><a class="count" id="count-gone" href="#state=gone">0</a></div>
<div class="card"><div>By account (reporting / stale / gone)</div><div class="list"><table><tbody id="by-account"></tbody></table></div></div>
<div class="card"><div>By region</div><div class="list"><table><tbody id="by-region"></tbody></table></div></div>
<div class="card"><div>By type</div><div class="list"><table><tbody id="by-type"></tbody></table></div></div>
<div class="card"><div>Last day</div><svg id="chart" width="240" height="80" viewBox="0 0 240 80" role="img" aria-label="reporting, stale and gone over the last day"></svg></div>
</div>
<section id="history" hidden>
<h2>History of <span id="history-name"></span> <a id="history-close" href="#">close</a></h2>
<table><thead><tr><th>Time</th><th>Event</th><th>Before</th><th>After</th></tr></thead><tbody id="history-rows"></tbody></table>
<div class="pager"><button id="history-older" type="button">older</button><a id="history-csv" href="#">CSV</a></div>
</section>
<div class="controls">
<input id="filter" type="search" placeholder="Filter: any text in a row" aria-label="Filter">
<select id="state-filter" aria-label="State">
<option value="">every state</option><option value="reporting">reporting</option>
<option value="stale">stale</option><option value="gone">gone</option>
</select>
<span id="filters"></span>
<span id="status">loading</span>
</div>
<table id="instances">
<thead><tr>
<th data-key="instance_id">ID</th><th data-key="instance_type">Type</th><th data-key="region">Region</th>
<th data-key="public_ipv4">IPv4</th><th data-key="account_id">Account</th><th data-key="user_id">User</th>
<th data-key="last_seen">Last seen</th><th data-key="down_since">Down since</th><th data-key="state">State</th>
</tr></thead>
<tbody></tbody>
</table>
<div class="pager"><button id="previous" type="button">previous</button><span id="rows"></span><button id="next" type="button">next</button></div>
<h2>Events <span id="events-of"></span></h2>
<table><thead><tr><th>Time</th><th>Account</th><th>Instance</th><th>Event</th><th>Before</th><th>After</th></tr></thead><tbody id="events"></tbody></table>
<div class="pager"><button id="events-newer" type="button">newest</button><button id="events-older" type="button">older</button></div>
<script>)html";

// Only textContent carries values into the page; nothing from a report is ever parsed as HTML, and
// every address is built by URLSearchParams. The page holds one page of rows, the counts and a
// page of events, whatever the fleet's size: the server filters, sorts, pages and counts.
constexpr std::string_view kScript = R"js(
"use strict";
const PAGE_ROWS = 100;
const EVENT_ROWS = 20;
const columns = ["instance_id", "instance_type", "region", "public_ipv4", "account_id", "user_id", "last_seen", "down_since", "state"];
const filterNames = ["state", "account", "region", "type", "q"];
const states = ["reporting", "stale", "gone"];
// `now` is the receiver's time of the last answer: "12 s ago" never trusts the browser's clock.
const view = { sort: "account_id", descending: false, page: 0, filters: {}, open: null, now: 0 };
const here = location.origin + location.pathname;

function api(path, params) {
  // Without the page's user and password (a page opened as https://user:password@host/ has them):
  // fetch refuses an address that holds them, and the browser sends the login it keeps.
  const url = new URL(path, here);
  url.search = params.toString();
  return url.href;
}

function readHash() {
  const params = new URLSearchParams(location.hash.slice(1));
  view.sort = columns.includes(params.get("sort")) ? params.get("sort") : "account_id";
  view.descending = params.get("dir") === "desc";
  view.page = Math.max(0, (parseInt(params.get("page"), 10) || 1) - 1);
  view.filters = {};
  for (const name of filterNames) if (params.get(name)) view.filters[name] = params.get(name);
  view.open = params.has("instance") ? { account: params.get("instance_account") || "", id: params.get("instance") } : null;
  document.getElementById("filter").value = view.filters.q || "";
  document.getElementById("state-filter").value = view.filters.state || "";
}

// The page's address for a view: `change` sets (or with "" removes) filters, the sort or the open
// instance; a new filter starts again from the first page.
function hashFor(change) {
  const params = new URLSearchParams();
  const filters = Object.assign({}, view.filters);
  let page = view.page;
  for (const name of filterNames) if (name in change) { page = 0; if (change[name]) filters[name] = change[name]; else delete filters[name]; }
  for (const name of filterNames) if (filters[name]) params.set(name, filters[name]);
  const sort = change.sort || view.sort;
  if (sort !== "account_id") params.set("sort", sort);
  if ("descending" in change ? change.descending : view.descending) params.set("dir", "desc");
  if ("page" in change) page = change.page;
  if (page > 0) params.set("page", String(page + 1));
  const open = "open" in change ? change.open : view.open;
  if (open) { params.set("instance_account", open.account); params.set("instance", open.id); }
  return "#" + params.toString();
}

function go(change) {
  history.replaceState(null, "", hashFor(change));
  readHash();
  load();
}

function ago(seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return seconds + " s ago";
  if (seconds < 7200) return Math.floor(seconds / 60) + " min ago";
  if (seconds < 172800) return Math.floor(seconds / 3600) + " h ago";
  return Math.floor(seconds / 86400) + " d ago";
}

function element(name, text, className) {
  const made = document.createElement(name);
  if (text !== undefined) made.textContent = text;
  if (className) made.className = className;
  return made;
}

function link(text, change) {
  const a = element("a", text);
  a.href = hashFor(change);
  return a;
}

function timeCell(now, seconds) {
  const cell = element("td", seconds === undefined ? "" : ago(now - seconds));
  if (seconds !== undefined) cell.title = new Date(seconds * 1000).toISOString();
  return cell;
}

function stateBadge(state) {
  return element("span", state, "state state-" + (states.includes(state) ? state : "gone"));
}

function instanceQuery() {
  const params = new URLSearchParams();
  for (const name of filterNames) if (view.filters[name]) params.set(name, view.filters[name]);
  return params;
}

// The page in view, as /api/instances is asked for it.
function pageQuery() {
  const params = instanceQuery();
  if (view.sort !== "account_id" || view.descending) params.set("sort", view.sort);
  if (view.descending) params.set("order", "desc");
  params.set("limit", String(PAGE_ROWS));
  if (view.page > 0) params.set("offset", String(view.page * PAGE_ROWS));
  return params;
}

function fillTallies(id, entries, filter) {
  document.getElementById(id).replaceChildren(...entries.map((entry) => {
    const row = element("tr");
    const name = element("td");
    name.appendChild(link(entry.name === "" ? "(none)" : entry.name, { [filter]: entry.name === "" ? "" : entry.name, state: "" }));
    row.appendChild(name);
    for (const state of states) {
      const cell = element("td");
      cell.appendChild(link(String(entry[state]), { [filter]: entry.name, state: state }));
      row.appendChild(cell);
    }
    return row;
  }));
}

function renderInstances(data) {
  view.now = data.now;
  for (const state of states) document.getElementById("count-" + state).textContent = String(data.counts[state]);
  fillTallies("by-account", data.summary.account, "account");
  fillTallies("by-region", data.summary.region, "region");
  fillTallies("by-type", data.summary.type, "type");
  const body = document.querySelector("#instances tbody");
  body.replaceChildren(...data.instances.map((instance) => {
    const row = element("tr");
    for (const key of columns) {
      let cell;
      if (key === "last_seen" || key === "down_since") {
        cell = timeCell(data.now, instance[key]);
      } else if (key === "state") {
        cell = element("td");
        cell.appendChild(stateBadge(instance.state));
      } else if (key === "instance_id") {
        cell = element("td");
        cell.appendChild(link(instance.instance_id, { open: { account: instance.account_id, id: instance.instance_id } }));
      } else {
        cell = element("td", instance[key]);
      }
      cell.dataset.column = key;
      row.appendChild(cell);
    }
    return row;
  }));
  for (const header of document.querySelectorAll("#instances th")) {
    header.setAttribute("aria-sort", header.dataset.key === view.sort ? (view.descending ? "descending" : "ascending") : "none");
  }
  const first = data.instances.length ? data.offset + 1 : 0;
  document.getElementById("rows").textContent = first + "\u2013" + (data.offset + data.instances.length) + " of " + data.total;
  document.getElementById("previous").disabled = view.page === 0;
  document.getElementById("next").disabled = data.offset + data.instances.length >= data.total;
  document.getElementById("status").textContent =
    data.instances.length + " of " + data.total + " shown, updated " + new Date().toLocaleTimeString();
  const filters = document.getElementById("filters");
  filters.replaceChildren(...["account", "region", "type"].filter((name) => view.filters[name]).map((name) =>
    link(name + ": " + view.filters[name] + " \u2715", { [name]: "" })));
}

function eventRows(target, events, withInstance) {
  target.replaceChildren(...events.map((event) => {
    const row = element("tr");
    row.appendChild(timeCell(view.now, event.time));
    if (withInstance) {
      row.appendChild(element("td", event.account_id));
      const instance = element("td");
      instance.appendChild(link(event.instance_id, { open: { account: event.account_id, id: event.instance_id } }));
      row.appendChild(instance);
    }
    row.appendChild(element("td", event.kind));
    row.appendChild(element("td", event.before));
    row.appendChild(element("td", event.after));
    return row;
  }));
}

// Each list of events keeps the cursor of its page ("before" of /api/events, none for the newest)
// and the one of the page older than it.
const lists = { events: { before: null, next: null }, history: { before: null, next: null } };

function eventQuery(list) {
  const params = new URLSearchParams();
  if (list === "history") {
    params.set("account", view.open.account);
    params.set("instance", view.open.id);
  } else if (view.filters.account) {
    params.set("account", view.filters.account);
  }
  return params;
}

async function loadEvents(list) {
  const params = eventQuery(list);
  params.set("limit", String(EVENT_ROWS));
  if (lists[list].before !== null) params.set("before", String(lists[list].before));
  const data = await fetchJSON(api("api/events", params));
  lists[list].next = typeof data.next === "number" ? data.next : null;
  if (list === "history") {
    eventRows(document.getElementById("history-rows"), data.events, false);
    document.getElementById("history-older").disabled = lists.history.next === null;
  } else {
    eventRows(document.getElementById("events"), data.events, true);
    document.getElementById("events-older").disabled = lists.events.next === null;
    document.getElementById("events-newer").disabled = lists.events.before === null;
  }
}

function renderChart(samples) {
  const svg = document.getElementById("chart");
  const width = 240, height = 80;
  const top = Math.max(1, ...samples.map((s) => Math.max(s[1], s[2], s[3])));
  const first = samples.length ? samples[0][0] : 0;
  const span = samples.length > 1 ? samples[samples.length - 1][0] - first : 1;
  if (samples.length < 2) {
    const note = document.createElementNS("http://www.w3.org/2000/svg", "text");
    note.setAttribute("x", "8");
    note.setAttribute("y", "44");
    note.setAttribute("font-size", "12");
    note.textContent = "counted every minute";
    svg.replaceChildren(note);
    return;
  }
  svg.replaceChildren(...states.map((state, index) => {
    const line = document.createElementNS("http://www.w3.org/2000/svg", "polyline");
    line.setAttribute("class", state);
    line.setAttribute("points", samples.map((s) =>
      ((s[0] - first) / span * width).toFixed(1) + "," + (height - 2 - s[index + 1] / top * (height - 4)).toFixed(1)).join(" "));
    const title = document.createElementNS("http://www.w3.org/2000/svg", "title");
    title.textContent = state + ": " + (samples.length ? samples[samples.length - 1][index + 1] : 0);
    line.appendChild(title);
    return line;
  }));
}

async function fetchJSON(url) {
  const answer = await fetch(url, { cache: "no-store" });
  if (!answer.ok) throw new Error("status " + answer.status);
  return answer.json();
}

// Only the page in view is fetched, one request at a time: a refresh due while one is on its way
// lets it pass, and a view changed meanwhile drops the older answer.
let generation = 0;
let fetching = false;
let chartAt = 0;
async function refresh(force) {
  if ((fetching && !force) || (document.hidden && !force)) return;
  fetching = true;
  const mine = ++generation;
  try {
    const data = await fetchJSON(api("api/instances", pageQuery()));
    if (mine !== generation) return;
    renderInstances(data);
    if (lists.events.before === null) await loadEvents("events");
    if (view.open && lists.history.before === null) await loadEvents("history");
    if (Date.now() - chartAt > 60000) {
      chartAt = Date.now();
      renderChart((await fetchJSON(api("api/history", new URLSearchParams()))).samples);
    }
  } catch (failure) {
    document.getElementById("status").textContent = "cannot update: " + failure.message;
  } finally {
    if (mine === generation) fetching = false;
  }
}

function load() {
  for (const list of Object.values(lists)) list.before = null;
  const history = document.getElementById("history");
  history.hidden = !view.open;
  if (view.open) {
    document.getElementById("history-name").textContent = view.open.id + " (" + view.open.account + ")";
    document.getElementById("history-close").href = hashFor({ open: null });
    const csv = eventQuery("history");
    csv.set("format", "csv");
    document.getElementById("history-csv").href = api("api/events", csv);
  }
  document.getElementById("events-of").textContent = view.filters.account ? "of " + view.filters.account : "of the fleet";
  document.getElementById("link-api").href = api("api/instances", pageQuery());
  const csv = instanceQuery();
  csv.set("format", "csv");
  document.getElementById("link-csv").href = api("api/instances", csv);
  const eventsCSV = eventQuery("events");
  eventsCSV.set("format", "csv");
  document.getElementById("link-events-csv").href = api("api/events", eventsCSV);
  refresh(true);
}

function page(list, older) {
  const state = lists[list];
  state.before = older ? state.next : null;
  loadEvents(list).catch((failure) => { document.getElementById("status").textContent = "cannot update: " + failure.message; });
}

for (const header of document.querySelectorAll("#instances th")) {
  header.addEventListener("click", () => go({ sort: header.dataset.key, descending: view.sort === header.dataset.key ? !view.descending : false, page: 0 }));
}
let typing = null;
document.getElementById("filter").addEventListener("input", (event) => {
  clearTimeout(typing);
  typing = setTimeout(() => go({ q: event.target.value }), 250);
});
document.getElementById("state-filter").addEventListener("change", (event) => go({ state: event.target.value }));
document.getElementById("previous").addEventListener("click", () => go({ page: Math.max(0, view.page - 1) }));
document.getElementById("next").addEventListener("click", () => go({ page: view.page + 1 }));
document.getElementById("events-older").addEventListener("click", () => page("events", true));
document.getElementById("events-newer").addEventListener("click", () => page("events", false));
document.getElementById("history-older").addEventListener("click", () => page("history", true));
window.addEventListener("hashchange", () => { readHash(); load(); });
document.addEventListener("visibilitychange", () => { if (!document.hidden) refresh(false); });
readHash();
load();
setInterval(() => refresh(false), 5000);
)js";

constexpr std::string_view kTail = "</script>\n</body>\n</html>\n";

std::string scriptHash() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(kScript.data(), kScript.size(), digest, &size, EVP_sha256(), nullptr);
  return "sha256-" + base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace

const std::string& fleetPage() {
  static const std::string page = std::string(kHead) + std::string(kScript) + std::string(kTail);
  return page;
}

const std::string& fleetPageSecurityPolicy() {
  static const std::string policy =
      "default-src 'none'; script-src '" + scriptHash() +
      "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'";
  return policy;
}

}  // namespace nimbrel::receiver
