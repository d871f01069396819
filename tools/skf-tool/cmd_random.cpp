// Random numbers and the CD area (random, format-cd) and the demo's vendor steps.
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace skftool {
namespace {

constexpr std::size_t kDiscBlockSize = 2048;
// Bytes asked of the library per call: memory stays small whatever the count.
constexpr ULONG kChunk = 64 * 1024;
// Counts bytes, not characters: a full line is 64 hex digits.
constexpr std::size_t kHexPerLine = 32;

// Each verb has its own device field, because random may leave it empty while format-cd must be
// given one.
struct Options {
  std::string randomDevice;
  std::uint64_t count = 0;
  std::string out;
  std::string cdDevice;
  std::string image;
} options;

// Ignores the result of fclose, which is why Random closes the file itself on the success path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Draws the bytes piece by piece and sends them raw to file, or as hex to standard output when
// file is null. A count of 100000 takes two calls, for 65536 and 34464 bytes. A count of 0 makes
// no call and prints nothing.
void WriteRandom(DEVHANDLE device, std::uint64_t count, std::FILE* file,
                 const std::string& outPath) {
  // The minimum is taken in 64 bits before narrowing, so a count beyond the range of ULONG is not
  // cut short.
  std::vector<BYTE> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunk)));
  std::size_t column = 0;
  for (std::uint64_t done = 0; done < count;) {
    const auto piece = static_cast<ULONG>(std::min<std::uint64_t>(count - done, kChunk));
    Check("SKF_GenRandom", SKF_GenRandom(device, buffer.data(), piece));
    if (file != nullptr) {
      if (std::fwrite(buffer.data(), 1, piece, file) != piece) {
        throw ToolError("cannot write " + outPath + ": " + std::strerror(errno));
      }
    } else {
      for (ULONG i = 0; i < piece; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", buffer[i]);
        // The column runs on across pieces, so line breaks do not depend on the piece size.
        std::cout << hex << (++column % kHexPerLine == 0 ? "\n" : "");
      }
    }
    done += piece;
  }
  // Ends a last line that is not full: 100 bytes give three lines of 32 and one of 4.
  if (file == nullptr && column % kHexPerLine != 0) std::cout << "\n";
}

void Random(const std::string& name, std::uint64_t count, const std::string& outPath) {
  // The token is opened before fopen empties an existing file, so an error thrown here leaves that
  // file as it was.
  Device device(name);
  if (outPath.empty()) {
    WriteRandom(device.handle(), count, nullptr, outPath);
    return;
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(outPath.c_str(), "wb"));
  if (!file) throw ToolError("cannot create " + outPath + ": " + std::strerror(errno));
  try {
    WriteRandom(device.handle(), count, file.get(), outPath);
    // Buffered bytes may reach the disk only now, so a full disk can first show here. Releasing
    // the pointer beforehand keeps the deleter from closing the file a second time.
    if (std::fclose(file.release()) != 0) {
      throw ToolError("cannot write " + outPath + ": " + std::strerror(errno));
    }
  } catch (...) {
    // No partly written file is left behind.
    file.reset();
    std::remove(outPath.c_str());
    // The error goes on to main, which prints it and picks the exit code.
    throw;
  }
  std::cerr << "Wrote " << count << " random bytes from " << device.name() << " to " << outPath
            << ".\n";
}

void FormatCd(const std::string& name, const std::string& image) {
  // Opening at the end makes tellg return the file size. A file that cannot be opened and a failed
  // tellg both come out as -1.
  std::ifstream file(image, std::ios::binary | std::ios::ate);
  const std::streamoff end = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  if (end < 0) throw ToolError("cannot read " + image);
  const auto size = static_cast<std::uint64_t>(end);
  // Closed before the call below, which is given the path and not this stream.
  file.close();
  Device device(name);
  Check("SKF_FormatCD", SKF_FormatCD(device.handle(), const_cast<char*>(image.c_str())));
  // The figures come from the file size, not from the library. An image of 5000 bytes counts as 2
  // blocks, or 4096 bytes, with 904 left over.
  const std::uint64_t blocks = size / kDiscBlockSize;
  std::cout << "Wrote " << blocks << " blocks (" << blocks * kDiscBlockSize << " bytes) of "
            << image << " to the CD area of " << device.name() << ".\n";
  if (size % kDiscBlockSize != 0) {
    std::cout << "The last " << size % kDiscBlockSize
              << " bytes are not a whole block and were not written.\n";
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
  // Two equal draws of 16 random bytes are practically impossible, so a match fails the step.
  const bool differ = std::memcmp(first, second, sizeof first) != 0;
  d.note(differ ? "the two draws differ" : "the two draws are the same!");
  return differ;
}

bool DemoPrime(DemoContext& d) {
  BYTE prime[32];
  if (!d.call("KAVU_GenPrime(device, buffer, 32)", KAVU_GenPrime(d.device, prime, 32))) {
    return false;
  }
  // All 32 bytes are generated, but 8 are enough to show.
  d.note("a 256-bit probable prime: " + Hex(prime, 8) + " ...");
  return true;
}

bool DemoChip(DemoContext& d) {
  // Zeroed first, so bytes the call leaves alone do not show as stack garbage.
  BYTE serial[32] = {};
  if (!d.call("KV_ReadChipSN(device, buffer)", KV_ReadChipSN(d.device, serial))) return false;
  d.note("chip serial number: " + FieldText(reinterpret_cast<const char*>(serial), 32));
  return d.call("KV_TestAlg(device)", KV_TestAlg(d.device));
}

} // namespace

void RegisterRandomCommands(CLI::App& app) {
  CLI::App* random = app.add_subcommand("random", "Get random bytes from a token");
  random->add_option("count", options.count, "Number of bytes")->required();
  random->add_option("--out,-o", options.out, "Write the raw bytes to this file (default: hex)");
  random->add_option("--device,-d", options.randomDevice, "Token name (default: the first token)");
  // Nothing needs capturing because options has static storage. Its fields are read when the
  // callback runs, after parsing has filled them.
  random->callback([] { Random(options.randomDevice, options.count, options.out); });

  CLI::App* formatCd =
      app.add_subcommand("format-cd", "Write a disc image to a token's CD area (2048-byte blocks)");
  // Required here, unlike for random: this verb overwrites data, so it does not pick a token by
  // default.
  formatCd->add_option("--device,-d", options.cdDevice, "Token name")->required();
  formatCd->add_option("image", options.image, "The disc image file")->required();
  formatCd->callback([] { FormatCd(options.cdDevice, options.image); });
}

void AddRandomDemoSteps(DemoSteps& steps) {
  steps.push_back({"Get random bytes from the token", DemoRandom});
  steps.push_back({"Have the token generate a prime", DemoPrime});
  steps.push_back({"Read the chip serial number and run the self-test", DemoChip});
}

} // namespace skftool
