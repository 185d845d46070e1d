// Runs the call sequence target without libFuzzer: over every file (or
// every file in every folder) named on the command line, then over inputs
// of pseudo-random bytes. --seed=N picks the generator's seed (otherwise
// one is taken from the clock) and --inputs=N how many inputs it makes; the
// seed is printed first, so that a failing run can be repeated.
// --only=N runs just the Nth generated input (from 0), and --save=PATH
// with it writes that input to PATH, to become a corpus file.
#include <chrono>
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

bool number_option(const char* arg, const char* name, unsigned long long* value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  *value = std::strtoull(arg + n, nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long seed = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ std::chrono::system_clock::now().time_since_epoch().count());
  unsigned long long inputs = 2000;
  unsigned long long only = ~0ull;
  const char* save = nullptr;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    if (number_option(argv[i], "--seed=", &seed) || number_option(argv[i], "--inputs=", &inputs) ||
        number_option(argv[i], "--only=", &only)) {
      continue;
    }
    if (std::strncmp(argv[i], "--save=", 7) == 0) {
      save = argv[i] + 7;
      continue;
    }
    paths.emplace_back(argv[i]);
  }
  if (only != ~0ull && inputs <= only) inputs = only + 1;
  std::printf("call sequence replay: seed %llu (repeat with --seed=%llu)\n", seed, seed);
  std::fflush(stdout);
  size_t files = 0;
  for (const auto& path : paths) {
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        run_file(entry.path());
        ++files;
      }
    } else {
      run_file(path);
      ++files;
    }
  }
  std::mt19937_64 rng(seed);
  for (unsigned long long i = 0; i < inputs; ++i) {
    std::vector<uint8_t> bytes(8 + rng() % 600);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    if (only != ~0ull && i != only) continue;
    if (save != nullptr) std::ofstream(save, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                     static_cast<std::streamsize>(bytes.size()));
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu files and %llu generated inputs\n", files, inputs);
  return 0;
}
