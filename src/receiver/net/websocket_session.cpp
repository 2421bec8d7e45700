#include "receiver/net/websocket_session.h"

#include "receiver/net/tls_stream.h"
#include "receiver/net/websocket_session_impl.h"

namespace nimbrel::receiver {

template void startWebSocketSession<PlainSocket>(PlainSocket, Request,
                                                 std::shared_ptr<ConnectionTicket>, ServerShared&,
                                                 std::shared_ptr<const ClientIdentity>,
                                                 std::weak_ptr<TLSSetup>);
template void startWebSocketSession<TLSSocketStream>(TLSSocketStream, Request,
                                                     std::shared_ptr<ConnectionTicket>,
                                                     ServerShared&,
                                                     std::shared_ptr<const ClientIdentity>,
                                                     std::weak_ptr<TLSSetup>);

bool validWebSocketKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos;
}

}  // namespace nimbrel::receiver
