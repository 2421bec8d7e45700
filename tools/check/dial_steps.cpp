// The dial of the server and the one report, as the agent's own attempt made them.

#include <fmt/format.h>

#include "agent/client_credential_warning.h"
#include "agent/report_connection.h"
#include "base/url.h"
#include "check_steps.h"
#include "net/http/resolver_settings.h"
#include "net/tls/client_credential.h"
#include "net/tls/trust_store.h"

namespace nimbrel::check {
namespace {

std::string millisecondsText(std::chrono::microseconds time) {
  return fmt::format("{:.1f} ms", static_cast<double>(time.count()) / 1000.0);
}

// Each text completes the summary "failed at the ..." in serverStep. `proxied` matters for the
// resolution phase alone. There is no default case, so a compiler that warns about unhandled
// enumerators points here when a phase is added; the empty string is for values outside the enum.
std::string phaseName(DialPhase phase, bool proxied) {
  switch (phase) {
    case DialPhase::kURL:
      return "URL";
    case DialPhase::kProxy:
      return "proxy choice";
    case DialPhase::kResolve:
      // Through a proxy libcurl resolves the proxy's name; a SOCKS5 proxy resolves the server's.
      return proxied ? "resolution of the proxy's name" : "resolution of the server's name";
    case DialPhase::kConnect:
      return "TCP connection";
    case DialPhase::kTunnel:
      return "proxy tunnel";
    case DialPhase::kTLS:
      return "TLS";
    case DialPhase::kUpgrade:
      return "WebSocket upgrade";
    case DialPhase::kDone:
      return "done";
  }
  return "";
}

std::string dialHint(const DialTrace& trace, const URL& url, const std::string& trustStore,
                     const ResolverSettings& resolver, const Error& error, bool presenting) {
  switch (trace.reached) {
    case DialPhase::kResolve: {
      const std::string name = trace.proxy ? "the proxy's name " + trace.proxy->host
                                           : "the server's name " + url.hostname();
      if (!resolver.stallingFile.empty()) {
        return fmt::format("the resolver stalls on {}: make it a small regular file",
                           resolver.stallingFile);
      }
      if (error.kind == ErrorKind::kTimeout) {
        return fmt::format(
            "no nameserver answered for {} within the budget: are the nameservers of the resolver "
            "line reachable from here?",
            name);
      }
      return fmt::format(
          "{} does not resolve from here: check it, the resolver line's nameservers and search "
          "list, or /etc/hosts",
          name);
    }
    case DialPhase::kConnect:
      return trace.proxy ? "the proxy does not accept connections"
                         : "nothing accepts connections at that address: is the server running, "
                           "is a firewall in between?";
    case DialPhase::kTunnel:
      return "the proxy refused the tunnel: check its allowed ports and credentials";
    case DialPhase::kTLS:
      if (trace.trustStoreUnusable) {
        return fmt::format(
            "the trust store ({}) could not be loaded: SSL_CERT_FILE must name a file of PEM "
            "certificates, SSL_CERT_DIR folders of them",
            trustStore);
      }
      if (!trace.verifyError.empty()) {
        return fmt::format(
            "the server's certificate does not verify against the trust store ({}): point "
            "SSL_CERT_FILE at the CA that issued it ({})",
            trustStore, trace.certificateIssuer);
      }
      return "the TLS handshake failed: does the server speak TLS on this port?";
    case DialPhase::kUpgrade:
      if (trace.upgradeStatus == 0)
        return "the server gave no WebSocket answer: is this a WebSocket server?";
      // A server that verifies client certificates only when it has one refuses the upgrade
      // without one, after the TLS handshake has succeeded.
      if (trace.upgradeStatus == 403 && trace.clientCertificateRequested && !presenting) {
        return "the server asked for a client certificate and refused the upgrade without one: "
               "set NIMBREL_CLIENT_CERT and NIMBREL_CLIENT_KEY to the agent's certificate and key";
      }
      return fmt::format("the server answered {} instead of 101: check the path of the URL",
                         trace.upgradeStatus);
    default:
      return "";
  }
}

// What the server's alert says about our certificate, and what to do; empty for an alert that is
// not about it.
std::string refusalHint(const DialTrace& trace, bool configured) {
  const std::string& alert = trace.serverAlert;
  if (!configured && (alert == "certificate_required" || alert == "handshake_failure")) {
    return "the server requires a client certificate: set NIMBREL_CLIENT_CERT and "
           "NIMBREL_CLIENT_KEY to its PEM files";
  }
  if (!configured) return "";
  if (alert == "certificate_expired") {
    return "the server finds the client certificate expired: renew it (and check this machine's "
           "and the server's clocks)";
  }
  if (alert == "unknown_ca") {
    return trace.acceptedIssuers.empty()
               ? "the server does not trust the CA that issued the client certificate"
               : fmt::format(
                     "the server does not trust the CA that issued the client certificate: it "
                     "accepts certificates issued by {}",
                     trace.acceptedIssuers);
  }
  if (alert == "certificate_revoked") {
    return "the server has revoked the client certificate: have a new one issued";
  }
  if (alert == "bad_certificate" || alert == "certificate_unknown" ||
      alert == "unsupported_certificate" || alert == "access_denied" ||
      alert == "certificate_required" || alert == "handshake_failure") {
    return fmt::format("the server refused the client certificate ({})", alert);
  }
  return "";
}

}  // namespace

std::optional<Step> clientCertificateStep(const std::string& serverURL, const OutsideWorld& world) {
  const ClientCredentialPaths paths = clientCredentialPaths(world.environment);
  if (!paths.anySet()) return std::nullopt;
  Step step{"client"};
  const Clock::time_point start = Clock::now();
  step.details.push_back({"certificate_file", orNotGiven(paths.certificate)});
  step.details.push_back({"key_file", orNotGiven(paths.key)});
  const auto now = world.clock();
  const Result<std::optional<ClientCredential>> loaded =
      loadClientCredential(world.environment, now);
  step.took = elapsedSince(start);
  if (!loaded.ok()) {
    step.outcome = Outcome::kFail;
    step.summary = "the client certificate cannot be used";
    step.reason = wrapError(kDialFailedPrefix, loaded.error()).message;
    step.hint =
        "NIMBREL_CLIENT_CERT must name a PEM certificate, NIMBREL_CLIENT_KEY its PEM key "
        "without a passphrase, both readable by the agent's user";
    return step;
  }
  const CertificateFacts& facts = loaded.value()->facts;
  step.details.push_back({"subject", facts.subject});
  step.details.push_back({"account", orNotGiven(facts.commonName)});
  step.details.push_back({"issuer", facts.issuer});
  step.details.push_back({"expires", facts.notAfterText});
  step.details.push_back(
      {"days_left",
       std::to_string(std::chrono::floor<std::chrono::days>(facts.notAfter - now).count())});
  step.summary = fmt::format("a certificate for the account {}", orNotGiven(facts.commonName));
  if (const auto warning = clientCredentialWarning(serverURL, world.environment)) {
    step.outcome = Outcome::kWarn;
    step.reason = *warning;
  }
  return step;
}

Step serverStep(const std::string& serverURL, const ObservedAttempt& attempt,
                const Environment& environment) {
  Step step{"server"};
  if (!attempt.url) {
    step.outcome = Outcome::kFail;
    step.summary = "the URL does not parse";
    step.reason = attempt.ended.error().message;
    step.hint = "fix -url, BASE_URL or WS_URL";
    return step;
  }
  const URL& url = *attempt.url;
  const DialTrace& trace = attempt.trace;
  step.took = attempt.dialTook;
  const bool secure = url.scheme == "wss";
  // The anchors the dial was given, chosen by the same rule.
  const std::string store = describeTrustStore(selectTrustStore(environment));

  step.details.push_back({"url", maskURLPassword(serverURL)});
  step.details.push_back({"proxy", trace.proxy ? proxyText(*trace.proxy) : "direct"});
  // The resolver as it reads its files now, as the dial's handle read them.
  const ResolverSettings resolver = currentResolverSettings();
  step.details.push_back({"resolver", describeResolver(resolver)});
  if (trace.resolved.count() >= 0)
    step.details.push_back({"resolved", millisecondsText(trace.resolved)});
  if (trace.connected.count() >= 0) {
    step.details.push_back(
        {"tcp", fmt::format("{} ({})", trace.peerAddress, millisecondsText(trace.connected))});
  }
  if (trace.proxy && trace.reached > DialPhase::kTunnel) {
    step.details.push_back(
        {"tunnel", trace.proxy->scheme == "http" ? "CONNECT accepted" : "SOCKS5 connected"});
  }
  if (secure) {
    step.details.push_back({"trust_store", store});
    if (!trace.tlsVersion.empty()) step.details.push_back({"tls", trace.tlsVersion});
    if (!trace.certificateSubject.empty()) {
      step.details.push_back({"certificate", trace.certificateSubject});
      step.details.push_back({"issuer", trace.certificateIssuer});
      step.details.push_back({"expires", trace.certificateExpiry});
    }
    if (!trace.verifyError.empty()) step.details.push_back({"verification", trace.verifyError});
  }
  const bool presenting = secure && clientCredentialPaths(environment).anySet();
  if (trace.tlsStarted) {
    step.details.push_back({"client_cert_asked", !trace.clientCertificateRequested ? "no"
                                                 : trace.acceptedIssuers.empty()
                                                     ? "yes"
                                                     : "yes, issued by " + trace.acceptedIssuers});
  }
  if (!trace.serverAlert.empty()) step.details.push_back({"server_alert", trace.serverAlert});
  const std::string refusal = refusalHint(trace, presenting);
  if (trace.clientCertificateRequested) {
    // An HTTP answer comes only once the server has taken the certificate.
    const bool answered = attempt.dialled() || trace.upgradeStatus != 0;
    step.details.push_back({"client_cert", !presenting        ? "none presented"
                                           : !refusal.empty() ? "presented, refused"
                                           : answered         ? "presented, accepted"
                                                              : "presented"});
  }
  if (trace.upgradeStatus != 0)
    step.details.push_back({"upgrade", std::to_string(trace.upgradeStatus)});
  if (trace.reached == DialPhase::kDone) {
    step.details.push_back({"compression", trace.compressionForced
                                               ? "forced by the server (permessage-deflate)"
                                               : "none"});
  }
  if (!attempt.dialled()) {
    step.outcome = Outcome::kFail;
    // With TLS 1.3 a refusal of the client certificate arrives while the upgrade is awaited: it is
    // still the TLS layer's.
    step.summary = fmt::format(
        "failed at the {}",
        phaseName(refusal.empty() ? trace.reached : DialPhase::kTLS, trace.proxy.has_value()));
    const Error& failed = attempt.dial->error();
    step.reason = wrapError(kDialFailedPrefix, failed).message;
    step.hint =
        refusal.empty() ? dialHint(trace, url, store, resolver, failed, presenting) : refusal;
    return step;
  }
  step.summary = fmt::format("upgrade accepted in {} ms", step.took.count());
  return step;
}

bool reportSent(const ObservedAttempt& attempt, bool send) {
  return send && attempt.report->ok() && attempt.dialled() && attempt.write && attempt.write->ok();
}

bool reportRefused(const ObservedAttempt& attempt) {
  return attempt.answer && (!attempt.answer->ok() || attempt.answer->value().has_value());
}

namespace {

// The close code of a WebSocket endpoint that refuses what it got (RFC 6455, 7.4.1).
constexpr std::uint16_t kPolicyViolationCode = 1008;

// The server's answer to a sent report: it closed the connection (refused), or stayed silent.
void describeAnswer(Step& step, const ObservedAttempt& attempt) {
  const Result<std::optional<ServerClose>>& answer = *attempt.answer;
  step.took += attempt.answerWaited;
  if (answer.ok() && !answer.value()) {
    step.details.push_back({"answer", fmt::format("none within {} ms: the server keeps the "
                                                  "connection",
                                                  attempt.answerWaited.count())});
    return;
  }
  step.outcome = Outcome::kFail;
  if (!answer.ok()) {
    step.details.push_back({"answer", answer.error().message});
    step.reason = "the server ended the connection after the report: " + answer.error().message;
    step.hint = "the server's own log says why";
    return;
  }
  const ServerClose& close = *answer.value();
  std::string closed = close.code ? fmt::format("close {}", *close.code) : "close without a code";
  if (!close.reason.empty()) closed += " " + close.reason;
  step.details.push_back({"answer", closed});
  // 1008, policy violation, is how a receiver refuses a report; any other close still ends the
  // connection the agent would report on next.
  const bool refused = close.code == kPolicyViolationCode;
  step.reason = fmt::format("{}: {}",
                            refused ? "the server refused the report"
                                    : "the server closed the connection after the report",
                            closed);
  step.hint = close.reason == "account_mismatch"
                  ? "the client certificate names another account than -aid: give the account "
                    "the certificate was issued for, or a certificate issued for -aid"
                  : "the server's own log says why";
}

}  // namespace

Step reportStep(const ObservedAttempt& attempt, bool send) {
  Step step{"report"};
  if (!attempt.report->ok()) {
    step.outcome = Outcome::kSkip;
    step.summary = "no report: the collection failed";
    return step;
  }
  const std::string& json = attempt.report->value().json;
  step.summary = json;
  if (!send) {
    step.details.push_back({"sent", "no (give -send to send it)"});
  } else if (!attempt.dialled()) {
    step.outcome = Outcome::kFail;
    step.details.push_back({"sent", "no: there is no connection to the server"});
    step.reason = "not sent: the dial failed";
  } else if (!reportSent(attempt, send)) {
    step.took = attempt.writeTook;
    step.outcome = Outcome::kFail;
    step.details.push_back({"sent", "no: the write failed"});
    // A report that was made on a connection is always written.
    step.reason = wrapError(kSendFailedPrefix, attempt.write->error()).message;
  } else {
    step.took = attempt.writeTook;
    step.details.push_back({"sent", fmt::format("yes, {} bytes", json.size())});
    if (attempt.answer) describeAnswer(step, attempt);
  }
  return step;
}

}  // namespace nimbrel::check
