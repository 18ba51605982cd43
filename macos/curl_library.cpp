#include "curl_library.h"

#include <utility>

#include "platform.h"
#include "shared_library.h"

namespace lumivarde {
namespace {

template <class Fn>
bool bind(const SharedLibrary& library, const char* name, Fn& slot) {
  Result<Fn> bound = library.function<Fn>(name);
  if (!bound.ok()) return false;
  slot = bound.value();
  return true;
}

const CurlLibrary* load() {
  Result<SharedLibrary> library = SharedLibrary::open(curlLibraryPath());
  if (!library.ok()) return nullptr;
  static CurlLibrary curl;
  CURLcode (*globalInit)(long) = nullptr;
  const bool bound = bind(*library, "curl_global_init", globalInit) &&
                     bind(*library, "curl_easy_init", curl.easyInit) &&
                     bind(*library, "curl_easy_setopt", curl.easySetopt) &&
                     bind(*library, "curl_easy_perform", curl.easyPerform) &&
                     bind(*library, "curl_easy_getinfo", curl.easyGetinfo) &&
                     bind(*library, "curl_easy_cleanup", curl.easyCleanup) &&
                     bind(*library, "curl_slist_append", curl.slistAppend) &&
                     bind(*library, "curl_slist_free_all", curl.slistFreeAll);
  if (!bound || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  // Loaded for the life of the process, as the client is.
  std::move(library.value()).keepForProcess();
  return &curl;
}

}  // namespace

const CurlLibrary* loadCurl() {
  static const CurlLibrary* const curl = load();
  return curl;
}

}  // namespace lumivarde
