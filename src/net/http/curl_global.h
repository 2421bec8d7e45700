#pragma once

namespace nimbrel {

// Initialises libcurl for the process once, before the first easy handle is made; every client
// that makes handles calls it.
void initializeCurlOnce();

}  // namespace nimbrel
