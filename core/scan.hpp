// Scanning recordings: the live detector run over audio files, one JSON line per detection.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvora {

struct ScanOptions {
  std::vector<std::string> files;
  std::optional<std::string> settings_file;  // -c given explicitly
  std::string tones_file = "tones.cfg";
  std::optional<std::string> tone_format;
  std::optional<int> threshold;
};

// Scans every file; returns 0, or 1 when a file (or the tone file) could not be read.
int run_scan(const ScanOptions& options);

}  // namespace halvora
