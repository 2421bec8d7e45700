#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "net/websocket/dial_trace.h"

// How the transport fills a DialTrace from its libcurl handle. Nothing here changes what the dial
// does.

namespace nimbrel {

// A handle's TLS set-up (CURLOPT_SSL_CTX_FUNCTION, with the DialTrace* as its data) that has the
// handshake record the protocol, the server's certificate and the first reason it did not verify
// into the trace, leaving every verdict as it is.
CURLcode installVerificationObserver(CURL* curl, void* sslContext, void* trace);

// Stops the handshake's callbacks from writing into the trace: the TLS session outlives the dial,
// the trace may not.
void detachTrace(CURL* curl);

// The name of a TLS alert as RFC 8446 spells it ("certificate_revoked"), or OpenSSL's
// words for one not listed.
std::string alertName(int description);

// The phase a failed connect stopped in, from libcurl's code and what it got through;
// `connectCode` is the proxy's answer to CONNECT (0 when none, -1 when ours refused it),
// `nameResolved` whether the name (of the proxy, through one) was resolved. Also notes in `trace`
// whether the trust anchors were unusable.
DialPhase failedPhase(CURLcode code, bool secure, bool proxied, long connectCode, bool nameResolved,
                      DialTrace& trace);

// Whether the handle got through name resolution (libcurl stamps its end, numeric addresses
// included).
bool nameResolved(CURL* curl);

// The times and address libcurl measured, for the phases before `trace.reached`; libcurl counts
// from `offset` after the start of the dial.
void recordTransport(CURL* curl, DialTrace& trace, std::chrono::microseconds offset);

// The time from `start` to now.
std::chrono::microseconds microsecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace nimbrel
