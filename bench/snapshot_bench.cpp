// Builds the largest snapshot the format allows (a real 8 MiB PNG, about 15 MiB of
// text), writes it to <directory>/max-snapshot.json for the script to hand to Node,
// and measures the host validator, nlohmann's parser and write_saved on it.
// Output lines are "name milliseconds megabytes-per-second" (medians).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "defaults/default_snapshot.hpp"
#include "model/snapshot_validator.hpp"
#include "storage/saved_state.hpp"

namespace {

using nlohmann::json;

// The table-driven CRC-32 that PNG chunks carry. Bits run lowest first (the reflected polynomial),
// and the register starts as all ones and is inverted at the end. The table is built once, on the
// first call.
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Highest byte first, the order PNG uses for lengths, sizes and checksums and zlib for its
// trailing Adler-32.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the CRC covers the type and the data, so every chunk
// costs 12 bytes beyond its data. The 13-byte IHDR data thus makes a 25-byte chunk.
void chunk(std::string& png, std::string_view type, std::string_view data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  put32(png, crc32(body));
}

// A valid RGB PNG of soft noise, stored without compression so that it is large.
std::string make_png(std::uint32_t width, std::uint32_t height) {
  // A fixed seed gives the same picture, and so the same sizes, on every run.
  std::mt19937 random(42);
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each row begins with its filter type; zero means the samples follow unfiltered. This is the
    // extra byte in width * 3 + 1.
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < width * 3; ++x) raw.push_back(static_cast<char>(200 + random() % 40));
  }
  std::string zlib = "\x78\x01";
  // Adler-32 over the uncompressed rows, filter bytes included. The first sum starts at 1, and
  // both are reduced modulo 65521, the largest prime below 65536.
  std::uint32_t a = 1, b = 0;
  for (const char ch : raw) {
    a = (a + static_cast<unsigned char>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t pos = 0; pos < raw.size(); pos += 65535) {
    // A stored deflate block has a 16-bit length, so it holds at most 65535 bytes: 70000 bytes
    // would become blocks of 65535 and 4465. Only the last block sets the final bit.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    zlib.push_back(pos + n == raw.size() ? '\x01' : '\x00');
    zlib.push_back(static_cast<char>(n & 0xFF));
    zlib.push_back(static_cast<char>(n >> 8));
    // The length is repeated with its bits inverted, low byte first like the length itself; a
    // decoder rejects a block where the two disagree.
    zlib.push_back(static_cast<char>(~n & 0xFF));
    zlib.push_back(static_cast<char>((~n >> 8) & 0xFF));
    zlib.append(raw, pos, n);
  }
  put32(zlib, (b << 16) | a);
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string header;
  put32(header, width);
  put32(header, height);
  // Eight bits per sample, colour type 2 (RGB), then standard compression, standard filtering and
  // no interlacing. The explicit length keeps the zero bytes, which would otherwise end the
  // string.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  return png;
}

// Sorting puts the middle run at index runs / 2, so 15 runs report the eighth fastest and one slow
// outlier does not shift the result. The count must be at least 1.
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

void report(const char* name, double ms, std::size_t bytes) {
  std::printf("%s %.2f %.0f\n", name, ms, static_cast<double>(bytes) / 1e6 / (ms / 1e3));
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path directory = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  constexpr int runs = 15;

  // The tallest RGB picture of width 1920 that stays within 8 MiB (size without building it).
  const auto png_size = [](std::uint64_t width, std::uint64_t rows) {
    // The terms below are the signature, IHDR, the framing of IDAT, IEND, the zlib header, the
    // rows, five header bytes per stored block (rounded up) and the Adler-32. They must follow
    // make_png. At 8 MiB the loop stops at height 1455: 8382255 row bytes, 128 blocks and 63 fixed
    // bytes make 8382958, and one more row would exceed the limit.
    const std::uint64_t raw = rows * (width * 3 + 1);
    return 8 + 25 + 12 + 12 + 2 + raw + 5 * ((raw + 65534) / 65535) + 4;
  };
  std::uint32_t height = 1;
  while (png_size(1920, height + 1) <= morvane::max_asset_bytes) ++height;
  const std::string png = make_png(1920, height);
  // Catches the size formula and the PNG builder drifting apart.
  if (png.size() != png_size(1920, height)) return 1;

  json snapshot = morvane::defaults::snapshot("en");
  auto& asset = snapshot["assets"][0];
  asset["mime"] = "image/png";
  asset["width"] = 1920;
  asset["height"] = height;
  asset["byteLength"] = png.size();
  asset["dataUrl"] = "data:image/png;base64," + morvane::base64::encode(png);
  // Fill the rest up to exactly 15 MiB with mixed text, as an editor's notes might be.
  // The phrase's escaped form is longer than its bytes; the tail is plain ASCII.
  const std::string phrase = "Plan the day \xE4\xB8\x93\xE6\xB3\xA8\xE6\x9C\x89\xE6\x97\xB6 \"quoted\"\n";
  // The dump's two surrounding quotes are not part of the repeated text. The two inner quotes and
  // the line feed each gain a backslash, so 35 bytes become 38.
  const std::size_t phrase_text = json(phrase).dump().size() - 2;
  // The empty field goes in before measuring, so its key and quotes are already counted and the
  // room left is purely for the contents. The image must be in place by then too.
  snapshot["notes"] = "";
  const std::size_t room = morvane::max_snapshot_bytes - snapshot.dump().size();
  std::string notes;
  for (std::size_t i = 0; i < room / phrase_text; ++i) notes += phrase;
  // One byte of text per x closes the gap exactly: a room of 100 would take two phrases (76) and
  // 24 x's.
  notes.append(room % phrase_text, 'x');
  snapshot["notes"] = notes;
  const std::string text = snapshot.dump();
  {
    std::ofstream out(directory / "max-snapshot.json", std::ios::binary);
    out << text;
  }
  std::printf("snapshot_bytes %zu\nimage_bytes %zu\n", text.size(), png.size());
  // Without this check the timings below could measure an early refusal instead of a full pass.
  if (!morvane::validate_native_snapshot(text)) {
    std::fprintf(stderr, "the maximal snapshot does not pass: %s\n", morvane::validate_native_snapshot(text).error().c_str());
    return 1;
  }

  report("host_validator", median_ms(runs, [&] { (void)morvane::validate_native_snapshot(text); }), text.size());
  std::size_t sink = 0;  // keeps the parse from being optimised away
  report("nlohmann_parse", median_ms(5, [&] { sink += json::parse(text).size(); }), text.size());
  if (sink == 0) return 1;

  morvane::storage::SavedState state = morvane::storage::default_saved_state();
  state.snapshot = *morvane::validate_native_snapshot(text);
  const auto state_path = directory / "bench-state" / "state-v1.json";
  // Writing is timed first because the reads below need the file it leaves behind.
  const double write_ms = median_ms(runs, [&] {
    if (!morvane::storage::write_saved(state_path, state)) std::abort();
  });
  const double read_ms = median_ms(runs, [&] {
    if (!morvane::storage::read_saved(state_path)) std::abort();
  });
  // The rate uses the size of the file on disk, since the saved record holds more than the
  // snapshot text.
  report("write_saved", write_ms, std::filesystem::file_size(state_path));
  report("read_saved", read_ms, std::filesystem::file_size(state_path));
  return 0;
}
