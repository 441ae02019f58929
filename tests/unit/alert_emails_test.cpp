// Alert e-mails without a mail server: the exclusion window, the thinning of address lists, the
// split into group and individual e-mails, the message headers and the filled subject of the
// after-recording e-mails.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "alerts/alert.hpp"
#include "alerts/alert_emails.hpp"
#include "alerts/send_mail.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

using namespace halvora;

namespace {

// Seconds since midnight, the form in which exclusion_window_open takes the current time: at(23,
// 30) is 84600.
long at(int hour, int minute) { return hour * 3600L + minute * 60L; }

// The day is fixed, not the current one, so results do not depend on when the tests run.
std::time_t today_at(int hour, int minute) {
  return static_cast<std::time_t>(test::local_time(2025, 3, 9, hour, minute, 0));
}

ToneSet excluding(const std::string& from, const std::string& to, const std::string& excluded) {
  ToneSet record;
  record.description = "Station 5";
  record.excludeFrom = from;
  record.excludeTo = to;
  record.excludeEmails = excluded;
  return record;
}

}  // namespace

TEST(ExclusionWindow, OpenBetweenStartAndEndAcrossMidnightToo) {
  // A start later than the end makes the window run over midnight: with 22:00 to 06:00, 05:59 is
  // inside. Both ends are outside, so 06:00 and 22:00 themselves are closed.
  struct Case {
    const char* from;
    const char* to;
    long now;
    bool open;
  } cases[] = {
      {"22:00", "06:00", at(23, 30), true},
      {"22:00", "06:00", at(5, 59), true},
      {"22:00", "06:00", at(6, 0), false},
      {"22:00", "06:00", at(12, 0), false},
      {"22:00", "06:00", at(22, 0), false},  // the start itself is not inside
      {"08:00", "17:00", at(12, 0), true},
      {"08:00", "17:00", at(8, 0), false},
      {"08:00", "17:00", at(17, 0), false},
      {"08:00", "17:00", at(23, 0), false},
      {"08:00", "08:00", at(8, 0), false},  // equal times never open
      {"08:00", "08:00", at(20, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exclusion_window_open(c.from, c.to, c.now), c.open) << c.from << "-" << c.to << " at " << c.now;
  }
  // A time without a colon and an hour beyond the day both throw; apply_email_exclusions turns
  // such a failure into a log line.
  EXPECT_THROW(exclusion_window_open("2200", "06:00", 0), std::invalid_argument);
  EXPECT_THROW(exclusion_window_open("25:00", "06:00", 0), std::invalid_argument);
}

TEST(ExclusionWindow, ThinsOnlyEqualAddressesWhileOpen) {
  const std::string list = "a@b.com, xa@b.com ,c@d.com";
  // While the window is open the list is rebuilt with trimmed addresses and no comma at the end;
  // in the other cases it comes back untouched plus one comma. A start or end of 00:00 counts as
  // no exclusion at all, and an unreadable time such as "22h" leaves every address in place, so
  // the alert still reaches everyone.
  struct Case {
    ToneSet record;
    std::time_t now;
    std::string expected;
    const char* log_line;
  } cases[] = {
      {excluding("22:00", "06:00", " a@b.com ,nobody"), today_at(23, 30), "xa@b.com,c@d.com",
       "Email exclusions applied for Station 5"},
      {excluding("22:00", "06:00", "a@b.com"), today_at(12, 0), list + ",", "Outside of email exclusion time for Station 5"},
      {excluding("00:00", "06:00", "a@b.com"), today_at(1, 0), list + ",", "No email exclusions found for Station 5"},
      {excluding("22:00", "00:00", "a@b.com"), today_at(23, 0), list + ",", "No email exclusions found for Station 5"},
      {excluding("22h", "06:00", "a@b.com"), today_at(23, 0), list + ",", "Error in apply_email_exclusions"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(apply_email_exclusions(list, c.record, c.now), c.expected) << c.record.excludeFrom;
    EXPECT_EQ(log.starting_with(c.log_line).size(), 1u) << c.log_line;
  }
  // An empty list stays empty and gets no comma, unlike a filled one outside the window.
  EXPECT_EQ(apply_email_exclusions("", excluding("22:00", "06:00", "a@b.com"), today_at(12, 0)), "");
  ToneSet unnamed = excluding("00:00", "00:00", "");
  unnamed.description = "";
  test::LogCapture log;
  apply_email_exclusions("a@b.com", unnamed);
  EXPECT_EQ(log.count("No email exclusions found for Unknown tone"), 1);
}

TEST(MailRecipients, GatewayAddressesGoOneByOneByMode) {
  const std::string to = "5551234567@vtext.com, chief@example.org,5559876543@vzwpix.com ,crew@example.org,,";
  // Only the commas at the very end go; the spaces around inner commas are left for mail_addresses
  // to trim.
  EXPECT_EQ(strip_trailing_commas(to), to.substr(0, to.size() - 2));
  const auto addresses = mail_addresses(to);
  ASSERT_EQ(addresses.size(), 4u);
  // In "Verizon" mode the vtext.com and vzwpix.com addresses are sent one by one and the rest
  // share one e-mail. Both parts keep the order of the input. The mode is compared with its case,
  // so "verizon" splits nothing off.
  struct Case {
    const char* mode;
    std::vector<std::string> group, individual;
  } cases[] = {
      {"Verizon",
       {"chief@example.org", "crew@example.org"},
       {"5551234567@vtext.com", "5559876543@vzwpix.com"}},
      {"all", {}, addresses},
      {"none", addresses, {}},
      {"verizon", addresses, {}},  // the settings reader writes the mode as "Verizon"
  };
  for (const auto& c : cases) {
    const MailRecipients split = split_recipients(addresses, c.mode);
    EXPECT_EQ(split.group, c.group) << c.mode;
    EXPECT_EQ(split.individual, c.individual) << c.mode;
  }
}

TEST(MailHeaders, OneLineEachWithDateAndMessageId) {
  const std::time_t when = today_at(14, 7) + 3;
  // The carriage return and the line feed each become a space, so the text after them stays inside
  // the subject and cannot form a Bcc header of its own.
  MailHeaderFields fields{"station@example.org", "", "Station 5\r\nBcc: spy@example.org", "1", when,
                          new_message_id("Station <station@example.org>")};
  const auto lines = mail_header_lines(fields);
  ASSERT_EQ(lines.size(), 5u);  // no To header
  EXPECT_EQ(lines[0], "From: station@example.org");
  EXPECT_EQ(lines[1], "Subject: Station 5  Bcc: spy@example.org");
  EXPECT_EQ(lines[2], "X-Priority: 1");
  // The offset is left open because it depends on the time zone of the machine.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(Date: Sun, 09 Mar 2025 14:07:03 [+-]\d{4})"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(Message-ID: <[0-9a-f]+\.\d+\.\d+@example\.org>)"))) << lines[4];
  // Two ids made for the same sender in quick succession must still differ.
  EXPECT_NE(new_message_id("a@example.org"), new_message_id("a@example.org"));

  // With a recipient there is a To header at index 1, which moves the subject from index 1 to
  // index 2.
  fields.to = "a@b.com, c@d.com";
  fields.subject = "Wache 5 – Alarm";
  const auto encoded = mail_header_lines(fields);
  EXPECT_EQ(encoded[1], "To: a@b.com, c@d.com");
  // The dash is not ASCII, so the whole subject is sent as Base64 of its UTF-8 bytes; the plain
  // ASCII subject above went out unencoded.
  EXPECT_EQ(encoded[2], "Subject: =?UTF-8?B?V2FjaGUgNSDigJMgQWxhcm0=?=");
}

TEST(AlertEmails, AfterRecordingTagsNameTheGroupsFiles) {
  ToneSet record;
  record.description = "Station 5";
  // An empty subject falls back to a default text, which the first log check below shows filled
  // in.
  record.emailSubject = "";
  record.emailBody = "[d] at [t]: [mp3] [wav]";
  const PagerGroup group{"Station 5", test::local_time(2025, 3, 9, 14, 7, 3), ""};
  test::LogCapture log;
  send_emails_for_pager_group(group, record, "after");  // no addresses: nothing is queued
  EXPECT_EQ(log.count("Subject: Station 5 Page Received at 14:07:03 on 03/09/25"), 1);
  // The file names are built from the group's description and time, with the space turned into an
  // underscore, and carry no folder.
  EXPECT_EQ(log.count("Message body: Station 5 at 14:07:03 on 03/09/25: Station_5_2025_03_09_14_07_03.mp3 "
                      "Station_5_2025_03_09_14_07_03.wav"),
            1);
  EXPECT_TRUE(log.starting_with("Sending").empty());
}
