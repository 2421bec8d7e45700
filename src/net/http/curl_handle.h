#pragma once

#include <curl/curl.h>

#include <memory>

namespace nimbrel {

// libcurl's objects owned the usual way: each is cleaned up with its own function when it goes.
struct CurlEasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlListCleanup>;

struct CurlURLCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlURLHandle = std::unique_ptr<CURLU, CurlURLCleanup>;

}  // namespace nimbrel
