#pragma once

// libcurl, loaded when the first probe needs it rather than when the launcher
// starts: --version and the NDI sender never map it and its dependencies.

#include <curl/curl.h>

namespace lumivarde {

// The libcurl functions the probe calls.
struct CurlLibrary {
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

// The library, loaded and globally initialised on the first call and kept for
// the rest of the process; null when it cannot be loaded or initialised. Not
// for concurrent first calls: probes are made one at a time.
const CurlLibrary* loadCurl();

}  // namespace lumivarde
