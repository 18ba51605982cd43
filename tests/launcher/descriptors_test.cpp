// The descriptor owner: every descriptor is closed once, by its one owner,
// and one that something else closed first stops the process.

#include "descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace lumivarde {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openNullDevice() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "cannot open /dev/null";
  return fd;
}

// A second close of a number would abort here, so each case also shows that
// no way of handing a descriptor on closes it twice.
TEST(UniqueFd, ClosesItsDescriptorOnceWhenItsLastOwnerGoes) {
  const int moved = openNullDevice();
  {
    UniqueFd first(moved);
    const UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(isOpen(moved));
  }
  EXPECT_FALSE(isOpen(moved));

  const int replaced = openNullDevice();
  const int kept = openNullDevice();
  {
    UniqueFd target(replaced);
    UniqueFd source(kept);
    target = std::move(source);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_EQ(target.get(), kept);
    auto& same = target;
    target = std::move(same);
    EXPECT_TRUE(isOpen(kept));
  }
  EXPECT_FALSE(isOpen(kept));
}

TEST(UniqueFdDeathTest, ADescriptorClosedByAnotherStopsTheProcessAndIsNamed) {
  const int fd = openNullDevice();
  ASSERT_GE(fd, 0);
  const UniqueFd owner(fd);
  // Two owners of one number, as a stray close elsewhere would leave it.
  EXPECT_DEATH(
      {
        UniqueFd first(fd);
        UniqueFd second(fd);
      },
      "lumivarde: descriptor " + std::to_string(fd) + " was closed by something other than its owner");
  EXPECT_TRUE(isOpen(fd));
}

}  // namespace
}  // namespace lumivarde
