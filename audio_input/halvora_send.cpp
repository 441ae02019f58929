// halvora-send: sends a test page (synthesised, or a WAV file) to a station's network audio
// input over UDP, as raw 16-bit PCM or as RTP G.711 mu-law, paced in real time.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_input/network_sender.hpp"
#include "audio_input/page_synthesis.hpp"
#include "core/number_text.hpp"

namespace {

using namespace halvora;
using synth::ToneSegment;

constexpr const char* PROGRAM = "halvora-send";
constexpr double LONGEST_SEGMENT_S = 3600;
constexpr std::size_t LARGEST_DATAGRAM = 65507;  // UDP over IPv4

// A command line that cannot be carried out as written (exit status 2).
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The command line as main's option bindings fill it in and run reads it. The initial values are
// the defaults, and an empty string means the option was not given.
struct Options {
  std::string to;
  bool raw = false;
  bool rtp = false;
  int rate = 11025;
  double packet_ms = 20;
  double speed = 1;
  int repeat = 1;
  // -1 means not given: the option's range starts at 0, so the command line cannot produce it.
  int ttl = -1;
  std::string interface;
  std::string from;

  std::string two_tone;
  double gap = 0;
  std::string long_tone;
  std::string five_tone;
  std::string code_system = "EIA";
  // Unset means the code system's own tone length, which page_tones looks up.
  std::optional<double> tone_ms;
  std::string wav;

  std::string message;
  double pause = 0;
  double lead_in = 0;
  double tail = 0;
  // Optional because 0 dB is a valid request (noise as strong as the tones), so no number could
  // stand for "no noise".
  std::optional<double> snr;
  double amplitude = 0.5;
  std::string write;
};

// "1000:1.0,1500:3.0" -> {{1000, 1.0}, {1500, 3.0}}, each frequency below `nyquist`.
std::vector<ToneSegment> parse_tone_list(const std::string& option, const std::string& text,
                                         std::size_t expected, double nyquist) {
  // The list must hold exactly `expected` items, so callers can index the result without checking
  // its size. Each kind of mistake ends in a UsageError that quotes the option and its text.
  std::vector<ToneSegment> list;
  std::stringstream items(text);
  std::string item;
  const std::string form = expected == 1 ? "FREQ:SECONDS" : "FREQ:SECONDS,FREQ:SECONDS";
  while (std::getline(items, item, ',')) {
    const std::size_t colon = item.find(':');
    // An item without a colon leaves both numbers unset and so falls into the same error as an
    // unreadable number.
    const auto hz = colon == std::string::npos ? std::nullopt : parse_decimal(item.substr(0, colon));
    const auto seconds =
        colon == std::string::npos ? std::nullopt : parse_decimal(item.substr(colon + 1));
    if (!hz || !seconds || !std::isfinite(*hz) || !std::isfinite(*seconds)) {
      throw UsageError(option + " '" + text + "': expected " + form + ", for example " +
                       (expected == 1 ? "1200:8" : "1000:1.0,1500:3.0"));
    }
    // A tone at or above half the sample rate cannot be represented: at 8000 Hz, 3999 passes and
    // 4000 is refused.
    if (*hz <= 0 || *hz >= nyquist) {
      throw UsageError(option + " '" + text + "': " + item.substr(0, colon) +
                       " Hz is not between 0 and " + format_decimal(nyquist) +
                       " Hz (half the sample rate)");
    }
    if (*seconds <= 0 || *seconds > LONGEST_SEGMENT_S) {
      throw UsageError(option + " '" + text + "': a tone lasts more than 0 and at most " +
                       format_decimal(LONGEST_SEGMENT_S) + " s");
    }
    list.push_back({*hz, *seconds});
  }
  // getline yields no empty item after a final comma, so "1200:8," would count as one good item;
  // the last character is therefore checked too. An empty text gives no items and fails on the
  // count.
  if (list.size() != expected || (!text.empty() && text.back() == ',')) {
    throw UsageError(option + " '" + text + "': expected " + form);
  }
  return list;
}

// The tone part the options describe (empty for --wav).
std::vector<ToneSegment> page_tones(const Options& o, int rate) {
  // Dividing by 2.0 keeps the half: 11025 Hz gives 5512.5, where integer division would give 5512.
  const double nyquist = rate / 2.0;
  if (!o.two_tone.empty()) {
    const auto ab = parse_tone_list("--two-tone", o.two_tone, 2, nyquist);
    return synth::two_tone_segments(ab[0].frequency_hz, ab[0].seconds, ab[1].frequency_hz,
                                    ab[1].seconds, o.gap);
  }
  if (!o.long_tone.empty()) {
    const auto tone = parse_tone_list("--long-tone", o.long_tone, 1, nyquist);
    return synth::long_tone_segments(tone[0].frequency_hz, tone[0].seconds);
  }
  if (!o.five_tone.empty()) {
    // A bad code or code system is a mistake on the command line, so it is rethrown as UsageError
    // to end with status 2, not 1.
    try {
      const std::string system = synth::five_tone_code_system(o.code_system);
      // The option is in milliseconds and the synthesis takes seconds: --tone-ms 70 becomes 0.07.
      const double seconds = o.tone_ms ? *o.tone_ms / 1000.0 : synth::five_tone_default_seconds(system);
      return synth::five_tone_segments(o.five_tone, system, seconds);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  return {};
}

// An audio file at `rate`, converted when it has another rate.
synth::Samples audio_at(const std::string& path, int rate) {
  synth::AudioFile file = synth::read_audio_file(path);
  // Equal rates skip the interpolation, so the samples pass through unchanged.
  if (file.rate == rate) return std::move(file.samples);
  std::cerr << PROGRAM << ": converting " << path << " from " << file.rate << " Hz to " << rate
            << " Hz" << std::endl;
  return synth::resample_linear(file.samples, file.rate, rate);
}

// Checks the combinations that the parser's per-option ranges cannot see. page_sources is the
// number of page options given, counted in main.
void check_usage(const Options& o, int page_sources) {
  if (o.raw && o.rtp) throw UsageError("choose --raw or --rtp, not both");
  if (page_sources != 1) {
    throw UsageError("choose one page: --two-tone, --long-tone, --five-tone or --wav");
  }
  if (o.to.empty() && o.write.empty()) {
    throw UsageError("nothing to do: give --to HOST:PORT (and/or --write FILE)");
  }
  // These three look at the value, not at whether the option was typed, so --gap 0 without
  // --two-tone is accepted.
  if (o.gap > 0 && o.two_tone.empty()) throw UsageError("--gap belongs to --two-tone");
  if (o.tone_ms && o.five_tone.empty()) throw UsageError("--tone-ms belongs to --five-tone");
  if (o.pause > 0 && o.message.empty()) throw UsageError("--pause belongs to --message");
}

int usage_error(const std::string& message) {
  std::cerr << PROGRAM << ": error: " << message << " (" << PROGRAM << " --help lists the options)"
            << std::endl;
  return 2;
}

// Works in a fixed order: settle the rate, destination and datagram size, build the page, write it
// if asked, then send it. The rate comes first because packet size, frequency limit, synthesis and
// pacing all depend on it. Failures leave as exceptions, which main turns into the exit status.
int run(const Options& o, int page_sources, bool rate_given) {
  check_usage(o, page_sources);
  int rate = o.rate;
  // The default rate of 11025 is replaced without a word; the notice appears only when the user
  // asked for a rate that RTP cannot honour.
  if (o.rtp && rate != RTP_SAMPLE_RATE) {
    if (rate_given) {
      std::cerr << PROGRAM << ": RTP carries G.711 at 8000 Hz: sending at 8000 Hz, not " << rate
                << " Hz" << std::endl;
    }
    rate = RTP_SAMPLE_RATE;
  }
  // Stays empty without --to; the run then ends after writing the file.
  std::optional<HostPort> destination;
  if (!o.to.empty()) {
    try {
      destination = parse_host_port(o.to);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--to ") + e.what());
    }
  }
  const std::size_t per_packet = samples_per_packet(rate, o.packet_ms);
  // Mu-law takes one byte per sample plus the RTP header, raw PCM two bytes and no header. Raw
  // packets thus fit up to 32753 samples (65506 bytes); one more makes 65508 and is refused.
  const std::size_t datagram = o.rtp ? RTP_HEADER_BYTES + per_packet : 2 * per_packet;
  if (datagram > LARGEST_DATAGRAM) {
    throw UsageError("--packet-ms " + format_decimal(o.packet_ms) + " makes datagrams of " +
                     std::to_string(datagram) + " bytes, more than UDP carries");
  }

  synth::PageRequest request;
  request.rate = rate;
  // The option is a fraction, while the request wants the peak in sample units: 0.5 becomes half
  // of FULL_SCALE.
  request.amplitude = o.amplitude * synth::FULL_SCALE;
  // Uses the settled rate, so under --rtp the frequency limit is 4000 Hz whatever --rate said.
  request.tones = page_tones(o, rate);
  request.snr_db = o.snr;
  request.lead_in_seconds = o.lead_in;
  request.tail_seconds = o.tail;
  // Everything that can be wrong with the command line has been reported; what follows can
  // fail only at run time (exit status 1).
  if (!o.wav.empty()) request.recording = audio_at(o.wav, rate);
  if (!o.message.empty()) request.message = audio_at(o.message, rate);
  // With a pause, the page goes in two spurts: the tones, then (after the pause) the message
  // and the tail.
  std::vector<std::int16_t> before;
  std::vector<std::int16_t> after;
  // The pause is counted in samples, rounded to the nearest: 0.5 s at 11025 Hz is 5512.5 and
  // becomes 5513. A pause shorter than half a sample becomes 0 and is treated as none.
  const auto pause = static_cast<std::size_t>(std::llround(o.pause * rate));
  if (pause > 0) {
    // The copy keeps the lead-in, noise and recording. The message and tail are taken out because
    // they belong to the second spurt.
    synth::PageRequest tones_only = request;
    tones_only.message.clear();
    tones_only.tail_seconds = 0;
    before = synth::to_pcm16(synth::build_page(tones_only));
    synth::Samples rest = request.message;
    // The tail is appended here as zero samples, since this part does not go through build_page.
    rest.resize(rest.size() + static_cast<std::size_t>(std::llround(o.tail * rate)), 0.0);
    after = synth::to_pcm16(rest);
  }
  std::vector<std::int16_t> page = synth::to_pcm16(synth::build_page(request));
  if (pause > 0) {
    // For the file, the pause is filled with zeros so that the timing is kept; on the network the
    // same stretch is sent as nothing at all, through pause_after below.
    page = before;
    page.resize(page.size() + pause, 0);
    page.insert(page.end(), after.begin(), after.end());
  }

  // Written before the sender is set up, so the file is there even when the network fails. It
  // holds the page once, whatever --repeat says.
  if (!o.write.empty()) {
    write_wav_file(o.write, page, rate);
    std::cerr << PROGRAM << ": wrote " << o.write << ": " << page.size() << " samples at " << rate
              << " Hz" << std::endl;
  }
  if (!destination) return 0;

  // The last two fields are the source address and port, filled in below when --from is given.
  UdpSender::Options send_options{o.ttl, o.interface, "", 0};
  if (!o.from.empty()) {
    // "ADDRESS", "IPv4ADDRESS:PORT" or "[IPv6 address]:PORT".
    const std::size_t colon = o.from.find(':');
    // A port is assumed when the text starts with a bracket or holds exactly one colon (first and
    // last are the same). A bare IPv6 address has several colons and is taken whole as an address.
    // front() is valid because the text is not empty here.
    const bool with_port = o.from.front() == '[' || (colon != std::string::npos && colon == o.from.rfind(':'));
    if (with_port) {
      try {
        const HostPort source = parse_host_port(o.from);
        send_options.source_address = source.host;
        send_options.source_port = source.port;
      } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--from ") + e.what());
      }
    } else {
      send_options.source_address = o.from;
    }
  }
  UdpSender sender(destination->host, destination->port, send_options);
  // Only a notice: the page is still sent, since a unicast destination works without these
  // settings.
  if (!sender.multicast() && (o.ttl >= 0 || !o.interface.empty())) {
    std::cerr << PROGRAM << ": " << sender.destination()
              << " is no multicast group: --ttl and --interface do not apply" << std::endl;
  }
  // The page `repeat` times back to back; a pause splits each page into two spurts.
  std::vector<Spurt> spurts(1);
  // Without a pause, all repeats join into the single spurt. With one, each round completes the
  // last spurt with the tones and opens a new one with the message, so repeat 2 gives three
  // spurts: tones; message and tail followed by the second tones; message and tail. Only the last
  // has no pause after it.
  for (int i = 0; i < o.repeat; ++i) {
    const std::vector<std::int16_t>& first = pause > 0 ? before : page;
    spurts.back().samples.insert(spurts.back().samples.end(), first.begin(), first.end());
    if (pause == 0) continue;
    spurts.back().pause_after = pause;
    spurts.push_back(Spurt{after, 0});
  }
  const std::vector<Packet> packets = o.rtp ? rtp_pcmu_spurt_packets(spurts, per_packet, random_rtp_start())
                                            : raw_pcm16_spurt_packets(spurts, per_packet);
  // Packets are all built beforehand, so pacing does not wait on encoding.
  const SendSummary sent = send_paced(packets, rate, o.speed,
                                      [&](const std::vector<std::uint8_t>& d) { sender.send(d); });
  // sent.samples includes the pauses, so they are subtracted for the sample count but kept in the
  // length in seconds, which is page time and not the time the sending took.
  std::cerr << std::fixed << std::setprecision(3) << "Sent " << sent.packets << " packets, "
            << sent.samples - sent.paused << " samples, "
            << static_cast<double>(sent.samples) / rate << " s of audio";
  if (sent.paused > 0)
    std::cerr << ", " << static_cast<double>(sent.paused) / rate << " s of it a pause with nothing sent";
  std::cerr << " (" << (o.rtp ? "RTP PCMU" : "raw PCM") << ", " << rate << " Hz) to "
            << sender.destination() << " in " << sent.seconds << " s" << std::endl;
  return 0;
}

}  // namespace

// Declares the options, parses them into Options and maps each outcome to an exit status; the work
// itself is in run.
int main(int argc, char** argv) {
  CLI::App app{"halvora-send - send a test page to a station's network audio input", PROGRAM};
  auto formatter = std::make_shared<CLI::Formatter>();
  formatter->column_width(34);
  app.formatter(formatter);
  Options o;
  // The ranges are checked, but not listed beside every option.
  const auto range = [](auto low, auto high) { return CLI::Range(low, high).description(""); };

  const std::string out = "Destination and format";
  app.add_option("--to", o.to, "Destination HOST:PORT ([IPv6 address]:PORT); a multicast group "
                               "works too")
      ->type_name("HOST:PORT")->group(out);
  // The flag serves only to detect a clash with --rtp; raw PCM is sent whenever --rtp is absent.
  app.add_flag("--raw", o.raw, "Raw 16-bit little-endian mono PCM datagrams (default)")->group(out);
  app.add_flag("--rtp", o.rtp, "RTP (payload type 0, G.711 mu-law) at 8000 Hz")->group(out);
  // The pointer is kept because the value alone cannot tell a typed --rate 11025 from the default.
  auto* rate = app.add_option("--rate", o.rate, "Sample rate of raw PCM (default 11025; RTP "
                                                "is always 8000)")
                   ->type_name("HZ")->check(range(1000, 192000))->group(out);
  app.add_option("--packet-ms", o.packet_ms, "Audio per datagram (default 20)")
      ->type_name("MS")->check(range(1.0, 1000.0))->group(out);
  app.add_option("--speed", o.speed, "Pace: 1 real time (default), 2 twice as fast, 0 as fast as "
                                     "possible")
      ->type_name("X")->check(range(0.0, 1000.0))->group(out);
  app.add_option("--repeat", o.repeat, "Send the page this many times back to back (default 1)")
      ->type_name("N")->check(range(1, 1000))->group(out);
  app.add_option("--ttl", o.ttl, "Multicast TTL (default 1)")
      ->type_name("N")->check(range(0, 255))->group(out);
  app.add_option("--from", o.from, "Send from this local address, and port (a station takes "
                                   "audio from one sender at a time: pages sent one after "
                                   "another from one port are one sender to it)")
      ->type_name("ADDR[:PORT]")->group(out);
  app.add_option("--interface", o.interface, "Multicast through this interface (name, or IPv4 "
                                             "address)")
      ->type_name("IF")->group(out);

  const std::string page = "Page (choose one)";
  // The four page options keep their pointers so that the number given can be counted after
  // parsing.
  auto* two_tone = app.add_option("--two-tone", o.two_tone,
                                  "A and B tone, e.g. 1000:1.0,1500:3.0 (Hz:seconds)")
                       ->type_name("A:S,B:S")->group(page);
  app.add_option("--gap", o.gap, "Silence between A and B tone (default 0)")
      ->type_name("SECONDS")->check(range(0.0, LONGEST_SEGMENT_S))->group(page);
  auto* long_tone = app.add_option("--long-tone", o.long_tone, "One tone, e.g. 1200:8")
                        ->type_name("HZ:S")->group(page);
  auto* five_tone = app.add_option("--five-tone", o.five_tone,
                                   "Five-tone code, e.g. 12345 (a repeated digit is sent as the "
                                   "repeat tone E)")
                        ->type_name("CODE")->group(page);
  // The name is checked in page_tones, and only when --five-tone is used; with another page it has
  // no effect.
  app.add_option("--code-system", o.code_system,
                 "ZVEI1, ZVEI2, ZVEI3, DZVEI, PZVEI, EEA, EIA or CCIR (default EIA, as the "
                 "station's tone_format)")
      ->type_name("NAME")->group(page);
  app.add_option("--tone-ms", o.tone_ms, "Five-tone tone length (default: the code system's: "
                                         "ZVEI 70, DZVEI 100, EEA 40, EIA 33, CCIR 100)")
      ->type_name("MS")->check(range(5.0, 5000.0))->group(page);
  auto* wav = app.add_option("--wav", o.wav, "Send this audio file (any format libsndfile "
                                             "reads; mixed to mono)")
                  ->type_name("FILE")->group(page);

  const std::string extras = "Page options";
  app.add_option("--message", o.message, "Voice message appended after the tones; another sample "
                                         "rate is converted by linear interpolation")
      ->type_name("FILE")->group(extras);
  app.add_option("--pause", o.pause, "Send nothing for this long between the tones and the "
                                     "message, as a feed that stops between transmissions does "
                                     "(default 0)")
      ->type_name("SECONDS")->check(range(0.0, LONGEST_SEGMENT_S))->group(extras);
  app.add_option("--lead-in", o.lead_in, "Silence before the page (default 0)")
      ->type_name("SECONDS")->check(range(0.0, LONGEST_SEGMENT_S))->group(extras);
  app.add_option("--tail", o.tail, "Silence after the page (default 0)")
      ->type_name("SECONDS")->check(range(0.0, LONGEST_SEGMENT_S))->group(extras);
  app.add_option("--snr", o.snr, "White noise this many dB below the tones, over the tone part "
                                 "(with --wav: below the file's mean power)")
      ->type_name("DB")->check(range(-60.0, 120.0))->group(extras);
  app.add_option("--amplitude", o.amplitude, "Peak of the tones, as a fraction of full scale "
                                             "(default 0.5)")
      ->type_name("X")->check(range(0.001, 1.0))->group(extras);
  // The file uses the settled rate, so with --rtp it is written at 8000 Hz.
  app.add_option("--write", o.write, "Also write the page (once, at the sending rate) to this "
                                     "16-bit WAV file; without --to, only write it")
      ->type_name("FILE")->group(extras);

  app.footer(
      "Examples:\n"
      "  halvora-send --to 127.0.0.1:4001 --two-tone 1000:1.0,1500:3.0 --lead-in 0.5\n"
      "  halvora-send --to 127.0.0.1:4001 --rtp --five-tone 12345 --code-system ZVEI1\n"
      "  halvora-send --to 127.0.0.1:4001 --long-tone 1200:8 --snr 10 --message voice.wav\n"
      "  halvora-send --two-tone 1000:1,1500:3 --write page.wav\n"
      "\n"
      "Exit status: 0 sent, 1 a file or the network failed, 2 the command line is wrong.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  const int sources = static_cast<int>(two_tone->count() + long_tone->count() +
                                       five_tone->count() + wav->count());
  try {
    return run(o, sources, rate->count() > 0);
  } catch (const UsageError& e) {
    return usage_error(e.what());
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << std::endl;
    return 1;
  }
}
