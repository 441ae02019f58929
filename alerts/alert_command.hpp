// Operator commands of a tone set: the alert command, started when the tone set is detected,
// and the post-e-mail command, started once the group's audio file exists. Both run through
// "/bin/sh -c" with the program's standard input, output and error, and are not waited for:
// their exit status is collected in the background.
#pragma once

#include <string>
#include <sys/types.h>

namespace halvora {

// True when a command text names a command: neither empty nor the text "None".
bool command_is_set(const std::string& command);

// Starts "/bin/sh -c {command_line}" and returns at once; a background thread reaps the child.
// Returns its process id. Throws std::system_error when it cannot be started.
pid_t start_shell_command(const std::string& command_line);

// The alert command of a detection: when set, fills its tags ([d] description, [t] alert_time,
// [wav] the primary WAV path "./audio/{base}.wav", [mp3] the same with ".mp3"), logs
// "Executing alert command: {commandstring} for {description}" and starts it. Throws when it
// cannot be started (the detection logs "Error in handle_tone_detection").
void run_alert_command(const std::string& alert_command, const std::string& description,
                       double alert_time, const std::string& primary_wav_path);

// The post-e-mail command of a pager group, from the group's current tone record (an empty
// text when there is none): when set, fills its tags ([d] description, [t] the group's
// alert_time, [mp3] the group's MP3 copy, [wav] the same with ".wav"), starts it and logs
// "Post-email command executed for {description}: {commandstring}". A failure is logged as
// "Error in execute_post_email_command_for_pager_group"; never throws.
void execute_post_email_command(const std::string& post_email_command,
                                const std::string& description, double alert_time,
                                const std::string& audio_filename);

}  // namespace halvora
