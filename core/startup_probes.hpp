// Checks made once during start-up: whether ffmpeg runs, and which web port is free.
#pragma once

namespace halvora {

// Runs "ffmpeg -version" (output to the console); true when it exits with status 0.
bool probe_ffmpeg();

// True when a TCP connection to localhost (IPv4) at `port` succeeds.
bool port_in_use(int port);

// Moves the port up while something listens there, logging each move; returns the first
// port that refuses a connection.
int choose_web_port(int port);

}  // namespace halvora
