// Recipient addresses checked before any mail server is contacted: which entries are mailboxes,
// how a refused one is shown, and that a list keeps its good addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/mailbox.hpp"
#include "alerts/send_mail.hpp"
#include "core/text_excerpt.hpp"
#include "support/log_capture.hpp"

using namespace halvora;

TEST(Mailbox, OnlyOnePlainAddressPerEntry) {
  struct Case {
    std::string address;
    std::string fault;
  } cases[] = {
      {"chief@example.org", ""},
      {"5551234567@vtext.com", ""},
      {"first.last+duty@fire.example.org", ""},
      {"jörg@example.org", ""},
      {"a@x>\r\nDATA\r\n.\r\nMAIL FROM:<chief@example.org>\r\nRCPT TO:<b@x", "holds a control character"},
      {"a@example.org\nb@example.org", "holds a control character"},
      {"a\t@example.org", "holds a control character"},
      {"a@example.org\x7f", "holds a control character"},
      {"<a@example.org>", "holds an angle bracket"},
      {"Chief <a@example.org>", "holds an angle bracket"},
      {"a@example.org> NOTIFY=NEVER", "holds an angle bracket"},
      {"a b@example.org", "holds a blank"},
      {"a@example.org;b@example.org", "holds more than one address (separate addresses with commas)"},
      {"a@b@example.org", "holds more than one address (separate addresses with commas)"},
      {"a@example.org,b@example.org", "holds more than one address (separate addresses with commas)"},
      {"example.org", "has no \"@\""},
      {"@example.org", "has no local part before the \"@\""},
      {"chief@", "has no domain after the \"@\""},
      {"", "is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox_fault(c.address), c.fault) << c.address;
}

TEST(Mailbox, ShownOnOneLineInQuotes) {
  // The carriage return and line feed become the visible pairs \r and \n, and quotes and
  // backslashes get a backslash, so a refused entry can't break a log line in two.
  EXPECT_EQ(shown_safely("a@x>\r\nDATA \"q\" \\"), R"("a@x>\r\nDATA \"q\" \\")");
  EXPECT_EQ(shown_safely("a\x01@x"), R"("a\u0001@x")");
  EXPECT_EQ(shown_safely("bad\xff@x"), "\"bad\xef\xbf\xbd@x\"");  // not UTF-8: U+FFFD
  // A long entry is cut.
  EXPECT_EQ(shown_safely(std::string(EXCERPT_BYTES, 'a') + "@x"),
            "\"" + std::string(EXCERPT_BYTES, 'a') + "\"... (" + std::to_string(EXCERPT_BYTES + 2) + " bytes)");
}

// The list is split at its commas before any entry is checked, so the entry with the line break is
// refused whole and its neighbours stay, in their order. The pieces between ",," and after the
// last comma are skipped: comparing all logged lines shows that they leave no message.
TEST(Mailbox, AListKeepsItsMailboxesAndLogsEachRefusedEntry) {
  test::LogCapture log;
  EXPECT_EQ(checked_mailboxes("good@example.org, a@x>\nRCPT TO:<b@x ,, other@example.org,", "of tone set \"S 1\""),
            (std::vector<std::string>{"good@example.org", "other@example.org"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             R"(Refused e-mail address "a@x>\nRCPT TO:<b@x" of tone set "S 1": holds a control character)"}));
  EXPECT_EQ(log.entries().at(0).first, spdlog::level::err);
}

TEST(Mailbox, AMailWithNoMailboxLeftIsNotSent) {
  // No server is configured: a connection would fail only after three attempts.
  test::LogCapture log;
  // The first entry holds a blank and the second angle brackets, so nothing is left to send to.
  // That gives one line per refused entry and one for the mail; a line beginning "Email not sent
  // via" would mean that delivery had been tried.
  const MailResult result = send_mail("a b@example.org, <c@example.org>", "Station 1", "body");
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.message, "No valid recipient: the e-mail was not sent");
  EXPECT_EQ(log.starting_with("Refused e-mail address ").size(), 2u);
  EXPECT_EQ(log.count("Email not sent, no valid recipient for Station 1"), 1);
  EXPECT_TRUE(log.starting_with("Email not sent via").empty());
}
