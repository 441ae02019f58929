// The station's standing configuration faults: one list, replaced per file, each fault keeping
// the time it arose while its text stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/station_faults.hpp"

namespace halvora {
namespace {

std::vector<std::string> banners(const StationFaults& faults) {
  std::vector<std::string> out;
  for (const auto& f : faults.list()) out.push_back(f.banner());
  return out;
}

TEST(StationFaults, EachFileReplacesItsOwnFaultsAndAFaultKeepsItsTimeWhileItsTextStays) {
  StationFaults faults;
  const auto start = faults.version();
  faults.replace_source("tones.cfg", {{"", "Tone3", "Tone3 is not in use: atone '8OO' is not a number"},
                                      {"", "Tone4", "Tone4 is not in use: btone is missing"}});
  faults.replace_source("config.cfg", {{"", "udp_audio_port", "udp_audio_port '4OO1' is not a whole "
                                                              "number; using the default 4001"}});
  EXPECT_EQ(banners(faults),
            (std::vector<std::string>{
                "tones.cfg: Tone3 is not in use: atone '8OO' is not a number",
                "tones.cfg: Tone4 is not in use: btone is missing",
                "config.cfg: udp_audio_port '4OO1' is not a whole number; using the default 4001"}));
  const double since = faults.list()[0].since;
  EXPECT_GT(since, 0);

  // The same again changes nothing, not even the version.
  const auto version = faults.version();
  EXPECT_GT(version, start);
  faults.replace_source("tones.cfg", {{"", "Tone3", "Tone3 is not in use: atone '8OO' is not a number"},
                                      {"", "Tone4", "Tone4 is not in use: btone is missing"}});
  EXPECT_EQ(faults.version(), version);

  // Tone4 mended; Tone3's fault stays with its time; the settings file's fault is untouched.
  faults.replace_source("tones.cfg", {{"", "Tone3", "Tone3 is not in use: atone '8OO' is not a number"}});
  EXPECT_GT(faults.version(), version);
  ASSERT_EQ(faults.list().size(), 2u);
  EXPECT_EQ(faults.list()[0].since, since);
  EXPECT_EQ(faults.of_source("config.cfg").size(), 1u);

  // A whole-file fault beside the sets' faults, then cleared alone.
  faults.set({"tones.cfg", "", "could not be read: line 7: section header without ']': '[Tone5'"});
  EXPECT_EQ(faults.of_source("tones.cfg").size(), 2u);
  EXPECT_TRUE(faults.clear("tones.cfg", ""));
  EXPECT_FALSE(faults.clear("tones.cfg", ""));
  faults.replace_source("tones.cfg", {});
  faults.replace_source("config.cfg", {});
  EXPECT_TRUE(faults.list().empty());
}

TEST(StationFaults, TheGuiReadsEachFaultWithItsBanner) {
  StationFaults faults;
  faults.set({"tones.cfg", "Tone3", "Tone3 is not in use: atone '8OO' is not a number"});
  const auto json = station_faults_json(faults.list());
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["source"], "tones.cfg");
  EXPECT_EQ(json[0]["subject"], "Tone3");
  EXPECT_EQ(json[0]["banner"], "tones.cfg: Tone3 is not in use: atone '8OO' is not a number");
  EXPECT_GT(json[0]["since"].get<double>(), 0);
}

}  // namespace
}  // namespace halvora
