/*
 * Checks the URLs built from a port for this computer and for others.
 */
#include "web/gui_address.hpp"

#include <gtest/gtest.h>

namespace halvora::web {
namespace {

TEST(GuiAddress, OtherComputersGetEachNetworkAddressOnceAndNeverLoopback) {
  EXPECT_EQ(local_gui_url(8080), "http://127.0.0.1:8080/");
  EXPECT_EQ(remote_gui_urls(8080, {"192.168.1.20", "127.0.1.1", "10.0.0.5", "192.168.1.20", ""}),
            (std::vector<std::string>{"http://192.168.1.20:8080/", "http://10.0.0.5:8080/"}));
  EXPECT_TRUE(remote_gui_urls(8080, {"127.0.0.1"}).empty());
}

}  // namespace
}  // namespace halvora::web
