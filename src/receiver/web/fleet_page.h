#pragma once

#include <string>

namespace nimbrel::receiver {

// The fleet page: one HTML document with its style and script inside, no outside asset. The
// script fetches /api/instances every few seconds and fills the summary and the table; every
// value from a report goes in as text (textContent), never as markup.
const std::string& fleetPage();

// The Content-Security-Policy sent with the page: its own inline script (by hash) and style, and
// requests to its own origin, nothing else.
const std::string& fleetPageSecurityPolicy();

}  // namespace nimbrel::receiver
