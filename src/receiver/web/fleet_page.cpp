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
h1 { font-size: 1.4em; margin: 0 0 .6em; }
#summary { display: flex; flex-wrap: wrap; gap: .8em; margin-bottom: 1em; }
.card { background: #fff; border: 1px solid #d8dce3; border-radius: 6px; padding: .6em .9em; min-width: 8em; }
.card .count { font-size: 1.6em; font-weight: 600; }
.card ul { list-style: none; margin: 0; padding: 0; max-height: 8em; overflow: auto; }
.controls { display: flex; gap: .6em; margin-bottom: .6em; align-items: center; }
.controls input { flex: 1; max-width: 24em; padding: .3em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: .35em .6em; border-bottom: 1px solid #e3e6eb; white-space: pre-wrap; word-break: break-all; }
th { cursor: pointer; user-select: none; background: #eef0f4; }
th[aria-sort="ascending"]::after { content: " \25B2"; }
th[aria-sort="descending"]::after { content: " \25BC"; }
.state { font-weight: 600; border-radius: 4px; padding: .1em .5em; }
.state-reporting { color: #0b6b2b; background: #dff5e6; }
.state-stale { color: #8a5a00; background: #fff1cc; }
.state-gone { color: #9b1c1c; background: #fde2e2; }
#status { color: #5b6473; font-size: .9em; }
</style>
</head>
<body>
<h1>Nimbrel fleet</h1>
<div id="summary">
<div class="card"><div>Reporting</div><div class="count" id="count-reporting">0</div></div>
<div class="card"><div>Stale</div><div class="count" id="count-stale">0</div></div>
<div class="card"><div>Gone</div><div class="count" id="count-gone">0</div></div>
<div class="card"><div>By account</div><ul id="by-account"></ul></div>
<div class="card"><div>By region</div><ul id="by-region"></ul></div>
<div class="card"><div>By type</div><ul id="by-type"></ul></div>
</div>
<div class="controls">
<input id="filter" type="search" placeholder="Filter: any text in a row" aria-label="Filter">
<select id="state-filter" aria-label="State">
<option value="">every state</option><option value="reporting">reporting</option>
<option value="stale">stale</option><option value="gone">gone</option>
</select>
<span id="status">loading</span>
</div>
<table id="instances">
<thead><tr>
<th data-key="instance_id">ID</th><th data-key="instance_type">Type</th><th data-key="region">Region</th>
<th data-key="public_ipv4">IPv4</th><th data-key="account_id">Account</th><th data-key="user_id">User</th>
<th data-key="last_seen">Last seen</th><th data-key="state">State</th>
</tr></thead>
<tbody></tbody>
</table>
<script>)html";

// Only textContent carries values into the page; nothing from a report is ever parsed as HTML.
constexpr std::string_view kScript = R"js(
"use strict";
const columns = ["instance_id", "instance_type", "region", "public_ipv4", "account_id", "user_id", "last_seen", "state"];
const view = { sort: "account_id", descending: false, text: "", state: "", data: null };

function readHash() {
  const params = new URLSearchParams(location.hash.slice(1));
  if (columns.includes(params.get("sort"))) view.sort = params.get("sort");
  view.descending = params.get("dir") === "desc";
  view.text = params.get("q") || "";
  view.state = params.get("state") || "";
  document.getElementById("filter").value = view.text;
  document.getElementById("state-filter").value = view.state;
}

function writeHash() {
  const params = new URLSearchParams();
  params.set("sort", view.sort);
  if (view.descending) params.set("dir", "desc");
  if (view.text) params.set("q", view.text);
  if (view.state) params.set("state", view.state);
  history.replaceState(null, "", "#" + params.toString());
}

function ago(seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return seconds + " s ago";
  if (seconds < 7200) return Math.floor(seconds / 60) + " min ago";
  if (seconds < 172800) return Math.floor(seconds / 3600) + " h ago";
  return Math.floor(seconds / 86400) + " d ago";
}

function fillCounts(listId, instances, key) {
  const counts = new Map();
  for (const instance of instances) counts.set(instance[key], (counts.get(instance[key]) || 0) + 1);
  const list = document.getElementById(listId);
  const items = [...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
  list.replaceChildren(...items.map(([name, count]) => {
    const item = document.createElement("li");
    item.textContent = (name === "" ? "(none)" : name) + ": " + count;
    return item;
  }));
}

function compare(a, b) {
  const x = a[view.sort], y = b[view.sort];
  const order = typeof x === "number" ? x - y : String(x).localeCompare(String(y));
  return view.descending ? -order : order;
}

function render() {
  const data = view.data;
  if (!data) return;
  for (const state of ["reporting", "stale", "gone"]) {
    document.getElementById("count-" + state).textContent = String(data.counts[state]);
  }
  fillCounts("by-account", data.instances, "account_id");
  fillCounts("by-region", data.instances, "region");
  fillCounts("by-type", data.instances, "instance_type");
  const needle = view.text.toLowerCase();
  const rows = data.instances.filter((instance) =>
    (!view.state || instance.state === view.state) &&
    (!needle || columns.some((key) => key !== "last_seen" && String(instance[key]).toLowerCase().includes(needle))));
  rows.sort(compare);
  const body = document.querySelector("#instances tbody");
  body.replaceChildren(...rows.map((instance) => {
    const row = document.createElement("tr");
    for (const key of columns) {
      const cell = document.createElement("td");
      cell.dataset.column = key;
      if (key === "last_seen") {
        cell.textContent = ago(data.now - instance.last_seen);
        cell.title = new Date(instance.last_seen * 1000).toISOString();
      } else if (key === "state") {
        const badge = document.createElement("span");
        badge.className = "state state-" + (["reporting", "stale", "gone"].includes(instance.state) ? instance.state : "gone");
        badge.textContent = instance.state;
        cell.appendChild(badge);
      } else {
        cell.textContent = instance[key];
      }
      row.appendChild(cell);
    }
    return row;
  }));
  for (const header of document.querySelectorAll("#instances th")) {
    header.setAttribute("aria-sort", header.dataset.key === view.sort ? (view.descending ? "descending" : "ascending") : "none");
  }
  document.getElementById("status").textContent =
    rows.length + " of " + data.instances.length + " shown, updated " + new Date().toLocaleTimeString();
}

// The fleet comes a page at a time, each page naming the next until the last; a refresh that is
// still fetching pages when the next is due lets it pass. The API's address is built without the
// page's own user and password (a page opened as https://user:password@host/ has them): fetch
// refuses an address that holds them, and the browser sends the login it keeps for the page.
const instancesURL = new URL("api/instances", location.origin + location.pathname);
let fetching = false;
async function refresh() {
  if (fetching) return;
  fetching = true;
  try {
    let data = null;
    let after = null;
    do {
      const query = after === null ? "" : "?after=" + encodeURIComponent(after);
      const answer = await fetch(instancesURL.href + query, { cache: "no-store" });
      if (!answer.ok) throw new Error("status " + answer.status);
      const page = await answer.json();
      if (data === null) data = page;
      else for (const instance of page.instances) data.instances.push(instance);
      after = typeof page.next === "string" ? page.next : null;
    } while (after !== null);
    view.data = data;
    render();
  } catch (failure) {
    document.getElementById("status").textContent = "cannot update: " + failure.message;
  } finally {
    fetching = false;
  }
}

for (const header of document.querySelectorAll("#instances th")) {
  header.addEventListener("click", () => {
    view.descending = view.sort === header.dataset.key ? !view.descending : false;
    view.sort = header.dataset.key;
    writeHash();
    render();
  });
}
document.getElementById("filter").addEventListener("input", (event) => {
  view.text = event.target.value;
  writeHash();
  render();
});
document.getElementById("state-filter").addEventListener("change", (event) => {
  view.state = event.target.value;
  writeHash();
  render();
});
readHash();
refresh();
setInterval(refresh, 5000);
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
