// The provider's detection and the collection of the record, from what the collection told its
// observer.

#include <fmt/format.h>

#include <algorithm>

#include "base/url.h"
#include "check_steps.h"
#include "metadata/collect_metadata.h"
#include "net/http/http_client.h"

namespace nimbrel::check {
namespace {

// "GET /latest/api/token" for a request record.
std::string requestLine(const HttpExchangeRecord& record) {
  // A URL that does not parse is shown whole, so the line still tells what was asked.
  Result<URL> url = parseURL(record.url);
  return record.method + " " + (url.ok() ? url.value().requestURI() : record.url);
}

// The order matters: a timeout is named as such even when the record also holds an error text, and
// the status counts only when neither is set. A 200 after 12 ms reads "200 (12 ms)".
std::string answerText(const HttpExchangeRecord& record) {
  if (record.timedOut) return fmt::format("timed out after {} ms", record.elapsed.count());
  if (!record.error.empty()) return fmt::format("{} ({} ms)", record.error, record.elapsed.count());
  return fmt::format("{} ({} ms)", record.status, record.elapsed.count());
}

// The last return takes every name not tested above, so a new field needs its own line here and in
// the two lookups below, or it would be shown as the IP.
const char* fieldOption(std::string_view field) {
  if (field == "instance_id") return "-id";
  if (field == "instance_type") return "-type";
  if (field == "region") return "-region";
  return "-ip";
}

// Returns a reference into `opts`, which must outlive its use.
const std::string& optionValue(std::string_view field, const Options& opts) {
  if (field == "instance_id") return opts.InstanceID;
  if (field == "instance_type") return opts.InstanceType;
  if (field == "region") return opts.Region;
  return opts.IPv4;
}

const std::string& recordValue(std::string_view field, const InstanceMetadata& record) {
  if (field == "instance_id") return record.InstanceID;
  if (field == "instance_type") return record.InstanceType;
  if (field == "region") return record.Region;
  return record.IPv4;
}

// A field's line: the value the report carries (or, without a report, the option's) and where it
// came from.
std::string fieldLine(const FieldSeen& field, const Result<Report>& report, const Options& opts) {
  std::string from;
  if (field.source == ValueSource::kOption) {
    from = fmt::format("from {}", fieldOption(field.field));
  } else if (field.source == ValueSource::kService) {
    from = "from the service";
  } else {
    from = "service failed: " + field.error;
  }
  // With a report the value is the one it carries, as in "i-0abc  from the service", and an empty
  // value is spelled out so that the line does not begin with a gap. Without one, only an option
  // still has a value to show.
  if (report.ok()) {
    const std::string& value = recordValue(field.field, report.value().metadata);
    return (value.empty() ? std::string("(empty)") : value) + "  " + from;
  }
  if (field.source == ValueSource::kOption) {
    return orNotGiven(optionValue(field.field, opts)) + "  " + from;
  }
  return from;
}

// What the service's requests showed, over the whole collection.
struct RequestsSeen {
  std::string token;  // how the token request went; empty when none was made
  bool tokenTimedOut = false;
  bool getAnswered = false;  // a request other than the token's was answered
};

// Needs request.token to be set, which addRequests checks first. Besides returning the text it
// notes a timeout in `seen`, which judgeCollection uses later.
std::string tokenOutcome(const RequestSeen& request, RequestsSeen& seen) {
  if (request.token->ok()) return "granted";
  if (request.record.timedOut) {
    seen.tokenTimedOut = true;
    return "timed out";
  }
  // A status of 0 means that no answer came, so a refusal such as "refused (403)" is told apart
  // from a transport failure.
  if (request.record.status != 0) return fmt::format("refused ({})", request.record.status);
  return "failed: " + request.token->error().message;
}

// One detail per request the service was sent for `field`, numbered on from `number`.
void addRequests(Step& step, const FieldSeen& field, int& number, RequestsSeen& seen) {
  for (const RequestSeen& request : field.requests) {
    const std::string line = requestLine(request.record) + " -> " + answerText(request.record);
    // The counter belongs to the caller and runs on across fields, which keeps the keys unique
    // within the step: after two requests for one field the next field starts at request_3.
    step.details.push_back({fmt::format("request_{}", ++number), line});
    if (request.token) {
      // A later token request replaces the text of an earlier one, but a timeout once noted stays
      // noted.
      seen.token = tokenOutcome(request, seen);
    } else if (request.record.status != 0) {
      // Any status counts, a 404 too, since it shows that answers find their way back.
      seen.getAnswered = true;
    }
  }
}

// The step's outcome, summary, reason and hint.
void judgeCollection(Step& step, const CollectionSeen& seen, const Result<Report>& report,
                     const RequestsSeen& requests) {
  if (!seen.provider) {
    step.outcome = Outcome::kFail;
  } else if (seen.provider->second == ProviderChoice::kCommandLine ||
             seen.provider->second == ProviderChoice::kNotDetected) {
    step.summary = "the record comes from the command line";
  } else {
    step.summary = fmt::format("{} metadata service at the link-local address",
                               cloudProviderName(seen.provider->first));
  }
  // Comes after the provider's summary on purpose: without a record, the outcome and summary set
  // above are replaced.
  if (!report.ok()) {
    step.outcome = Outcome::kFail;
    step.summary = "no record: the agent's report would fail";
    step.reason = report.error().message;
  } else if (std::any_of(seen.fields.begin(), seen.fields.end(), [](const FieldSeen& f) {
               return f.source == ValueSource::kServiceFailed;
             })) {
    step.outcome = Outcome::kWarn;
    step.reason = "some values could not be read and stay empty in the report";
  }
  // This pairing is tested before the general hint because it points to a narrower cause: the
  // service can be reached, yet the token's answer does not arrive.
  if (requests.tokenTimedOut && requests.getAnswered) {
    // Only an OK is lowered to a warning, so a failure set above stays a failure, and a reason
    // already given is kept.
    if (step.outcome == Outcome::kOK) step.outcome = Outcome::kWarn;
    if (step.reason.empty())
      step.reason = "the token request timed out while other requests were answered";
    step.hint =
        "the answer to the token PUT is lost on its way back: typical of a container on AWS behind "
        "the default hop limit of 1; raise it (aws ec2 modify-instance-metadata-options "
        "--http-put-response-hop-limit 2)";
  } else if (!report.ok() && step.hint.empty()) {
    // Reached only without a record and when the pairing above did not apply, so a token timeout
    // here means that no other request was answered either.
    step.hint = requests.tokenTimedOut
                    ? "the token request timed out: is the metadata service reachable?"
                    : "give the values on the command line (-id, -type, -region) or check the "
                      "metadata service";
  }
}

}  // namespace

// The callbacks hold `seen` by reference, so it must outlive the observer. Requests gather in
// `pending` until a field is reported, which then takes them all; a request must therefore be
// reported before the field it was made for.
CollectionObserver observerInto(CollectionSeen& seen) {
  CollectionObserver observer;
  observer.probe = [&seen](CloudProvider provider, const HttpExchangeRecord& record) {
    seen.probes.push_back({provider, record});
  };
  observer.request = [&seen](const HttpExchangeRecord& record) {
    seen.pending.push_back({record, std::nullopt});
  };
  observer.token = [&seen](const Status& outcome) {
    // A token's outcome belongs to the request reported last, so it has to arrive before another
    // request does. With none pending it is dropped.
    if (!seen.pending.empty()) seen.pending.back().token = outcome;
  };
  observer.provider = [&seen](CloudProvider provider, ProviderChoice choice) {
    seen.provider = {provider, choice};
  };
  observer.field = [&seen](std::string_view field, ValueSource source, const std::string& error) {
    seen.fields.push_back({std::string(field), source, error, std::move(seen.pending)});
    // A moved-from vector is valid but its content is unspecified, so it is cleared before the
    // next field's requests gather.
    seen.pending.clear();
  };
  return observer;
}

Step providerStep(const CollectionSeen& seen, const Options& opts, bool metadataProxied) {
  Step step{"provider"};
  step.took = seen.detectionTook;
  for (const ProbeSeen& probe : seen.probes) {
    step.details.push_back({"probe_" + std::string(cloudProviderName(probe.provider)),
                            requestLine(probe.record) + " -> " + answerText(probe.record)});
  }
  // The probes made so far are already in the details, so a detection that never reached a choice
  // still shows them.
  if (!seen.provider) {
    step.outcome = Outcome::kSkip;
    step.summary = "not reached";
    return step;
  }
  const auto& [provider, choice] = *seen.provider;
  switch (choice) {
    case ProviderChoice::kCommandLine:
      step.outcome = Outcome::kSkip;
      step.summary = "-id, -type and -region given: the agent asks no metadata service";
      break;
    case ProviderChoice::kNamed:
      step.outcome = Outcome::kSkip;
      step.summary = fmt::format("{} (named by -provider: the agent does not probe)",
                                 cloudProviderName(provider));
      break;
    case ProviderChoice::kDetected:
      step.summary = fmt::format("{} (detected)", cloudProviderName(provider));
      break;
    case ProviderChoice::kNotDetected:
      // An instance id from the command line is enough for a report made of the options alone, so
      // an unknown provider is then a warning and otherwise a failure.
      step.outcome = opts.InstanceID.empty() ? Outcome::kFail : Outcome::kWarn;
      step.summary = "unknown: no probe was answered with 200";
      step.reason = opts.InstanceID.empty()
                        ? std::string(kProviderUnknownError)
                        : fmt::format("{} (the report carries the options only)",
                                      kProviderUnknownFallbackLine);
      // A proxy in the way explains the silence of every probe, so the hint turns to NO_PROXY
      // instead of asking for a provider's name.
      step.hint = metadataProxied
                      ? "the probes went through a proxy, which cannot reach the link-local "
                        "service: exclude the metadata address with NO_PROXY"
                      : "no metadata service answered: name the provider with -provider, or give "
                        "-id, -type and -region";
      break;
  }
  return step;
}

Step metadataStep(const CollectionSeen& seen, const Result<Report>& report, const Options& opts) {
  Step step{"metadata"};
  step.took = seen.collectionTook;
  // The user and account ids come from the options alone, so they are listed without any request.
  step.details.push_back({"user_id", orNotGiven(opts.UserID) + "  from -uid"});
  step.details.push_back({"account_id", orNotGiven(opts.AccountID) + "  from -aid"});
  // Each field after the requests made for it.
  RequestsSeen requests;
  int number = 0;
  for (const FieldSeen& field : seen.fields) {
    addRequests(step, field, number, requests);
    step.details.push_back({field.field, fieldLine(field, report, opts)});
  }
  if (!requests.token.empty()) step.details.push_back({"token", requests.token});
  // Judged last, because the token and answer flags are complete only once every field's requests
  // have been gone through.
  judgeCollection(step, seen, report, requests);
  return step;
}

}  // namespace nimbrel::check
