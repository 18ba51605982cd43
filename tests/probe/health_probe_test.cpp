/*
 * Runs readHealth against scripted servers on the loopback address and checks the verdict, the
 * record it fills in and, in many tests, the time taken and what the server logged. Tables of
 * ProbeCase pair a server's script with the expected result; one loop checks the verdicts, and
 * expectProbesEndIn also times each probe through timedProbe and checks that the probe closed its
 * connection. Together the cases hold readHealth to one connection per probe, a value that ends by
 * byte 4,096 of the inflated body, and a limit of about 450 ms. The last tests cover exhausted
 * memory and a port where nothing listens.
 */
#include "health_probe.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "failing_allocation.h"
#include "run_process.h"
#include "script_server.h"

namespace lumivarde {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Compresses in one call and returns a complete gzip member, so results can be concatenated to
// make a stream of several members. Throws if zlib refuses, which fails the test that asked for
// the data.
std::string gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own zlib wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room to finish; anything
  // but Z_STREAM_END would mean that the output is incomplete.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // Cuts the buffer from its worst-case size to the bytes written; leftover zeros would otherwise
  // follow the gzip trailer as garbage.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// "deflate" in HTTP: a zlib stream.
std::string zlibDeflate(const std::string& text) {
  // size goes in as the buffer's capacity, and compress overwrites it with the length produced,
  // which the resize below relies on.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
               static_cast<uLong>(text.size())) != Z_OK) {
    throw std::runtime_error("compress");
  }
  out.resize(size);
  return out;
}

const std::string byteOrderMark = "\xEF\xBB\xBF";
// The base of most bodies here. Cases cut it at fixed offsets up to 40, so it must stay longer
// than that; its three values alone come to 46 bytes.
const std::string healthyBody = healthBody("Lumivarde", "1.6.0", "0123456789abcdef0123456789abcdef");
// What a probe must report for healthyBody. The two hold the same three values and have to change
// together.
const serviceHealth healthyRecord{"Lumivarde", "1.6.0", "0123456789abcdef0123456789abcdef"};
// Stops before the blank line that ends a head, so a case can append more fields. Each script that
// goes on to a body adds the closing "\r\n" itself.
const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

// A healthy object of exactly `size` bytes, padded inside an ignored member.
std::string objectOfSize(std::size_t size) {
  // Drops the closing brace to reopen the object, then adds one more member whose text is filled
  // to length. The size asked for must be at least head.size() + 2, for the final quote and brace;
  // a smaller one would wrap the unsigned subtraction below.
  const std::string head = healthyBody.substr(0, healthyBody.size() - 1) + R"(,"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// One chunk of a chunked body; an empty one ends the body.
std::string chunk(const std::string& data) {
  // The length line is in hexadecimal: 16 bytes of data give "10\r\n", and empty data gives
  // "0\r\n\r\n", the end of a chunked body.
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

struct TimedAnswer {
  HealthAnswer answer;
  milliseconds elapsed;
};

// Times one probe. The first probe of a process also loads libcurl, which
// a sanitizer on a busy machine can stretch past these bounds; that load is
// made once beforehand, so that only the probe itself is timed.
TimedAnswer timedProbe(const std::string& url) {
  // The comma operator discards the warm-up's answer and leaves true to initialise the static, so
  // the warm-up runs on the first call alone. It aims at a closed port, so no test's server sees
  // an extra connection.
  static const bool loaded = (readHealth("http://127.0.0.1:" + std::to_string(closedPort())), true);
  (void)loaded;
  auto start = SteadyClock::now();
  HealthAnswer answer = readHealth(url);
  // The clock is read after readHealth has returned, and the cast drops fractions: 299.9 ms counts
  // as 299 and passes a bound of 300 ms, while 300.2 ms counts as 300 and fails it.
  return {answer, std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start)};
}

// Compares field by field, so that a failure names the field that differs. An empty want, written
// {}, demands that all three are empty.
void expectRecord(const serviceHealth& got, const serviceHealth& want) {
  EXPECT_EQ(got.App, want.App);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.Instance, want.Instance);
}

// One row of a table: what the server plays and what the probe must make of it. The want record is
// checked for unhealthy rows too, because a readable body with the wrong App still fills the
// record.
struct ProbeCase {
  const char* name;
  Script script;
  bool healthy;
  serviceHealth want;
};

// Probes a server that plays each case and holds its connection open: the
// probe must end within [atLeast, below) and close the connection itself.
void expectProbesEndIn(const std::vector<ProbeCase>& cases, std::chrono::milliseconds atLeast,
                       std::chrono::milliseconds below) {
  // A fresh server for each case keeps connection 0 the one that belongs to this probe.
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer desk(c.script);
    auto [got, elapsed] = timedProbe(desk.url());
    EXPECT_EQ(got.healthy, c.healthy);
    expectRecord(got.health, c.want);
    EXPECT_GE(elapsed, atLeast);
    EXPECT_LT(elapsed, below);
    // The log is read once the connection has finished, since the server may notice the close a
    // little after the probe returns. A failure here leaves this function and skips the remaining
    // cases.
    ASSERT_TRUE(desk.waitForFinished(0, 20s));
    EXPECT_TRUE(desk.connection(0).peerClosed);
  }
}

TEST(ReadHealth, VerdictFollowsStatusBodyAndIdentity) {
  const std::string compressed = gzip(healthyBody);
  // Flipping bits in two neighbouring bytes halfway through hits the compressed data rather than
  // the header or trailer. XOR with a nonzero value is certain to change each byte.
  std::string damaged = compressed;
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[damaged.size() / 2 + 1] ^= 0x55;
  std::string badChecksum = compressed;
  // A gzip member ends with four bytes of CRC-32 and four of length, so the sixth byte from the
  // end is the third byte of the checksum.
  badChecksum[badChecksum.size() - 6] ^= 0x55;  // in the CRC-32 trailer
  // The split after 16 bytes falls inside the object, so neither chunk is a whole value and the
  // probe has to join them.
  const std::string chunked = chunk(healthyBody.substr(0, 16)) + chunk(healthyBody.substr(16)) + chunk("");
  // Each member inflates to just a part of the object, so a reader that stopped after the first
  // member would have 20 bytes and no complete value.
  const std::string twoMembers = gzip(healthyBody.substr(0, 20)) + gzip(healthyBody.substr(20));
  // Puts no space after the colon, so each case decides the exact white space around its coding,
  // such as a tab before "gzip".
  auto coded = [](const std::string& body, const std::string& coding) {
    return answer(200, body, {"Content-Encoding:" + coding});
  };
  // Rows with an empty want are those whose status, transfer or body gives no usable record. Where
  // the object can be read, its fields are reported even if the verdict is unhealthy: App
  // "lumivarde" comes back as sent but fails the exact match. A null member counts as absent, so
  // it neither fails the probe nor erases an earlier App, whereas a number for Version makes the
  // answer unhealthy.
  const std::vector<ProbeCase> cases = {
      {"healthy", answer(200, healthyBody), true, healthyRecord},
      {"lower-case member names",
       answer(200, R"({"app":"Lumivarde","version":"1.6.0","instance":"0123456789abcdef0123456789abcdef"})"),
       true, healthyRecord},
      {"App in another case", answer(200, healthBody("lumivarde", "1.6.0", "t")), false,
       {"lumivarde", "1.6.0", "t"}},
      {"App with a trailing space", answer(200, healthBody("Lumivarde ", "2.0.0", "t")), false,
       {"Lumivarde ", "2.0.0", "t"}},
      {"no App member", answer(200, R"({"Version":"1.6.0"})"), false, {"", "1.6.0", ""}},
      {"Instance null", answer(200, R"({"App":"Lumivarde","Version":"1.6.0","Instance":null})"), true,
       {"Lumivarde", "1.6.0", ""}},
      {"App repeated with another text", answer(200, R"({"App":"Lumivarde","App":"Other"})"), false,
       {"Other", "", ""}},
      {"App repeated with null", answer(200, R"({"App":"Lumivarde","App":null})"), true,
       {"Lumivarde", "", ""}},
      {"Version a number", answer(200, R"({"App":"Lumivarde","Version":1.6})"), false, {"Lumivarde", "", ""}},
      {"object then garbage", answer(200, healthyBody + "}{garbage"), true, healthyRecord},
      {"malformed", answer(200, R"({"App":"Lumivarde",)"), false, {}},
      {"empty 200", answer(200, ""), false, {}},
      {"status 201", answer(201, healthyBody), false, {}},
      {"status 204", answer(204, ""), false, {}},
      {"status 404", answer(404, healthyBody), false, {}},
      {"status 500", answer(500, healthyBody), false, {}},
      {"no content type", answer(200, healthyBody, {}), true, healthyRecord},
      {"text/html content type", answer(200, healthyBody, {"Content-Type: text/html"}), true, healthyRecord},
      {"HTTP/1.0 answer", {readRequest(), sendBytes("HTTP/1.0 200 OK\r\n\r\n" + healthyBody), closeConnection()},
       true, healthyRecord},
      {"HTTP/0.9 answer without a head", {readRequest(), sendBytes(healthyBody), closeConnection()}, false, {}},
      {"garbage head", {readRequest(), sendBytes("SSH-2.0-OpenSSH_9.0\r\n\r\n"), closeConnection()}, false, {}},
      {"chunked", answer(200, chunked, {"Transfer-Encoding: chunked"}), true, healthyRecord},
      {"body in pieces",
       {readRequest(), sendBytes(okHead + "\r\n" + healthyBody.substr(0, 10)), pauseFor(40ms),
        sendBytes(healthyBody.substr(10, 30)), pauseFor(40ms), sendBytes(healthyBody.substr(40)),
        closeConnection()},
       true, healthyRecord},
      {"body cut by a reset",
       {readRequest(), sendBytes(okHead + "Content-Length: 500\r\n\r\n" + healthyBody.substr(0, 30)),
        pauseFor(20ms), resetConnection()},
       false, {}},
      {"body cut by a close",
       {readRequest(), sendBytes(okHead + "Content-Length: 500\r\n\r\n" + healthyBody.substr(0, 30)),
        closeConnection()},
       false, {}},
      {"closing brace at byte 4,096", answer(200, objectOfSize(4096)), true, healthyRecord},
      {"closing brace at byte 4,097", answer(200, objectOfSize(4097)), false, {}},
      {"long body without a length, value within the cap",
       {readRequest(), sendBytes(okHead + "\r\n" + healthyBody + std::string(100000, ' ')), closeConnection()},
       true, healthyRecord},
      {"gzip", answer(200, compressed, {"Content-Encoding: gzip"}), true, healthyRecord},
      {"GZIP", coded(compressed, " GZIP"), true, healthyRecord},
      {"gzip with white space around it", coded(compressed, "\t gzip \t"), true, healthyRecord},
      {"gzip in two members", coded(twoMembers, " gzip"), true, healthyRecord},
      {"gzip twice over, inflated once", coded(gzip(compressed), " gzip"), false, {}},
      {"deflate is not inflated", coded(zlibDeflate(healthyBody), " deflate"), false, {}},
      {"gzip in a list is not inflated", coded(compressed, " gzip, identity"), false, {}},
      {"gzip in two fields is not inflated",
       answer(200, compressed, {"Content-Encoding: gzip", "Content-Encoding: identity"}), false, {}},
      {"gzip in the second of two fields is not inflated",
       answer(200, compressed, {"Content-Encoding: identity", "Content-Encoding: gzip"}), false, {}},
      {"identity then gzip over plain JSON is handed over as it came",
       answer(200, healthyBody, {"Content-Encoding: identity", "Content-Encoding: gzip"}), true,
       healthyRecord},
      {"gzip with an empty list element is not inflated", coded(compressed, " gzip,"), false, {}},
      {"gzip folded onto a second line is a list",
       answer(200, healthyBody, {"Content-Encoding: gzip", " identity"}), true, healthyRecord},
      {"x-gzip is not inflated", coded(compressed, " x-gzip"), false, {}},
      {"br over plain JSON is handed over as it came", coded(healthyBody, " br"), true, healthyRecord},
      {"unknown coding over plain JSON", coded(healthyBody, " lumivarde-pack"), true, healthyRecord},
      {"a list over plain JSON", coded(healthyBody, " gzip, identity"), true, healthyRecord},
      {"byte-order mark", answer(200, byteOrderMark + healthyBody), false, {}},
      {"byte-order mark alone, then the object",
       {readRequest(), sendBytes(okHead + "\r\n" + byteOrderMark), pauseFor(40ms), sendBytes(healthyBody),
        closeConnection()},
       false, {}},
      {"byte-order mark split, then the object",
       {readRequest(), sendBytes(okHead + "\r\n" + byteOrderMark.substr(0, 1)), pauseFor(40ms),
        sendBytes(byteOrderMark.substr(1) + healthyBody), closeConnection()},
       false, {}},
      {"byte-order mark in gzip", coded(gzip(byteOrderMark + healthyBody), " gzip"), false, {}},
      {"gzip, inflated brace at byte 4,096", answer(200, gzip(objectOfSize(4096)), {"Content-Encoding: gzip"}),
       true, healthyRecord},
      {"gzip, inflated brace at byte 4,097", answer(200, gzip(objectOfSize(4097)), {"Content-Encoding: gzip"}),
       false, {}},
      {"gzip, damaged stream", answer(200, damaged, {"Content-Encoding: gzip"}), false, {}},
      {"gzip, cut short", coded(compressed.substr(0, compressed.size() / 2), " gzip"), false, {}},
      {"gzip, garbage after the member", coded(gzip(healthyBody.substr(0, 20)) + "garbage" +
                                               gzip(healthyBody.substr(20)), " gzip"), false, {}},
      {"gzip, not compressed at all", answer(200, healthyBody, {"Content-Encoding: gzip"}), false, {}},
      // The value is whole before the damage shows.
      {"gzip, bad checksum", answer(200, badChecksum, {"Content-Encoding: gzip"}), true, healthyRecord},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer desk(c.script);
    HealthAnswer got = readHealth(desk.url());
    EXPECT_EQ(got.healthy, c.healthy);
    expectRecord(got.health, c.want);
    // One connection in every case, failures included: a probe that retried after a reset or a
    // garbled head would show two.
    EXPECT_EQ(desk.connections(), 1);
  }
}

// Checks the raw bytes the server received, so the order of the header fields doesn't matter but
// their exact spelling does.
TEST(ReadHealth, SendsOnePlainGetWithItsOwnHeaders) {
  ScriptServer desk(answer(200, healthyBody));
  ASSERT_TRUE(readHealth(desk.url()).healthy);
  ASSERT_TRUE(desk.waitForFinished(0, 20s));
  const std::string request = desk.connection(0).received;

  // rfind with position 0 can match at the very start alone, which makes it a "starts with" test.
  EXPECT_EQ(request.rfind("GET /api/health HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(desk.port()) + "\r\n"), std::string::npos)
      << request;
  EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << request;
  // The first and last occurrence being the same place means that the field was sent just once.
  EXPECT_EQ(request.find("Accept-Encoding"), request.rfind("Accept-Encoding")) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: "), std::string::npos) << request;
  // Most entries begin with "\r\n" so that they match the start of a field name and not text
  // inside a value; "keep-alive" is looked for anywhere in the request.
  for (const char* forbidden : {"\r\nCookie", "\r\nAuthorization", "\r\nProxy-", "\r\nContent-Length",
                                "\r\nTransfer-Encoding", "\r\nExpect", "keep-alive"}) {
    EXPECT_EQ(request.find(forbidden), std::string::npos) << forbidden << " in\n" << request;
  }
  // The head ends the request: no body.
  EXPECT_EQ(request.find("\r\n\r\n"), request.size() - 4) << request;
}

TEST(ReadHealth, NeverFollowsARedirect) {
  // The target would answer healthy, so a probe that followed the redirect would fail the verdict
  // as well as the connection count.
  ScriptServer target(answer(200, healthyBody));
  ScriptServer desk(answer(302, "", {"Location: " + target.url() + "/api/health"}));
  HealthAnswer got = readHealth(desk.url());
  EXPECT_FALSE(got.healthy);
  expectRecord(got.health, {});
  EXPECT_EQ(desk.connections(), 1);
  EXPECT_EQ(target.connections(), 0);
}

TEST(ReadHealth, IgnoresProxiesNamedInTheEnvironment) {
  // The proxy gives a healthy answer with its own Version and Instance, so a probe that went
  // through it is caught by the record even though its verdict would be the same.
  ScriptServer proxy(answer(200, healthBody("Lumivarde", "9.9.9", "proxy")));
  ScriptServer desk(answer(200, healthyBody));
  const testing_support::ScopedEnvironment proxies(
      {"HTTP_PROXY=" + proxy.url(), "http_proxy=" + proxy.url(), "ALL_PROXY=" + proxy.url(),
       "all_proxy=" + proxy.url(), "NO_PROXY=", "no_proxy="});
  HealthAnswer got = readHealth(desk.url());
  EXPECT_TRUE(got.healthy);
  expectRecord(got.health, healthyRecord);
  EXPECT_EQ(proxy.connections(), 0);
  ASSERT_EQ(desk.connections(), 1);
  // A request to the server itself names just the path. A client talking to a proxy over plain
  // HTTP would put the whole URL there.
  EXPECT_EQ(desk.connection(0).received.rfind("GET /api/health ", 0), 0u);
}

TEST(ReadHealth, KeepsNoStateBetweenProbes) {
  // A desk that sets a cookie and would keep the connection for another request.
  ScriptServer desk({readRequest(),
                     sendBytes(httpAnswer(200, healthyBody,
                                          {"Set-Cookie: session=abc; Path=/", "Connection: keep-alive"})),
                     holdOpen()});
  // The second probe is the one that would show a kept cookie or a reused connection; the 300 ms
  // bound shows that neither waits for the server, which holds its side open.
  for (int probe = 0; probe < 2; ++probe) {
    auto [got, elapsed] = timedProbe(desk.url());
    EXPECT_TRUE(got.healthy);
    EXPECT_LT(elapsed, 300ms);
  }
  // Two connections for two probes: a reused one would leave the count at 1 and make the log of
  // connection 1 meaningless, hence the ASSERT.
  ASSERT_EQ(desk.connections(), 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(desk.waitForFinished(i, 20s));
    ConnectionLog log = desk.connection(i);
    EXPECT_TRUE(log.peerClosed) << "connection " << i << " left open";
    EXPECT_EQ(log.received.find("Cookie"), std::string::npos) << log.received;
  }
}

// Each desk keeps its connection open with more body promised; the probe must
// not wait for it once the outcome is known.
TEST(ReadHealth, StopsAsSoonAsTheOutcomeIsKnown) {
  // Far more than the cases using it send, so the body is still unfinished by its declared length
  // and the probe has to end on what it has read so far.
  const std::string promised = "Content-Length: 9000\r\n\r\n";
  // Inflates to 4 MiB; the probe must stop at the cap, not inflate it all.
  const std::string bombOfSpace = gzip(std::string(4 << 20, ' '));
  // The object is complete before the 4 MiB of spaces begin, so this one ends healthy, while the
  // bomb of spaces alone reaches the cap without a value.
  const std::string healthyBomb = gzip(healthyBody + std::string(4 << 20, ' '));
  const std::string gzipHead = okHead + "Content-Encoding: gzip\r\nContent-Length: 99999999\r\n\r\n";
  // Each row settles the outcome in a different way: a complete value, the cap passed, a status
  // other than 200, a null, or a byte-order mark. The 4,500 bytes sent of a 5,000-byte object pass
  // the cap of 4,096 with its closing brace still to come. The interim 100 must not be taken for
  // the final status.
  const std::vector<ProbeCase> cases = {
      {"whole value", {readRequest(), sendBytes(okHead + promised + healthyBody + "\n"), holdOpen()}, true,
       healthyRecord},
      {"whole value in gzip",
       {readRequest(), sendBytes(okHead + "Content-Encoding: gzip\r\n" + promised + gzip(healthyBody)),
        holdOpen()},
       true, healthyRecord},
      {"4,096 bytes without the end of the value",
       {readRequest(), sendBytes(okHead + promised + objectOfSize(5000).substr(0, 4500)), holdOpen()}, false, {}},
      {"status 404 with a body", {readRequest(), sendBytes("HTTP/1.1 404 Not Found\r\n" + promised + "{"),
                                  holdOpen()}, false, {}},
      {"status 302 head alone", {readRequest(), sendBytes("HTTP/1.1 302 Found\r\nLocation: /\r\n" + promised),
                                 holdOpen()}, false, {}},
      {"gzip bomb of white space", {readRequest(), sendBytes(gzipHead + bombOfSpace), holdOpen()}, false, {}},
      {"gzip bomb after a healthy object", {readRequest(), sendBytes(gzipHead + healthyBomb), holdOpen()}, true,
       healthyRecord},
      {"top-level null", {readRequest(), sendBytes(okHead + promised + "null"), holdOpen()}, false, {}},
      {"byte-order mark", {readRequest(), sendBytes(okHead + promised + byteOrderMark), holdOpen()}, false, {}},
      {"interim 100 then 200",
       {readRequest(), sendBytes("HTTP/1.1 100 Continue\r\n\r\n" + okHead + promised + healthyBody), holdOpen()},
       true, healthyRecord},
  };
  // The upper bound lies well under the 450 ms limit, so a probe that waited for the promised
  // bytes would fail; the lower bound of 0 asks nothing.
  expectProbesEndIn(cases, 0ms, 300ms);
}

TEST(ReadHealth, GivesUpAfter450Milliseconds) {
  // In none of these can the outcome be known from what was sent. "nul" may still become null, so
  // unlike the whole null in the test above it has to wait for the limit.
  const std::vector<ProbeCase> cases = {
      {"accepts and never answers", {readRequest(), holdOpen()}, false, {}},
      {"head but no body", {readRequest(), sendBytes(okHead + "Content-Length: 100\r\n\r\n"), holdOpen()}, false,
       {}},
      {"part of the value", {readRequest(), sendBytes(okHead + "\r\n" + healthyBody.substr(0, 40)), holdOpen()},
       false, {}},
      {"a top-level null cut short", {readRequest(), sendBytes(okHead + "\r\nnul"), holdOpen()}, false, {}},
  };
  // Well short of twice the limit even on a loaded machine, so a longer
  // limit shows.
  expectProbesEndIn(cases, 400ms, 800ms);
}

TEST(ReadHealth, AsksAgainOnEveryProbe) {
  const int port = closedPort();
  // The port is chosen beforehand so that all three probes use one URL, and the server stops after
  // two connections so that the third finds nothing listening.
  ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", "first")), {port, 2});
  ASSERT_EQ(desk.port(), port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(readHealth(url).health.Instance, "first");
  // Changes the answer behind the same URL; a probe that reused an earlier result would still
  // report "first".
  desk.setScript(answer(200, healthBody("Lumivarde", "2.0.0", "second")));
  HealthAnswer second = readHealth(url);
  EXPECT_TRUE(second.healthy);
  expectRecord(second.health, {"Lumivarde", "2.0.0", "second"});
  // The desk served its two connections and stopped listening.
  auto [gone, elapsed] = timedProbe(url);
  EXPECT_FALSE(gone.healthy);
  EXPECT_LT(elapsed, 300ms);
  EXPECT_EQ(desk.connections(), 2);
}

// Memory that runs out on the way is the probe's failure like any other: not
// healthy, with an empty record. In libcurl's callbacks it must also stop the
// transfer there, with no exception crossing libcurl's frames: one that did
// would skip libcurl's clean-up and leave the connection open.
TEST(ReadHealth, MemoryRunningOutIsNotHealthyAndEndsTheProbeAtOnce) {
  LUMIVARDE_REQUIRE_FAILING_ALLOCATION();
  // Loaded first, so that its own allocations are not the ones that fail.
  ASSERT_TRUE(loadHealthClient().ok());
  const std::string promised = "Content-Length: 9000\r\n\r\n";
  const struct {
    const char* name;
    // Allocations of at least this many bytes fail. With 1,000, the 2,000-byte field and the
    // 3,000-byte body are over the threshold, while the short header lines before them are under
    // it.
    std::size_t failFrom;  // chosen so that the allocation named fails first
    Script script;
    int connections;
  } cases[] = {
      {"the URL, before any request", 32, {readRequest(), sendBytes(okHead + promised + healthyBody), holdOpen()},
       0},
      {"a Content-Encoding field kept in the head callback", 1000,
       {readRequest(), sendBytes(okHead + "Content-Encoding: " + std::string(2000, 'x') + "\r\n"), holdOpen()}, 1},
      {"the gzip state made in the head callback", 64,
       {readRequest(), sendBytes(okHead + "Content-Encoding: gzip\r\n" + promised), holdOpen()}, 1},
      {"the body kept in the body callback", 1000,
       {readRequest(), sendBytes(okHead + promised + objectOfSize(5000).substr(0, 3000)), holdOpen()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer desk(c.script);
    // Built before allocations start to fail, so that the test's own string is not the one that
    // fails.
    const std::string url = desk.url();
    const auto start = SteadyClock::now();
    bool failed = false;
    HealthAnswer got;
    {
      // The inner scope covers the probe alone. The result and the failed flag are declared
      // outside it, so they can be checked once failing has been destroyed.
      const FailingAllocation failing = FailingAllocation::ofAtLeast(c.failFrom);
      got = readHealth(url);
      failed = failing.failed();
    }
    const auto elapsed = SteadyClock::now() - start;
    // Without this, a threshold that no longer matched any allocation could leave a case passing
    // for some other reason.
    EXPECT_TRUE(failed) << "no allocation failed";
    EXPECT_FALSE(got.healthy);
    expectRecord(got.health, {});
    // Where it failed, not at the 450 ms limit that a probe reading on
    // would reach: the rest of the body never comes. The margin is for a
    // loaded machine.
    EXPECT_LT(elapsed, 420ms);
    ASSERT_EQ(desk.connections(), c.connections);
    // The URL case fails before it connects, so there is no connection 0 to look at.
    if (c.connections > 0) {
      ASSERT_TRUE(desk.waitForFinished(0, 20s));
      EXPECT_TRUE(desk.connection(0).peerClosed);
    }
  }
}

// The system refuses a connection to a closed port at once, so the probe should report that well
// before its 450 ms limit.
TEST(ReadHealth, FailsFastWhenNothingListens) {
  auto [got, elapsed] = timedProbe("http://127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_FALSE(got.healthy);
  expectRecord(got.health, {});
  EXPECT_LT(elapsed, 300ms);
}

}  // namespace
}  // namespace lumivarde
