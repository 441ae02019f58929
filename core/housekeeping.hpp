// File housekeeping: the heartbeat file, removal of files older than 30 days, and the
// certificate bundle "cacert.pem" that the HTTPS client trusts.
#pragma once

#include <string>

#include "core/program_files.hpp"

namespace halvora {

// Files in the log directory and the recordings folder older than this are deleted.
inline constexpr double MAX_FILE_AGE_SECONDS = 2592000.0;  // 30 days

inline constexpr const char* HEARTBEAT_FILE = "heartbeat.log";
inline constexpr const char* CACERT_URL = "https://curl.se/ca/cacert.pem";
inline constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Rewrites "heartbeat.log" in the log directory with `unix_time` in the shortest decimal form
// that reads back to the same value, without a line break. A symbolic link under that name is
// never written through: it is replaced by a regular file (logged as a WARNING). Throws
// std::system_error when the file cannot be written or the name holds something other than a
// regular file (the detection loop treats that as a failed read).
void write_heartbeat(double unix_time);

// Deletes the regular files older than 30 days in the log directory and then in the
// recordings folder "audio" of the working directory; sub-directories and symbolic links (to
// anything, a loop included) are left alone. An entry that cannot be inspected or deleted is
// logged as "Error in delete_old_files" and the pass goes on with the others; a folder that
// cannot be opened or listed ends the pass, logged the same way. Nothing is thrown.
void delete_old_files();
// The same on the given folders, with `now_unix` as the current time (seconds since the epoch).
void delete_old_files(const std::string& log_dir, const std::string& recordings_dir,
                      double now_unix);

// Downloads the current bundle of trusted root certificates from `url` over HTTPS, trusting
// only the bundle at `bundle_path`, and on a 2xx answer whose body holds PEM certificates
// replaces that file (through a temporary file and a rename, so it is never left half
// written). Time-out 15 s. A failed download is a WARNING "Unable to update cacert.pem: ..."
// and leaves the public bundle as it was. Either way the certificates of `local_cas_path` are
// then appended after the public bundle (replacing the ones appended before), so that an
// admin's private CA survives every refresh. Nothing is thrown.
void update_cacert(const std::string& url = CACERT_URL, const std::string& bundle_path = CACERT_FILE,
                   const std::string& local_cas_path = LOCAL_CA_FILE);

// Seeds `bundle_path` from the system's bundle when it does not exist, so that the first
// refresh has something to trust. Logs at INFO when it seeded, a WARNING when it could not.
void ensure_cacert_present(const std::string& bundle_path = CACERT_FILE,
                           const std::string& system_bundle = SYSTEM_CA_BUNDLE);

}  // namespace halvora
