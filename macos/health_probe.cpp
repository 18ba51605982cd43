#include "health_probe.h"

#include <memory>
#include <string_view>

#include "curl_library.h"
#include "version.h"

namespace lumivarde {
namespace {

// healthClient: the one HTTP client of the process. Its settings are fixed;
// each probe gets a fresh easy handle so that nothing carries over.
constexpr long probeTimeoutMs = 450;
constexpr std::string_view healthPath = "/api/health";
constexpr std::string_view expectedApp = "Lumivarde";

using easyHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
using headerList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

const std::string& userAgent() {
  static const std::string agent = "Lumivarde/" + std::string(launcherVersion);
  return agent;
}

struct probeBody {
  const curlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  std::string text;  // the inflated body, at most healthBodyCap bytes
  jsonValueScan scan;
};

// Keeps what arrives up to the cap and ends the transfer as soon as it can
// tell the outcome: a status other than 200 (the head callback normally
// catches that first), a whole value, or a full cap. Returning short is how
// libcurl is told to stop reading.
size_t takeBody(char* data, size_t size, size_t count, void* userdata) {
  auto& body = *static_cast<probeBody*>(userdata);
  const size_t length = size * count;
  long status = 0;
  if (body.curl->easyGetinfo(body.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    return 0;
  }
  std::string_view piece(data, length);
  piece = piece.substr(0, healthBodyCap - body.text.size());
  body.text.append(piece);
  const bool whole = scanJsonValue(body.scan, piece);
  if (whole || body.text.size() >= healthBodyCap) return 0;
  return length;
}

// Ends the transfer at the end of a final head whose status is not 200, so
// that a body that never comes costs no waiting. Interim 1xx heads pass.
size_t takeHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& body = *static_cast<probeBody*>(userdata);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  body.curl->easyGetinfo(body.easy, CURLINFO_RESPONSE_CODE, &status);
  return (status == 200 || (status >= 100 && status < 200)) ? length : 0;
}

bool configure(CURL* easy, const std::string& url, curl_slist* headers, probeBody& body) {
  auto set = [](CURLcode code) { return code == CURLE_OK; };
  const auto setopt = body.curl->easySetopt;
  return set(setopt(easy, CURLOPT_URL, url.c_str())) &&
         set(setopt(easy, CURLOPT_HTTPGET, 1L)) &&
         set(setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))) &&
         // Total: connecting, sending, the head and the body.
         set(setopt(easy, CURLOPT_TIMEOUT_MS, probeTimeoutMs)) &&
         // A redirect is the answer itself, and is never followed.
         set(setopt(easy, CURLOPT_FOLLOWLOCATION, 0L)) &&
         // An empty proxy also keeps libcurl from reading *_proxy variables.
         set(setopt(easy, CURLOPT_PROXY, "")) &&
         set(setopt(easy, CURLOPT_HTTPHEADER, headers)) &&
         set(setopt(easy, CURLOPT_FORBID_REUSE, 1L)) &&
         set(setopt(easy, CURLOPT_FRESH_CONNECT, 1L)) &&
         set(setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip")) &&
         set(setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 1L)) &&
#if LIBCURL_VERSION_NUM >= 0x074000
         // An answer without a status line is no answer; libcurl before
         // 7.66 accepted one unless told otherwise.
         set(setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L)) &&
#endif
         set(setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED))) &&
         set(setopt(easy, CURLOPT_USERAGENT, userAgent().c_str())) &&
         // No SIGALRM for time-outs and no handler changes behind the
         // launcher's back.
         set(setopt(easy, CURLOPT_NOSIGNAL, 1L)) &&
         set(setopt(easy, CURLOPT_WRITEFUNCTION, takeBody)) &&
         set(setopt(easy, CURLOPT_WRITEDATA, &body)) &&
         set(setopt(easy, CURLOPT_HEADERFUNCTION, takeHeader)) &&
         set(setopt(easy, CURLOPT_HEADERDATA, &body));
}

}  // namespace

healthAnswer readHealth(const std::string& deskURL) {
  healthAnswer answer;
  // Loaded on the first probe only, so that other modes never set up an
  // HTTP client.
  const curlLibrary* curl = loadCurl();
  if (!curl) return answer;
  // Declared before the handle, so that they outlive it.
  headerList headers(curl->slistAppend(nullptr, "Connection: close"), curl->slistFreeAll);
  probeBody body;
  body.curl = curl;
  easyHandle easy(curl->easyInit(), curl->easyCleanup);
  if (!easy || !headers) return answer;
  body.easy = easy.get();
  const std::string url = deskURL + std::string(healthPath);
  if (!configure(easy.get(), url, headers.get(), body)) return answer;

  // The outcome of the transfer itself does not matter past the status: a
  // value that is whole in what arrived counts even when the transfer then
  // failed or was stopped here, and one that is not fails in the decoder.
  curl->easyPerform(easy.get());
  long status = 0;
  if (curl->easyGetinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    return answer;
  }
  if (!decodeHealth(body.text, answer.health)) return answer;
  answer.healthy = answer.health.App == expectedApp;
  return answer;
}

}  // namespace lumivarde
