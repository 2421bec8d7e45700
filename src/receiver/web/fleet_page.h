#pragma once

#include <string>

namespace nimbrel::receiver {

// The fleet page: one HTML document with its style and script inside, no outside asset. The
// script holds one page of rows: every few seconds it fetches that page of /api/instances (the
// server filters, sorts and counts), and the newest events and the day's chart; its filters, sort,
// page and open instance are kept in the address. Every value from a report goes in as text
// (textContent), never as markup.
const std::string& fleetPage();

// The Content-Security-Policy sent with the page: its own inline script (by hash) and style, and
// requests to its own origin, nothing else.
const std::string& fleetPageSecurityPolicy();

}  // namespace nimbrel::receiver
