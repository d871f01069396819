// SPDX-License-Identifier: Apache-2.0
// Random numbers and the CD area (random, format-cd) and the demo's vendor steps.
#include "io.h"
#include "tool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace skftool {
namespace {

// Serves the report at the end of FormatCd only: the library call takes a path and no block size.
constexpr std::size_t kDiscBlockSize = 2048;
// Bytes asked of the library per call: memory stays small whatever the count.
constexpr ULONG kChunk = 64 * 1024;
// Counted in bytes, so a full line is 64 hex digits.
constexpr std::size_t kHexPerLine = 32;

// More than anyone asks of a token's generator, and a bound that keeps a typo from running
// for hours.
constexpr std::uint64_t kMaxRandom = std::uint64_t{1} << 30;

// The CLI11 options hold references to these fields, so the object has to live as long as the
// program's parser. The count stays text until ParseCount has checked it against kMaxRandom.
struct Options {
  std::string count;
  std::string out;
  std::string image;
} options;

// With a file the raw bytes go there; with a null file they are printed as hex. A count of 100000
// takes two calls to the token, for 65536 and then 34464 bytes.
void WriteRandom(DEVHANDLE device, std::uint64_t count, OutputFile* file) {
  std::vector<BYTE> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunk)));
  Progress progress("Random bytes", count);
  // Runs on over the pieces, so the line breaks do not depend on where a piece ends.
  std::size_t column = 0;
  for (std::uint64_t done = 0; done < count;) {
    // At most kChunk, so the cast to ULONG loses nothing and the piece fits the buffer even when
    // count is smaller than a chunk.
    const auto piece = static_cast<ULONG>(std::min<std::uint64_t>(count - done, kChunk));
    Check("SKF_GenRandom", SKF_GenRandom(device, buffer.data(), piece));
    if (file != nullptr) {
      file->write(buffer.data(), piece);
      progress.advance(piece);
    } else {
      for (ULONG i = 0; i < piece; ++i) {
        // Two digits and the terminating zero.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", buffer[i]);
        std::cout << hex << (++column % kHexPerLine == 0 ? "\n" : "");
      }
    }
    done += piece;
  }
  progress.finish();
  // Ends a line that was left short: 40 bytes leave column % 32 at 8 and need the newline, while
  // 64 bytes have already had theirs.
  if (file == nullptr && column % kHexPerLine != 0) std::cout << "\n";
}

void Random() {
  const std::uint64_t count = ParseCount(options.count, "the count", kMaxRandom);
  if (options.out.empty()) {
    Device device(Use::kRead);
    WriteRandom(device.handle(), count, nullptr);
    return;
  }
  // A partly written file is removed again when the token fails half-way.
  OutputFile file(options.out);
  Device device(Use::kRead);
  WriteRandom(device.handle(), count, &file);
  // Reached only when every piece was drawn and written, since a failure leaves WriteRandom by an
  // exception.
  file.commit();
  if (!file.toStdout()) {
    Note("wrote " + std::to_string(count) + " random bytes from " + device.name() + " to " +
         options.out + ".");
  }
}

void FormatCd() {
  const std::string& image = options.image;
  InputFile file(image);
  // The 0 is never used as a size: the next line ends the command when the size is unknown.
  const std::uint64_t size = file.size().value_or(0);
  if (!file.size()) throw ToolError("cannot read " + image + ": not a regular file", kExitUsage);
  // Opened after the image has been looked at, so an unusable path ends the command before a token
  // is touched.
  Device device(Use::kChange);
  // The library writes the whole image in one call; the line shows how long it has taken.
  Progress progress("Writing " + image + " (" + SizeText(size) + ") to the CD area", size);
  // The library takes a non-const pointer, hence a copy. The writer thread uses it by reference,
  // so it must outlive the join.
  std::string path = image;
  ULONG result = SAR_FAIL;
  std::atomic<bool> done{false};
  // The blocking call runs on its own thread to leave this one free to redraw the progress line.
  // The thread stores result before it sets done, and result is read only after the join, so it
  // needs no lock.
  std::thread writer([&] {
    result = SKF_FormatCD(device.handle(), path.data());
    done.store(true);
  });
  while (!done.load()) {
    progress.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  writer.join();
  progress.finish();
  // Checked here and not in the thread, because an exception that escapes a std::thread ends the
  // whole program.
  Check("SKF_FormatCD", result);
  // Whole blocks only: an image of 5000 bytes is reported as 2 blocks (4096 bytes), with 904 bytes
  // left over.
  const std::uint64_t blocks = size / kDiscBlockSize;
  Say("Wrote " + std::to_string(blocks) + " blocks (" + std::to_string(blocks * kDiscBlockSize) +
      " bytes) of " + image + " to the CD area of " + device.name() + ".");
  if (size % kDiscBlockSize != 0) {
    Say("The last " + std::to_string(size % kDiscBlockSize) +
        " bytes are not a whole block and were not written.");
  }
}

// --- demo steps ---

bool DemoRandom(DemoContext& d) {
  BYTE first[16], second[16];
  if (!d.call("SKF_GenRandom(device, buffer, 16)", SKF_GenRandom(d.device, first, 16))) {
    return false;
  }
  d.note(Hex(first, sizeof first));
  if (!d.call("SKF_GenRandom(device, buffer, 16)", SKF_GenRandom(d.device, second, 16))) {
    return false;
  }
  d.note(Hex(second, sizeof second));
  // Two honest draws of 16 bytes are equal with a chance of 1 in 2^128, so equality fails the
  // step.
  const bool differ = std::memcmp(first, second, sizeof first) != 0;
  d.note(differ ? "the two draws differ" : "the two draws are the same!");
  return differ;
}

bool DemoPrime(DemoContext& d) {
  BYTE prime[32];
  if (!d.call("KAVU_GenPrime(device, buffer, 32)", KAVU_GenPrime(d.device, prime, 32))) {
    return false;
  }
  // Shows the first 8 of the 32 bytes, enough to see that something came back.
  d.note("a 256-bit probable prime: " + Hex(prime, 8) + " ...");
  return true;
}

bool DemoChip(DemoContext& d) {
  // Zeroed first, so that all 32 bytes handed to FieldText are defined even if the call fills
  // fewer.
  BYTE serial[32] = {};
  if (!d.call("KV_ReadChipSN(device, buffer)", KV_ReadChipSN(d.device, serial))) return false;
  d.note("chip serial number: " + FieldText(reinterpret_cast<const char*>(serial), 32));
  if (!d.call("KV_TestAlg(device)", KV_TestAlg(d.device))) return false;
  d.note("the token checked its own algorithms (`skf-tool test` checks the library's calls)");
  return true;
}

} // namespace

void RegisterRandomCommands(CLI::App& app) {
  CLI::App* random = app.add_subcommand("random", "Get random bytes from a token");
  random->add_option("count", options.count, "Number of bytes (at most 1073741824)")
      ->required()
      ->type_name("N");
  random->add_option("--out,-o", options.out, "Write the raw bytes to this file (default: hex)");
  AddTokenOptions(random);
  random->callback(Random);

  CLI::App* formatCd =
      app.add_subcommand("format-cd", "Write a disc image to a token's CD area (2048-byte blocks)");
  AddTokenOptions(formatCd);
  formatCd->add_option("image", options.image, "The disc image file")->required();
  formatCd->callback(FormatCd);
}

// The steps are appended, so their place in the demo follows from the order of these lines and of
// the calls to the functions that add steps.
void AddRandomDemoSteps(DemoSteps& steps) {
  steps.push_back({"Get random bytes from the token", DemoRandom});
  steps.push_back({"Have the token generate a prime", DemoPrime});
  steps.push_back({"Read the chip serial number and run the token's algorithm test", DemoChip});
}

} // namespace skftool
