// Runs the fuzz target without libFuzzer: over every file (or every file in
// every folder) named on the command line, then over a fixed pseudo-random
// corpus shaped like argument records (lengths that are often small, so
// that decoding gets past the first fields). --inputs=N sets the size of
// that corpus (200,000 by default).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

std::vector<uint8_t> shaped_input(std::mt19937& rng) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(rng())};
  const unsigned words = rng() % 24;
  for (unsigned w = 0; w < words; ++w) {
    uint32_t value;
    switch (rng() % 4) {
      case 0: value = rng() % 9; break;           // small lengths and list markers
      case 1: value = rng(); break;               // anything
      case 2: value = 0xffffffffu - rng() % 4; break;  // huge lengths
      default: value = rng() % 2; break;          // optional-data markers
    }
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  }
  if (rng() % 3 == 0 && !bytes.empty()) bytes.resize(rng() % bytes.size() + 1);  // cut anywhere
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 200000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--inputs=", 9) == 0) {
      inputs = std::atoi(argv[i] + 9);
      continue;
    }
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) run_file(entry.path());
    } else {
      run_file(path);
    }
  }
  std::mt19937 rng(20261222);
  for (int i = 0; i < inputs; ++i) {
    std::vector<uint8_t> bytes = shaped_input(rng);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %d generated inputs\n", inputs);
  return 0;
}
