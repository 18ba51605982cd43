// Error values: asking a value for what it does not hold is a fault in the
// caller, caught at run time in every build instead of reading an empty
// optional or a variant's other alternative.

#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace lumivarde {
namespace {

TEST(ErrorValuesDeathTest, AskingForWhatIsNotHeldAbortsAndNamesTheCall) {
  const Error failure{"no such desk"};
  EXPECT_DEATH((void)success().error(), "Status::error\\(\\) on a success");
  EXPECT_DEATH(
      {
        Status done = success();
        (void)done.takeError();
      },
      "Status::takeError\\(\\) on a success");
  EXPECT_DEATH((void)Result<int>(3).error(), "Result::error\\(\\) on a value");
  EXPECT_DEATH(
      {
        Result<int> made(3);
        (void)made.takeError();
      },
      "Result::takeError\\(\\) on a value");
  EXPECT_DEATH((void)Result<int>(failure).value(), "Result::value\\(\\) on an error");
}

TEST(ErrorValues, AWrappedErrorPutsTheContextFirstAndKeepsTheInnerOneAsItsCause) {
  const Error inner = systemError("open /h/server.log", ENOENT);
  const Error wrapped = wrapError("initialize the Lumivarde log: ", wrapError("", inner));
  EXPECT_EQ(wrapped.message, "initialize the Lumivarde log: open /h/server.log: no such file or directory");
  ASSERT_NE(wrapped.cause, nullptr);
  ASSERT_NE(wrapped.cause->cause, nullptr);
  EXPECT_EQ(wrapped.cause->cause->message, inner.message);
  EXPECT_EQ(wrapped.cause->cause->cause, nullptr);
  EXPECT_EQ(Error{"plain"}.cause, nullptr);
}

// The reason reads like every other message; one the system has no text
// for still names its number.
TEST(ErrorValues, ASystemErrorGivesTheReasonInLowerCase) {
  EXPECT_EQ(systemError("open /x", ENOENT).message, "open /x: no such file or directory");
  const std::string unknown = systemError("open /x", 100000).message;
  EXPECT_TRUE(unknown.starts_with("open /x: ") && unknown.ends_with(" 100000")) << unknown;
}

}  // namespace
}  // namespace lumivarde
