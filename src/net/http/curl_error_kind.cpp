#include "net/http/curl_error_kind.h"

namespace nimbrel {

ErrorKind errorKindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:  // the proxy's own refusal of the handshake or the tunnel
      return ErrorKind::kRefused;
    // libcurl 7.88 refuses a header block that starts with a folded line as "a bad argument".
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kMalformed;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace nimbrel
