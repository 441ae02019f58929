// The choice of sender of the network input, and the allow-list it reads: the rules alone, with
// the time handed in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_input/sender_choice.hpp"
#include "core/sender_list.hpp"

namespace halvora {
namespace {

// Builds a test address through parse_sender_list, so senders and allow-lists share one form of
// address. If the text does not give one sender the test fails, and address 0 stands in so that an
// empty vector is not indexed.
SenderAddress at(const char* address, std::uint16_t port) {
  const SenderList list = parse_sender_list(address);
  EXPECT_EQ(list.senders.size(), 1u) << address;
  return {list.senders.empty() ? 0 : list.senders[0].address, port};
}

const char* verdict_name(SenderVerdict v) {
  switch (v) {
    case SenderVerdict::Held: return "held";
    case SenderVerdict::Taken: return "taken";
    case SenderVerdict::NotListed: return "not listed";
    case SenderVerdict::AnotherHeld: return "another held";
    case SenderVerdict::OtherHost: return "other host";
  }
  return "?";
}

// Commas and blanks both separate entries, and empty entries vanish. A port must be 1 to 65535:
// 65535 is kept, while 0, 65536, an empty port and "5x" send the whole entry to bad_entries as
// written. A bad entry does not stop the ones after it.
TEST(SenderList, TakesAddressesWithOptionalPortsAndNamesEveryBadEntry) {
  struct Case {
    const char* text;
    std::vector<std::string> senders;  // as "address" or "address:port"
    std::vector<std::string> bad;
  } cases[] = {
      {"", {}, {}},
      {"  ,  ", {}, {}},
      {"192.168.1.20", {"192.168.1.20"}, {}},
      {"192.168.1.20:5004, 10.0.0.1", {"192.168.1.20:5004", "10.0.0.1"}, {}},
      {"10.0.0.1 10.0.0.2,,10.0.0.3:1", {"10.0.0.1", "10.0.0.2", "10.0.0.3:1"}, {}},
      {"10.0.0.1:65535", {"10.0.0.1:65535"}, {}},
      {"10.0.0.300", {}, {"10.0.0.300"}},
      {"10.0.0.1:0, 10.0.0.1:65536, 10.0.0.1:, 10.0.0.1:5x", {}, {"10.0.0.1:0", "10.0.0.1:65536", "10.0.0.1:", "10.0.0.1:5x"}},
      {"radio.example.org, 10.0.0.5", {"10.0.0.5"}, {"radio.example.org"}},
      {"10.0.0, ::1, 10.0.0.1/24", {}, {"10.0.0", "::1", "10.0.0.1/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SenderList list = parse_sender_list(c.text);
    std::vector<std::string> senders;
    for (const auto& s : list.senders)
      senders.push_back(address_text(s.address) + (s.port ? ":" + std::to_string(*s.port) : ""));
    EXPECT_EQ(senders, c.senders);
    EXPECT_EQ(list.bad_entries, c.bad);
  }
}

TEST(SenderList, AnEntryWithoutAPortMatchesEveryPortOfItsAddress) {
  const auto list = parse_sender_list("10.0.0.5, 10.0.0.6:5004").senders;
  EXPECT_TRUE(list[0].matches(at("10.0.0.5", 1)));
  EXPECT_TRUE(list[0].matches(at("10.0.0.5", 40000)));
  EXPECT_FALSE(list[0].matches(at("10.0.0.50", 40000)));
  EXPECT_TRUE(list[1].matches(at("10.0.0.6", 5004)));
  EXPECT_FALSE(list[1].matches(at("10.0.0.6", 5005)));
  EXPECT_EQ(sender_text(at("10.0.0.6", 5004)), "10.0.0.6:5004");
}

// One datagram after another, each with the verdict it must get.
struct Step {
  double time;
  PortPairChoice::Port port;
  SenderAddress from;
  SenderVerdict expected;
};

// Runs the steps in order against one chooser that lives for the whole case, so each verdict
// depends on the steps before it. Both choosers get the same allow-list, but only the one picked
// by `pair` is asked.
void run_steps(const char* allowed, const std::vector<Step>& steps, bool pair) {
  const auto list = parse_sender_list(allowed).senders;
  SenderChoice single(list);
  PortPairChoice ports(list);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const SenderDecision d = pair ? ports.choose(s.port, s.from, s.time) : single.choose(s.from, s.time);
    EXPECT_EQ(verdict_name(d.verdict), std::string(verdict_name(s.expected)))
        << "step " << i << " at " << s.time << " s from " << sender_text(s.from);
  }
}

constexpr auto C = PortPairChoice::CONSOLE;
constexpr auto R = PortPairChoice::RADIO;
using V = SenderVerdict;

// The 3 s count from the held sender's own last datagram, and reaching 3 s is enough. In the first
// case the feed's datagram at 3.95 restarts the count, so the flood at 6.9 comes 2.95 s later and
// is refused; in the second, with the feed last heard at 0.0, 2.99 is too early and 3.0 is taken.
TEST(SenderChoice, OneSenderAtATimeHeldWhileItSends) {
  const SenderAddress feed = at("10.0.0.5", 40000);
  const SenderAddress flood = at("10.0.0.9", 1234);
  const SenderAddress restarted = at("10.0.0.5", 40002);  // the feed again, on a new port
  struct Case {
    const char* name;
    const char* allowed;
    std::vector<Step> steps;
  } cases[] = {
      {"the first sender heard is taken; another is dropped while it keeps sending",
       "",
       {{0.0, C, feed, V::Taken}, {0.02, C, flood, V::AnotherHeld}, {1.0, C, feed, V::Held},
        {3.9, C, flood, V::AnotherHeld}, {3.95, C, feed, V::Held}, {6.9, C, flood, V::AnotherHeld}}},
      {"another is taken once the held one has sent nothing for 3 s, and then held",
       "",
       {{0.0, C, feed, V::Taken}, {2.99, C, flood, V::AnotherHeld}, {3.0, C, flood, V::Taken},
        {3.1, C, feed, V::AnotherHeld}, {3.2, C, restarted, V::AnotherHeld}}},
      {"a source port is part of the sender: the same host on a new port waits like anyone",
       "",
       {{0.0, C, feed, V::Taken}, {1.0, C, restarted, V::AnotherHeld}, {4.0, C, restarted, V::Taken}}},
      {"the allow-list: others are dropped even with no sender held",
       "10.0.0.5",
       {{0.0, C, flood, V::NotListed}, {0.1, C, feed, V::Taken}, {5.0, C, flood, V::NotListed},
        {5.1, C, restarted, V::Taken}}},
      {"an allow-list entry with a port takes that port only",
       "10.0.0.5:40002, 10.0.0.9",
       {{0.0, C, feed, V::NotListed}, {0.1, C, restarted, V::Taken}, {0.2, C, flood, V::AnotherHeld}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_steps(c.allowed, c.steps, false);
  }
}

TEST(SenderChoice, TheRtpPortsTakeTheirSendersFromOneHostUnlessAllowListed) {
  const SenderAddress radio = at("10.0.0.5", 40000);
  const SenderAddress console = at("10.0.0.5", 40002);  // the same dispatch gateway
  const SenderAddress stranger = at("10.0.0.9", 5555);
  const SenderAddress second_machine = at("10.0.0.6", 40004);
  struct Case {
    const char* name;
    const char* allowed;
    std::vector<Step> steps;
  } cases[] = {
      {"console and radio of one host each take their own stream",
       "",
       {{0.0, R, radio, V::Taken}, {0.1, C, console, V::Taken}, {0.2, R, radio, V::Held},
        {0.3, C, console, V::Held}, {0.4, C, radio, V::AnotherHeld}}},
      {"a stranger cannot take the idle console port while the radio's host sends",
       "",
       {{0.0, R, radio, V::Taken}, {0.3, C, stranger, V::OtherHost}, {2.9, R, radio, V::Held},
        {5.8, C, stranger, V::OtherHost}, {5.9, R, radio, V::Held}}},
      {"once the host has been silent on both ports for 3 s, another host may be taken",
       "",
       {{0.0, R, radio, V::Taken}, {0.1, C, console, V::Taken}, {3.05, C, stranger, V::AnotherHeld},
        {3.15, C, stranger, V::Taken}, {3.2, R, radio, V::OtherHost}}},
      {"listed senders take either port independently",
       "10.0.0.5, 10.0.0.6",
       {{0.0, R, radio, V::Taken}, {0.1, C, second_machine, V::Taken}, {0.2, C, stranger, V::NotListed},
        {0.3, R, second_machine, V::AnotherHeld}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_steps(c.allowed, c.steps, true);
  }
}

// `other` is empty when no sender was held before, names the holder on a refusal, and names the
// replaced sender on a change.
TEST(SenderChoice, ADecisionNamesTheSenderLetGoOrTheOneHeld) {
  SenderChoice choice;
  const SenderAddress a = at("10.0.0.5", 1), b = at("10.0.0.6", 2);
  EXPECT_FALSE(choice.choose(a, 10.0).other);
  const SenderDecision refused = choice.choose(b, 11.0);
  EXPECT_EQ(refused.other, a);
  // The hold runs from 10.0 and the refused datagram at 11.0 does not move it, so 12.9 is within 3
  // s and 13.0 is not.
  EXPECT_EQ(choice.held(12.9), a);
  EXPECT_FALSE(choice.held(13.0));
  const SenderDecision taken = choice.choose(b, 14.5);
  EXPECT_EQ(taken.verdict, SenderVerdict::Taken);
  // The expired sender is still remembered although held() no longer returns it, so the decision
  // can give its silence: 14.5 - 10.0 = 4.5 s.
  EXPECT_EQ(taken.other, a);
  EXPECT_DOUBLE_EQ(taken.silent_s, 4.5);
}

// Address and port together make a sender, so a and b are counted apart. The first datagram is
// reported at once; later ones are only counted until 60 s after that sender's last report. At
// 60.0 the count for a is 4 (0.01, 30.0, 59.9 and 60.0), and at 200.0 the count for b is 2.
TEST(IgnoredSenders, OneReportPerSenderPerMinuteWithTheCountSinceTheLast) {
  IgnoredSenders lines;
  const SenderAddress a = at("10.0.0.5", 1), b = at("10.0.0.5", 2);
  struct Step {
    double time;
    SenderAddress from;
    long reported;  // 0: no line
    bool first;
  } steps[] = {
      {0.0, a, 1, true},   {0.01, a, 0, false}, {0.02, b, 1, true},   {30.0, a, 0, false},
      {50.0, b, 0, false}, {59.9, a, 0, false}, {60.0, a, 4, false},  {200.0, b, 2, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.time);
    const auto report = lines.note(s.from, s.time);
    ASSERT_EQ(report.has_value(), s.reported != 0);
    if (!report) continue;
    EXPECT_EQ(report->sender, s.from);
    EXPECT_EQ(report->datagrams, s.reported);
    EXPECT_EQ(report->first, s.first);
  }
}

// The 1000 datagrams fall between 1.001 and 2.0 s, within one reporting minute. The first
// MAX_TRACKED ports each get a named report; the rest share a single report whose sender is empty.
TEST(IgnoredSenders, AFloodOfSendersIsFollowedWithinBoundsAndReportedTogether) {
  IgnoredSenders lines;
  int named = 0, together = 0;
  for (int port = 1; port <= 1000; ++port) {
    const auto report = lines.note({0x0A000005, static_cast<std::uint16_t>(port)}, 1.0 + port * 0.001);
    if (report && report->sender) ++named;
    if (report && !report->sender) ++together;
  }
  EXPECT_EQ(named, static_cast<int>(IgnoredSenders::MAX_TRACKED));
  EXPECT_EQ(together, 1);
  EXPECT_EQ(lines.tracked(), IgnoredSenders::MAX_TRACKED);
  // A minute on, the senders not heard from are let go for new ones.
  const auto later = lines.note({0x0A000006, 1}, 70.0);
  // At 70.0 the last flood datagram is 68 s old, so a place is free and the newcomer is reported
  // by name.
  ASSERT_TRUE(later && later->sender);
  EXPECT_LE(lines.tracked(), IgnoredSenders::MAX_TRACKED);
}

}  // namespace
}  // namespace halvora
