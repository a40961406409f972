// -o values: comma-separated items, the mount options ro/rw apart from the
// ssh options, a comma inside a list value kept with its option.
#include <gtest/gtest.h>

#include "tools/OpenSshTarget.h"

namespace {

struct _DashOCase {
  const char* value;
  std::vector<std::string> ssh;
  std::vector<std::string> mount;
};

TEST(DashOptionTest, ItemsSplitIntoMountAndSshOptions) {
  const _DashOCase cases[] = {
      {"ro", {}, {"ro"}},
      {"Port=2222", {"Port=2222"}, {}},
      {"ro,Port=2222", {"Port=2222"}, {"ro"}},
      {"Ciphers=aes128-ctr,aes256-ctr,ro", {"Ciphers=aes128-ctr,aes256-ctr"}, {"ro"}},
      {"rw,ProxyJump=a,b", {"ProxyJump=a,b"}, {"rw"}},
      {"User deploy", {"User deploy"}, {}},
      {"Port=1,User=x", {"Port=1", "User=x"}, {}},
      {",,", {}, {}},
  };
  for (const _DashOCase& c : cases) {
    std::vector<std::string> ssh, mount;
    SplitDashOValue(c.value, &ssh, &mount);
    EXPECT_EQ(ssh, c.ssh) << c.value;
    EXPECT_EQ(mount, c.mount) << c.value;
  }
}

}  // namespace
