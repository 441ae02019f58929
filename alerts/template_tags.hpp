// The template tags of e-mail subjects, e-mail bodies and operator commands: "[d]" the
// description, "[t]" the detection time, "[mp3]" and "[wav]" the audio file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvora {

// A time (seconds since the epoch) as people read it: local "%H:%M:%S on %m/%d/%y".
std::string people_time_text(double seconds_since_epoch);

// The text with its tags filled, in this order: "[d]" by the description; "[t]" by
// people_time_text(alert_time) when a time is given; when an audio file name is given and ends
// in ".mp3", "[mp3]" by it and "[wav]" by it with ".mp3" -> ".wav" (a ".wav" name the other
// way round; any other name fills both tags unchanged). An empty text is returned unchanged.
std::string apply_template_tags(const std::string& text, const std::string& description,
                                std::optional<double> alert_time = std::nullopt,
                                const std::optional<std::string>& audio_filename = std::nullopt);

// The characters a shell gives meaning to inside double quotes. A tag's value put into a
// command loses them, so that even a command that hands its text on to a further shell
// (sh -c "echo [d]") cannot be made to run part of a value.
inline constexpr std::string_view SHELL_DOUBLE_QUOTE_SPECIALS = "`$\\\"";

// `value` without the characters of SHELL_DOUBLE_QUOTE_SPECIALS.
std::string without_shell_double_quote_specials(const std::string& value);

// The same tags for a command line run by the system shell. Every value loses the characters
// of SHELL_DOUBLE_QUOTE_SPECIALS and is then quoted for the place where its tag stands
// (outside quotes, inside '...' or inside "..."), so that quotes, ";" or line feeds in a value
// reach the command as plain text; the operator's own text is kept as written. Values are
// never searched for further tags.
std::string apply_command_template_tags(const std::string& command, const std::string& description,
                                        std::optional<double> alert_time = std::nullopt,
                                        const std::optional<std::string>& audio_filename =
                                            std::nullopt);

// `value` as one shell word: in single quotes, each ' written as '\''.
std::string shell_single_quote(const std::string& value);

}  // namespace halvora
