// File housekeeping: the heartbeat file, removal of files older than 30 days, and the
// certificate bundle "cacert.pem" that the HTTPS client trusts.
#pragma once

#include <string>

namespace halvora {

// Files in the log directory and the recordings folder older than this are deleted.
inline constexpr double MAX_FILE_AGE_SECONDS = 2592000.0;  // 30 days

inline constexpr const char* HEARTBEAT_FILE = "heartbeat.log";
inline constexpr const char* CACERT_FILE = "cacert.pem";  // in the working directory
inline constexpr const char* CACERT_URL = "https://curl.se/ca/cacert.pem";
inline constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Rewrites "heartbeat.log" in the log directory with `unix_time` in the shortest decimal form
// that reads back to the same value, without a line break. Throws std::system_error when the
// file cannot be written (the detection loop treats that as a failed read).
void write_heartbeat(double unix_time);

// Deletes the regular files older than 30 days in the log directory and then in the
// recordings folder "audio" of the working directory; sub-directories are left alone. The
// first error ends the pass and is logged as "Error in delete_old_files"; nothing is thrown.
void delete_old_files();
// The same on the given folders, with `now_unix` as the current time (seconds since the epoch).
void delete_old_files(const std::string& log_dir, const std::string& recordings_dir,
                      double now_unix);

// Downloads the current bundle of trusted root certificates from `url` over HTTPS, trusting
// only the bundle at `bundle_path`, and on a 2xx answer whose body holds PEM certificates
// replaces that file (through a temporary file and a rename, so it is never left half
// written). Time-out 15 s. Any failure is logged as "Unable to update cacert.pem" with its
// details and leaves the old file; nothing is thrown.
void update_cacert(const std::string& url = CACERT_URL,
                   const std::string& bundle_path = CACERT_FILE);

// Seeds `bundle_path` from the system's bundle when it does not exist, so that the first
// refresh has something to trust. Logs at INFO when it seeded, a WARNING when it could not.
void ensure_cacert_present(const std::string& bundle_path = CACERT_FILE,
                           const std::string& system_bundle = SYSTEM_CA_BUNDLE);

}  // namespace halvora
