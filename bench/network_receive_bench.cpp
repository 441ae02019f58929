// Cost and capacity of the network audio receive path on loopback.
//
// 1. CPU: real-time streams (RTP mu-law at 8000 Hz in 20 ms packets; raw PCM at 48000 Hz in
//    20 ms packets) into a source with three subscribers, each read by its own thread in blocks
//    as the detection loop and two recordings would. Reports the CPU the receive thread and the
//    readers use, as a share of one core.
// 2. Capacity: the same source fed faster and faster (packet rates doubling from 1000/s) for one
//    second each; reports the highest rate at which every packet was counted.
//
//   build/bench/network_receive_bench
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "audio_input/network_sender.hpp"
#include "audio_input/rtp_audio_source.hpp"
#include "audio_input/udp_audio_source.hpp"
#include "audio_input/udp_socket.hpp"
#include "core/logging.hpp"

using namespace halvora;
using Clock = std::chrono::steady_clock;

namespace {

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int free_port() {
  UdpSocket probe("127.0.0.1", 0);
  return probe.port();
}

struct Readers {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  Readers(NetworkAudioSource& source, int count) {
    for (int i = 0; i < count; ++i) {
      auto subscription = source.subscribe();
      threads.emplace_back([&source, subscription, this] {
        while (!stop) source.read_from_subscription(subscription);
      });
    }
  }
  ~Readers() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

// Sends `packets` over `seconds`, evenly paced; returns the sending thread's CPU seconds.
double send_paced(UdpSender& sender, const std::vector<Packet>& packets, double seconds) {
  const double cpu0 = thread_cpu_seconds();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds * static_cast<double>(i) /
                                                                        static_cast<double>(packets.size())));
    sender.send(packets[i].bytes);
  }
  return thread_cpu_seconds() - cpu0;
}

void cpu_at_real_time(const char* name, NetworkAudioSource& source, int port, std::vector<Packet> packets,
                      double seconds) {
  source.start();
  {
    Readers readers(source, 3);
    UdpSender sender("127.0.0.1", static_cast<uint16_t>(port));
    const double cpu0 = process_cpu_seconds();
    const double sender_cpu = send_paced(sender, packets, seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double used = process_cpu_seconds() - cpu0 - sender_cpu;
    const auto st = source.get_stats();
    std::printf("%-34s %6.2f %% of one core (%ld of %zu packets, %ld dropped)\n", name,
                100.0 * used / (seconds + 0.2), st.packets_received, packets.size(), st.packets_dropped);
  }
  source.stop();
}

std::vector<Packet> raw_packets(int rate, double seconds, double packet_ms) {
  std::vector<int16_t> samples(static_cast<std::size_t>(rate * seconds), 1000);
  return raw_pcm16_packets(samples, samples_per_packet(rate, packet_ms));
}

std::vector<Packet> rtp_packets(double seconds) {
  std::vector<int16_t> samples(static_cast<std::size_t>(RTP_SAMPLE_RATE * seconds), 1000);
  return rtp_pcmu_packets(samples, samples_per_packet(RTP_SAMPLE_RATE, 20), random_rtp_start());
}

}  // namespace

int main() {
  setup_console_logging("ERROR");
  const double seconds = 10;
  {
    const int port = free_port();
    RTPAudioSource rtp(port, 0, "127.0.0.1", "", RTP_SAMPLE_RATE, 2.0);
    cpu_at_real_time("RTP mu-law 8000 Hz, 3 subscribers:", rtp, port, rtp_packets(seconds), seconds);
  }
  {
    UDPAudioSource raw(0, "127.0.0.1", 48000, 2.0);
    raw.start();
    const int port = raw.bound_port();
    raw.stop();
    UDPAudioSource source(port, "127.0.0.1", 48000, 2.0);
    cpu_at_real_time("raw PCM 48000 Hz, 3 subscribers:", source, port, raw_packets(48000, seconds, 20), seconds);
  }
  // Capacity: 20 ms raw packets at 48000 Hz (1920 bytes), ever faster.
  int best = 0;
  for (int rate = 1000; rate <= 512000; rate *= 2) {
    const int port = free_port();
    UDPAudioSource source(port, "127.0.0.1", 48000, 2.0);
    source.start();
    long lost = 0;
    {
      Readers readers(source, 3);
      UdpSender sender("127.0.0.1", static_cast<uint16_t>(port));
      const auto packets = raw_packets(48000, rate * 0.02, 20);  // `rate` packets
      send_paced(sender, packets, 1.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      lost = static_cast<long>(packets.size()) - source.get_stats().packets_received;
      std::printf("%7d packets/s (%5.1f MB/s): %ld lost\n", rate, rate * 1920 / 1e6, lost);
    }
    source.stop();
    if (lost > 0) break;
    best = rate;
  }
  std::printf("Every packet counted up to %d packets/s of 20 ms raw 48 kHz audio (%.0fx real time)\n", best,
              best / 50.0);
  return 0;
}
