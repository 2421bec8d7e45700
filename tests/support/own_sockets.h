#pragma once

namespace nimbrel::testing {

// The descriptor of this process's TCP socket whose peer is 127.0.0.1:`port`, or -1: a test can
// watch a connection that a client keeps to itself.
int ownSocketConnectedTo(int port);

}  // namespace nimbrel::testing
