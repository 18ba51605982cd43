#include "curl_library.h"

#include <dlfcn.h>

#include "platform.h"

namespace lumivarde {
namespace {

template <class Fn>
bool bind(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
  return slot != nullptr;
}

const CurlLibrary* load() {
  // The handle stays open for the life of the process, as the client does.
  void* library = dlopen(curlLibraryPath(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  static CurlLibrary curl;
  CURLcode (*globalInit)(long) = nullptr;
  const bool bound = bind(library, "curl_global_init", globalInit) &&
                     bind(library, "curl_easy_init", curl.easyInit) &&
                     bind(library, "curl_easy_setopt", curl.easySetopt) &&
                     bind(library, "curl_easy_perform", curl.easyPerform) &&
                     bind(library, "curl_easy_getinfo", curl.easyGetinfo) &&
                     bind(library, "curl_easy_cleanup", curl.easyCleanup) &&
                     bind(library, "curl_slist_append", curl.slistAppend) &&
                     bind(library, "curl_slist_free_all", curl.slistFreeAll);
  if (!bound || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(library);
    return nullptr;
  }
  return &curl;
}

}  // namespace

const CurlLibrary* loadCurl() {
  static const CurlLibrary* const curl = load();
  return curl;
}

}  // namespace lumivarde
