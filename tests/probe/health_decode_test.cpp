#include "health_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivarde {
namespace {

struct DecodeCase {
  const char* name;
  std::string body;
  bool decoded;
  serviceHealth want;
};

void expectRecord(const serviceHealth& got, const serviceHealth& want) {
  EXPECT_EQ(got.App, want.App);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.Instance, want.Instance);
}

void runCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    serviceHealth got{"stale", "stale", "stale"};
    EXPECT_EQ(decodeHealth(c.body, got), c.decoded);
    expectRecord(got, c.want);
  }
}

const serviceHealth healthy{"Lumivarde", "1.6.0", "t0k3n"};
const serviceHealth empty{};

TEST(DecodeHealth, AcceptsAnObjectAndIgnoresWhatFollowsIt) {
  runCases({
      {"plain", R"({"App":"Lumivarde","Version":"1.6.0","Instance":"t0k3n"})", true, healthy},
      {"leading white space", " \t\r\n{\"App\":\"Lumivarde\",\"Version\":\"1.6.0\",\"Instance\":\"t0k3n\"}",
       true, healthy},
      {"white space inside",
       "{ \"App\" : \"Lumivarde\" ,\n \"Version\":\"1.6.0\", \"Instance\"\t:\"t0k3n\" }", true, healthy},
      {"escapes in name and text", R"({"\u0041pp":"Lumi\u0076arde","Version":"1.6.0","Instance":"t0k3n"})",
       true, healthy},
      {"another object after it",
       R"({"App":"Lumivarde","Version":"1.6.0","Instance":"t0k3n"} {"App":"Other"})", true, healthy},
      {"garbage after it", R"({"App":"Lumivarde","Version":"1.6.0","Instance":"t0k3n"}]]garbage{)", true,
       healthy},
      {"members in another order", R"({"Instance":"t0k3n","App":"Lumivarde","Version":"1.6.0"})", true,
       healthy},
      {"missing members stay empty", R"({"Version":"1.6.0"})", true, {"", "1.6.0", ""}},
      {"empty object", "{}", true, empty},
      {"null", "null", true, empty},
      {"null with white space", "  null  ", true, empty},
  });
}

TEST(DecodeHealth, MatchesMemberNamesWithoutRegardToCase) {
  runCases({
      {"lower case", R"({"app":"Lumivarde","version":"1.6.0","instance":"t0k3n"})", true, healthy},
      {"upper case", R"({"APP":"Lumivarde","VERSION":"1.6.0","INSTANCE":"t0k3n"})", true, healthy},
      {"mixed case", R"({"aPp":"Lumivarde","vErSiOn":"1.6.0","InStAnCe":"t0k3n"})", true, healthy},
      {"long s, raw", "{\"App\":\"Lumivarde\",\"ver\xC5\xBFion\":\"1.6.0\",\"IN\xC5\xBFTANCE\":\"t0k3n\"}", true,
       healthy},
      {"long s, escaped", R"({"App":"Lumivarde","Ver\u017fion":"1.6.0","in\u017Ftance":"t0k3n"})", true,
       healthy},
      {"near misses are other members",
       R"({"Apps":"x","Ap":"x","App ":"x","Versions":"x","Instanc":"x","A\u0000pp":"x"})", true, empty},
      {"dotless and dotted i do not fold to i",
       "{\"\xC4\xB1nstance\":\"x\",\"\xC4\xB0nstance\":\"y\",\"\xC3\x80pp\":\"z\"}", true, empty},
      {"the value's case is kept", R"({"App":"lumivarde"})", true, {"lumivarde", "", ""}},
  });
}

TEST(DecodeHealth, FoldsNamesTheWaySimpleCaseFoldingDoes) {
  struct Fold {
    std::string name;
    const char* field;
    bool same;
  };
  const std::vector<Fold> folds = {
      {"App", "App", true},
      {"aPP", "App", true},
      {"ver\xC5\xBFion", "Version", true},   // U+017F long s
      {"\xE2\x84\xAA" "ey", "Key", true},    // U+212A Kelvin sign
      {"\xE2\x84\xAA", "k", true},
      {"\xE2\x84\xAA", "x", false},
      {"\xC5\xBF", "t", false},
      {"Ap", "App", false},
      {"Appp", "App", false},
      {"", "App", false},
      {"\xC4\xB0nstance", "Instance", false},  // U+0130: full folding only
      {"\xEF\xBC\xA1pp", "App", false},        // U+FF21 fullwidth A
      {"\xC5", "s", false},                    // a cut-off sequence
  };
  for (const Fold& f : folds) {
    SCOPED_TRACE(f.name + " vs " + f.field);
    EXPECT_EQ(sameFoldedName(f.name, f.field), f.same);
  }
}

TEST(DecodeHealth, AppliesRepeatedAndNullMembersInTurn) {
  runCases({
      {"last text counts", R"({"App":"Lumivarde","app":"Other"})", true, {"Other", "", ""}},
      {"a later null keeps the text", R"({"App":"Lumivarde","APP":null})", true, {"Lumivarde", "", ""}},
      {"null leaves the field empty", R"({"App":"Lumivarde","Version":"1.6.0","Instance":null})", true,
       {"Lumivarde", "1.6.0", ""}},
      {"text after null", R"({"App":null,"App":"Lumivarde"})", true, {"Lumivarde", "", ""}},
  });
}

TEST(DecodeHealth, FailsOnMatchedMembersOfOtherKindsButStoresTheRest) {
  runCases({
      {"number", R"({"App":"Lumivarde","Version":1.6,"Instance":"t0k3n"})", false,
       {"Lumivarde", "", "t0k3n"}},
      {"integer", R"({"Version":160,"App":"Lumivarde"})", false, {"Lumivarde", "", ""}},
      {"boolean", R"({"App":true,"Version":"1.6.0"})", false, {"", "1.6.0", ""}},
      {"object", R"({"App":"Lumivarde","Instance":{"id":"t0k3n"},"Version":"1.6.0"})", false,
       {"Lumivarde", "1.6.0", ""}},
      {"array", R"({"App":["Lumivarde"],"Version":"1.6.0"})", false, {"", "1.6.0", ""}},
      {"a later text still counts", R"({"App":1,"App":"Lumivarde"})", false, {"Lumivarde", "", ""}},
      {"keeps an earlier text", R"({"App":"Lumivarde","App":false})", false, {"Lumivarde", "", ""}},
      {"number too large for a double", R"({"App":"Lumivarde","Version":-1e400})", false,
       {"Lumivarde", "", ""}},
  });
}

TEST(DecodeHealth, IgnoresOtherMembersWhateverTheirValues) {
  const std::string hugeInteger = "1" + std::string(400, '0');
  runCases({
      {"nested names do not count",
       R"({"x":{"App":"Evil","y":[1,{"Version":"9"}]},"App":"Lumivarde","z":[{"Instance":"i"}]})", true,
       {"Lumivarde", "", ""}},
      {"every kind", R"({"n":-0.5e-3,"t":true,"f":false,"z":null,"s":"}\"{","a":[],"o":{},"App":"Lumivarde"})",
       true, {"Lumivarde", "", ""}},
      {"numbers too large for a double", R"({"a":1e400,"b":-1.5E+999,"App":"Lumivarde"})", true,
       {"Lumivarde", "", ""}},
      {"integer too large for a double", "{\"n\":" + hugeInteger + ",\"App\":\"Lumivarde\"}", true,
       {"Lumivarde", "", ""}},
      {"tiny numbers", R"({"a":1e-400,"App":"Lumivarde"})", true, {"Lumivarde", "", ""}},
  });
}

TEST(DecodeHealth, DecodesLoneSurrogateEscapesAsReplacementCharacters) {
  runCases({
      {"lone high", R"({"App":"Lumivarde","Instance":"a\ud800b"})", true, {"Lumivarde", "", "a\xEF\xBF\xBD" "b"}},
      {"lone low", R"({"App":"Lumivarde","Instance":"\uDC00"})", true, {"Lumivarde", "", "\xEF\xBF\xBD"}},
      {"high before another escape", R"({"App":"Lumivarde","Instance":"\ud800\u0041"})", true,
       {"Lumivarde", "", "\xEF\xBF\xBD" "A"}},
      {"high at the end", R"({"App":"Lumivarde","Instance":"\ud83d"})", true, {"Lumivarde", "", "\xEF\xBF\xBD"}},
      {"a pair stays one character", R"({"App":"Lumivarde","Instance":"\ud83d\ude00"})", true,
       {"Lumivarde", "", "\xF0\x9F\x98\x80"}},
      {"in an ignored member", R"({"x":"\udfff","App":"Lumivarde"})", true, {"Lumivarde", "", ""}},
  });
}

TEST(DecodeHealth, RejectsMalformedTextWithAnEmptyRecord) {
  runCases({
      {"empty", "", false, empty},
      {"white space only", " \r\n\t ", false, empty},
      {"cut off", R"({"App":"Lumivarde","Version":"1.6.0")", false, empty},
      {"cut off in a text", R"({"App":"Lumivarde","Version":"1.6)", false, empty},
      {"trailing comma", R"({"App":"Lumivarde",})", false, empty},
      {"missing colon", R"({"App" "Lumivarde"})", false, empty},
      {"bad literal in another member", R"({"App":"Lumivarde","x":tru})", false, empty},
      {"malformed number", R"({"App":"Lumivarde","x":1.e5})", false, empty},
      {"malformed huge number", R"({"App":"Lumivarde","x":1e400e5})", false, empty},
      {"leading zero", R"({"App":"Lumivarde","x":01})", false, empty},
      {"NaN", R"({"App":"Lumivarde","x":NaN})", false, empty},
      {"comment", R"({"App":"Lumivarde" /* desk */})", false, empty},
      {"single quotes", R"({'App':'Lumivarde'})", false, empty},
      {"bad escape", R"({"App":"Lumivarde","x":"\q"})", false, empty},
      {"short unicode escape", R"({"App":"Lumivarde","x":"\u12"})", false, empty},
      {"raw control character", "{\"App\":\"Lumivarde\",\"x\":\"a\tb\"}", false, empty},
      {"not UTF-8", "{\"App\":\"Lumivarde\",\"x\":\"\xFF\"}", false, empty},
      {"byte-order mark", "\xEF\xBB\xBF{\"App\":\"Lumivarde\"}", false, empty},
      {"byte-order mark after white space", " \xEF\xBB\xBF{\"App\":\"Lumivarde\"}", false, empty},
      {"byte-order mark before null", "\xEF\xBB\xBFnull", false, empty},
      {"part of a byte-order mark", "\xEF\xBB{\"App\":\"Lumivarde\"}", false, empty},
      {"key not a text", R"({App:"Lumivarde"})", false, empty},
      {"unbalanced", R"({"App":"Lumivarde"])", false, empty},
  });
}

TEST(DecodeHealth, RejectsValuesThatAreNotObjects) {
  runCases({
      {"array", R"([{"App":"Lumivarde"}])", false, empty},
      {"text", R"("Lumivarde")", false, empty},
      {"number", "1.6", false, empty},
      {"true", "true", false, empty},
      {"false", "false", false, empty},
      {"empty array", "[]", false, empty},
  });
}

// A healthy object of exactly `size` bytes, padded inside an ignored member.
std::string objectOfSize(std::size_t size) {
  const std::string head = R"({"App":"Lumivarde","Version":"1.6.0","Instance":"t0k3n","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(DecodeHealth, ReadsAtMostTheFirst4096Bytes) {
  std::string atCap = objectOfSize(healthBodyCap);
  ASSERT_EQ(atCap.size(), 4096u);
  std::string pastCap = objectOfSize(healthBodyCap + 1);
  std::string padded = std::string(4000, ' ') + R"({"App":"Lumivarde"})" + std::string(200, ' ');
  runCases({
      {"closing brace is byte 4,096", atCap, true, healthy},
      {"anything after the cap is unseen", atCap + "garbage", true, healthy},
      {"closing brace is byte 4,097", pastCap, false, empty},
      {"white space counts towards the cap", std::string(4096, ' ') + "{}", false, empty},
      {"cut by the cap after leading space", std::string(4090, ' ') + R"({"App":"Lumivarde"})", false, empty},
      {"ends within the cap", padded, true, {"Lumivarde", "", ""}},
  });
}

TEST(ScanJsonValue, TellsWhenNothingAfterCanMatter) {
  struct Scan {
    std::string text;
    std::size_t decidedAt;  // index of the byte that settles it; npos: never
  };
  const std::size_t never = std::string::npos;
  const std::vector<Scan> scans = {
      {R"({"App":"Lumivarde"})", 18},
      {R"(  {"a":"}{]["} trailing)", 13},
      {R"({"a":"\"}"})", 10},
      {R"({"a":"\\"}x)", 9},
      {R"({"a":"\\\"}"})", 12},
      {R"({"a":[1,[2],{"b":[]}]})", 21},
      {R"({"a":1])", 6},  // where the decoder fails
      {"null", 3},
      {" nullx", 4},
      {"nul}", 3},
      // Nothing but an object or null decodes: settled at the first byte.
      {R"(  "top-level text" )", 2},
      {"-12.5e3,", 0},
      {"[{}]", 0},
      {"true", 0},
      {"\xEF\xBB\xBF{}", 0},  // a byte-order mark
      {"<html>", 0},
      {"nul", never},
      {R"({"a":"})", never},
      {R"({"a":{"b":1})", never},
      {"   ", never},
  };
  for (const Scan& s : scans) {
    SCOPED_TRACE(s.text);
    JsonValueScan byByte;
    std::size_t decidedAt = never;
    for (std::size_t i = 0; i < s.text.size() && decidedAt == never; ++i) {
      if (scanJsonValue(byByte, std::string_view(s.text).substr(i, 1))) decidedAt = i;
    }
    EXPECT_EQ(decidedAt, s.decidedAt);

    JsonValueScan atOnce;
    EXPECT_EQ(scanJsonValue(atOnce, s.text), s.decidedAt != never);
  }
}

// The probe keeps a body piece by piece and stops once the scan says nothing
// after can matter; what it kept must decode as the whole body does, however
// the body is split.
TEST(KeepBodyPiece, KeepsWhatDecodesAsTheWholeBody) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string healthyText = R"({"App":"Lumivarde","Version":"1.6.0","Instance":"t0k3n"})";
  const std::vector<std::string> bodies = {
      healthyText,
      healthyText + "}{garbage",
      bom + healthyText,
      " " + bom + healthyText,
      "null",
      "null}",
      "nullnull",
      R"({"App":"Lumivarde","x":1])",
      std::string(4090, ' ') + healthyText,
      std::string(4095, ' ') + "{",
      R"({"App":"Lumivarde","Version":16})",
      "[" + healthyText + "]",
  };
  for (const std::string& whole : bodies) {
    serviceHealth want;
    const bool wantDecoded = decodeHealth(whole, want);
    for (std::size_t split = 0; split <= whole.size(); ++split) {
      // In the long bodies only the start and the end are of interest.
      if (split == 8 && whole.size() > 256) split = whole.size() - 80;
      SCOPED_TRACE(whole.substr(0, 40) + " split at " + std::to_string(split));
      HealthBodyPrefix body;
      if (!keepBodyPiece(body, std::string_view(whole).substr(0, split))) {
        keepBodyPiece(body, std::string_view(whole).substr(split));
      }
      EXPECT_LE(body.text.size(), healthBodyCap);
      serviceHealth got;
      ASSERT_EQ(decodeHealth(body.text, got), wantDecoded);
      expectRecord(got, want);
    }
  }
}

}  // namespace
}  // namespace lumivarde
