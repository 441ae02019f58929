// The web server's table of open connections: each kind of client keeps its share, a few
// connections per address for clients not logged in, and the oldest waiting one of those gives
// its place to a newer one.
#include "web/connection_table.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace halvora::web {
namespace {

using Kind = ConnectionKind;

std::shared_ptr<ConnectionTable> table() {
  return ConnectionTable::create({/*local*/ 3, /*logged_in*/ 2, /*other*/ 4, /*other_per_address*/ 2});
}

TEST(ConnectionTable, EachKindKeepsItsShare) {
  auto connections = table();
  std::vector<ConnectionTable::Slot> held;
  // Clients not logged in fill their share from two addresses, two each...
  for (const char* address : {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2"}) {
    held.push_back(connections->take(Kind::other, address));
    ASSERT_TRUE(held.back()) << address;
  }
  // ... and a third from one of them is refused, whatever else is free.
  EXPECT_FALSE(connections->take(Kind::other, "10.0.0.1"));
  // This computer and logged-in clients still have their room, each to its own limit.
  for (int i = 0; i < 3; ++i) held.push_back(connections->take(Kind::local, "127.0.0.1"));
  EXPECT_FALSE(connections->take(Kind::local, "127.0.0.1"));
  for (int i = 0; i < 2; ++i) held.push_back(connections->take(Kind::logged_in, "10.0.0.9"));
  EXPECT_FALSE(connections->take(Kind::logged_in, "10.0.0.9"));
  for (const auto& slot : held) EXPECT_TRUE(slot);
  EXPECT_EQ(connections->count(Kind::other), 4);

  // A slot given back makes room for its kind and address again.
  held.erase(held.begin());
  EXPECT_EQ(connections->count(Kind::other), 3);
  EXPECT_TRUE(connections->take(Kind::other, "10.0.0.1"));
}

TEST(ConnectionTable, AConnectionNotLoggedInTakesThePlaceOfTheOldestWaitingOne) {
  auto connections = table();
  std::vector<ConnectionTable::Slot> held;
  std::vector<int> displaced;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connections->take(Kind::other, "10.0.0." + std::to_string(i / 2 + 1)));
    held.back().on_displaced([&displaced, i] { displaced.push_back(i); });
  }
  held[0].set_waiting(false);  // busy with a request: not displaced
  auto newer = connections->take(Kind::other, "10.0.0.3");
  ASSERT_TRUE(newer);
  EXPECT_EQ(displaced, std::vector<int>{1});
  EXPECT_EQ(connections->count(Kind::other), 4);
  // The displaced slot counts nowhere any more, also when it is given back later.
  held[1] = {};
  EXPECT_EQ(connections->count(Kind::other), 4);
  // Not within an address that is full, and never a connection that cannot be closed.
  EXPECT_FALSE(connections->take(Kind::other, "10.0.0.2"));
  held[2].on_displaced(nullptr);
  held[3].on_displaced(nullptr);
  newer.on_displaced(nullptr);
  EXPECT_FALSE(connections->take(Kind::other, "10.0.0.4"));
  EXPECT_EQ(displaced, std::vector<int>{1});
}

TEST(ConnectionTable, ConnectionsMoveToTheShareTheirRequestsShow) {
  auto connections = table();
  auto a = connections->take(Kind::other, "10.0.0.1");
  auto b = connections->take(Kind::other, "10.0.0.1");
  // Logged in: the address has room for more connections not logged in.
  ASSERT_TRUE(a.move_to(Kind::logged_in));
  EXPECT_EQ(a.kind(), Kind::logged_in);
  auto c = connections->take(Kind::other, "10.0.0.1");
  ASSERT_TRUE(c);
  auto d = connections->take(Kind::logged_in, "10.0.0.9");
  // The logged-in share is full: b stays where it was.
  EXPECT_FALSE(b.move_to(Kind::logged_in));
  EXPECT_EQ(b.kind(), Kind::other);
  // The login ended, and the address holds all it may: a stays logged in, and is closed by its owner.
  EXPECT_FALSE(a.move_to(Kind::other));
  EXPECT_EQ(a.kind(), Kind::logged_in);
  EXPECT_EQ(connections->count(Kind::logged_in), 2);
  c = {};
  EXPECT_TRUE(a.move_to(Kind::other));
  EXPECT_EQ(connections->count(Kind::logged_in), 1);
  EXPECT_EQ(connections->count(Kind::other), 2);
}

TEST(ConnectionTable, AddressesOfOneIpv6NetworkCountAsOne) {
  const std::pair<std::string, std::string> groups[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, group] : groups) EXPECT_EQ(address_group(address), group) << address;

  auto connections = table();
  auto a = connections->take(Kind::other, "2001:db8:1:2::1");
  auto b = connections->take(Kind::other, "2001:db8:1:2::2");
  EXPECT_FALSE(connections->take(Kind::other, "2001:db8:1:2::3"));
  EXPECT_TRUE(connections->take(Kind::other, "2001:db8:1:3::1"));
}

}  // namespace
}  // namespace halvora::web
