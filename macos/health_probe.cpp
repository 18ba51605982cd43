// The health probe: libcurl, loaded when a start first needs it rather than
// when the launcher starts (so that --version and the NDI sender never map
// it and its dependencies); the gzip inflation of an answer, never past
// the decoder's cap; and healthClient's one request.

#include "health_probe.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "ascii.h"
#include "platform.h"
#include "shared_library.h"
#include "version.h"

namespace lumivarde {
namespace {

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

Result<const CurlLibrary*> load() {
  Result<SharedLibrary> library = SharedLibrary::open(curlLibraryPath());
  if (!library.ok()) return library.takeError();
  static CurlLibrary curl;
  CURLcode (*globalInit)(long) = nullptr;
  for (Status bound : {bindFunction(*library, "curl_global_init", globalInit),
                       bindFunction(*library, "curl_easy_init", curl.easyInit),
                       bindFunction(*library, "curl_easy_setopt", curl.easySetopt),
                       bindFunction(*library, "curl_easy_perform", curl.easyPerform),
                       bindFunction(*library, "curl_easy_getinfo", curl.easyGetinfo),
                       bindFunction(*library, "curl_easy_cleanup", curl.easyCleanup),
                       bindFunction(*library, "curl_slist_append", curl.slistAppend),
                       bindFunction(*library, "curl_slist_free_all", curl.slistFreeAll)})
    if (!bound.ok()) return bound.takeError();
  if (const CURLcode code = globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return Error{"curl_global_init: error " + std::to_string(code)};
  // Loaded for the life of the process, as the client is.
  std::move(library.value()).keepForProcess();
  return &curl;
}

// The library, loaded and globally initialised on the first call and kept for
// the rest of the process, or why it could not be. A function-local static: a
// call that comes while the first one loads waits for it, so curl_global_init
// runs once.
const Result<const CurlLibrary*>& loadedCurl() {
  static const Result<const CurlLibrary*> curl = load();
  return curl;
}

}  // namespace

Status loadHealthClient() {
  const Result<const CurlLibrary*>& curl = loadedCurl();
  if (!curl.ok()) return wrapError("load libcurl: ", curl.error());
  return success();
}

namespace {

// A gzip-coded body, inflated as it arrives.
struct GzipState {
  z_stream z{};
};

struct GzipStateDeleter {
  void operator()(GzipState* state) const {
    inflateEnd(&state->z);
    delete state;
  }
};
using GzipStream = std::unique_ptr<GzipState, GzipStateDeleter>;

bool isOptionalSpace(char c) { return c == ' ' || c == '\t'; }

// True when a Content-Encoding field value names exactly one coding and that
// coding is gzip: any letter case, optional white space around it.
bool isGzipCoding(std::string_view fieldValue) {
  while (!fieldValue.empty() && isOptionalSpace(fieldValue.front())) fieldValue.remove_prefix(1);
  while (!fieldValue.empty() && isOptionalSpace(fieldValue.back())) fieldValue.remove_suffix(1);
  constexpr std::string_view gzip = "gzip";
  return std::equal(fieldValue.begin(), fieldValue.end(), gzip.begin(), gzip.end(),
                    [](char a, char b) { return toAsciiLower(a) == b; });
}

// A stream ready for the first byte of a gzip body; null when zlib cannot set
// one up.
GzipStream openGzipStream() {
  GzipStream stream(new GzipState);
  // 16 + MAX_WBITS: a gzip wrapper and nothing else.
  if (inflateInit2(&stream->z, 16 + MAX_WBITS) != Z_OK) {
    // inflateEnd on a stream that never started is harmless.
    return nullptr;
  }
  return stream;
}

// Inflates the next piece of the body into `body`; true once the transfer can
// stop: `body` has what it needs, or the stream is damaged. A damaged stream
// leaves what was inflated before the damage, as a body cut off there would.
bool inflateBodyPiece(GzipState& stream, HealthBodyPrefix& body, std::string_view piece) {
  z_stream& z = stream.z;
  // libcurl hands over at most CURL_MAX_WRITE_SIZE at a time, far below uInt.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  std::array<char, 1024> out;
  for (;;) {
    // Never more than the cap can take: a small body that inflates to
    // gigabytes costs no more than a plain one.
    const std::size_t room = std::min(out.size(), healthBodyCap - body.text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(room);
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = room - z.avail_out;
    if (produced > 0 && keepBodyPiece(body, std::string_view(out.data(), produced))) return true;
    if (status == Z_STREAM_END) {
      // Members may follow one another, as in a concatenated gzip file.
      if (inflateReset(&z) != Z_OK) return true;
      if (z.avail_in == 0) return false;
    } else if (status == Z_BUF_ERROR) {
      return false;  // wants the next piece
    } else if (status != Z_OK) {
      return true;  // damaged
    } else if (z.avail_in == 0 && z.avail_out > 0) {
      return false;
    }
  }
}

// healthClient: the one HTTP client of the process. Its settings are fixed;
// each probe gets a fresh easy handle so that nothing carries over.
constexpr long probeTimeoutMs = 450;
constexpr std::string_view healthPath = "/api/health";
constexpr std::string_view expectedApp = "Lumivarde";

using EasyHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
using HeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

const std::string& userAgent() {
  static const std::string agent = "Lumivarde/" + std::string(launcherVersion);
  return agent;
}

struct ProbeBody {
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  HealthBodyPrefix kept;  // the inflated body, at most healthBodyCap bytes
  // The head being read: its Content-Encoding fields, joined.
  int encodingFields = 0;
  std::string encoding;
  bool lastWasEncoding = false;
  bool headEnded = false;
  GzipStream gzip;  // set when the final head names gzip alone
  // A callback could not do its work (memory ran out): not healthy, whatever
  // arrived.
  bool failed = false;
};

// libcurl's callbacks run inside its C frames, which no exception may cross.
// Each does its work here: a failure stops the transfer (a short count tells
// libcurl to) and is remembered.
template <class Work>
size_t guarded(ProbeBody& body, Work work) noexcept {
  try {
    return work();
  } catch (...) {
    body.failed = true;
    return 0;
  }
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (toAsciiLower(text[i]) != prefix[i]) return false;
  return true;
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Notes the Content-Encoding fields of a head. Several fields make a list, as
// does a folded continuation line, and a list is never taken for gzip.
void noteField(ProbeBody& body, std::string_view line) {
  line = withoutLineEnd(line);
  if (line.starts_with("HTTP/")) {
    body.encodingFields = 0;
    body.encoding.clear();
    body.lastWasEncoding = false;
  } else if (line.starts_with(' ') || line.starts_with('\t')) {
    if (body.lastWasEncoding) body.encoding.append(" ").append(line);
  } else {
    constexpr std::string_view name = "content-encoding:";
    body.lastWasEncoding = startsWithNoCase(line, name);
    if (body.lastWasEncoding) {
      ++body.encodingFields;
      body.encoding = line.substr(name.size());
    }
  }
}

// Keeps what arrives up to the cap and ends the transfer as soon as it can
// tell the outcome: a status other than 200 (the head callback normally
// catches that first), a whole value, or a full cap. Returning short is how
// libcurl is told to stop reading.
size_t takeBody(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& body = *static_cast<ProbeBody*>(userdata);
  return guarded(body, [&]() -> size_t {
    const size_t length = size * count;
    long status = 0;
    if (body.curl->easyGetinfo(body.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      return 0;
    }
    const std::string_view piece(data, length);
    const bool enough =
        body.gzip ? inflateBodyPiece(*body.gzip, body.kept, piece) : keepBodyPiece(body.kept, piece);
    return enough ? 0 : length;
  });
}

// Ends the transfer at the end of a final head whose status is not 200, so
// that a body that never comes costs no waiting. Interim 1xx heads pass.
// Only a body whose coding is gzip alone is inflated; any other is kept as it
// came, and so fails to decode unless it is plain JSON.
size_t takeHeader(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& body = *static_cast<ProbeBody*>(userdata);
  return guarded(body, [&]() -> size_t {
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (body.headEnded) return length;  // trailers
    if (line != "\r\n" && line != "\n") {
      noteField(body, line);
      return length;
    }
    long status = 0;
    body.curl->easyGetinfo(body.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;
    if (status != 200) return 0;
    body.headEnded = true;
    if (body.encodingFields == 1 && isGzipCoding(body.encoding)) {
      body.gzip = openGzipStream();
      if (!body.gzip) return 0;
    }
    return length;
  });
}

bool configure(CURL* easy, const std::string& url, curl_slist* headers, ProbeBody& body) {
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
         // libcurl would inflate every coding it knows; the probe inflates
         // gzip alone, itself, and asks for it in its own header.
         set(setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L)) &&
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

HealthAnswer probe(const std::string& deskURL) {
  HealthAnswer answer;
  // Loaded by the start before its first probe, so that other modes never
  // set up an HTTP client; not healthy when it cannot be.
  if (!loadedCurl().ok()) return answer;
  const CurlLibrary* curl = loadedCurl().value();
  // Declared before the handle, so that they outlive it.
  HeaderList headers(curl->slistAppend(nullptr, "Connection: close"), curl->slistFreeAll);
  if (headers && !curl->slistAppend(headers.get(), "Accept-Encoding: gzip")) return answer;
  ProbeBody body;
  body.curl = curl;
  EasyHandle easy(curl->easyInit(), curl->easyCleanup);
  if (!easy || !headers) return answer;
  body.easy = easy.get();
  const std::string url = deskURL + std::string(healthPath);
  if (!configure(easy.get(), url, headers.get(), body)) return answer;

  // Past a callback's failure and the status, the outcome of the transfer
  // itself does not matter: a value that is whole in what arrived counts
  // even when the transfer then failed or was stopped here, and one that is
  // not fails in the decoder.
  curl->easyPerform(easy.get());
  if (body.failed) return answer;
  long status = 0;
  if (curl->easyGetinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    return answer;
  }
  if (!decodeHealth(body.kept.text, answer.health)) return answer;
  answer.healthy = answer.health.App == expectedApp;
  return answer;
}

}  // namespace

HealthAnswer readHealth(const std::string& deskURL) noexcept {
  try {
    return probe(deskURL);
  } catch (...) {
    // Memory running out is one more way for a probe to fail.
    return {};
  }
}

}  // namespace lumivarde
