// Runs the call sequence target without libFuzzer: over every file (or
// every file in every folder) named on the command line, then over
// generated inputs: half of them pseudo-random bytes, half mutations of the
// files replayed (bytes changed, inserted, erased, or spliced in from
// another file), which reach as deep as the corpus does. --seed=N picks the
// generator's seed (otherwise one is taken from the clock) and --inputs=N
// how many inputs it makes; the seed is printed first, so that a failing
// run can be repeated. --only=N runs just the Nth generated input (from
// 0), and --save=PATH with it writes that input to PATH, to become a corpus
// file.
#include <algorithm>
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

using Input = std::vector<uint8_t>;

Input read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Input random_input(std::mt19937_64& rng) {
  Input bytes(8 + rng() % 600);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

Input mutated(const std::vector<Input>& corpus, std::mt19937_64& rng) {
  Input bytes = corpus[rng() % corpus.size()];
  const unsigned steps = 1 + rng() % 8;
  for (unsigned i = 0; i < steps; ++i) {
    size_t at = bytes.empty() ? 0 : rng() % bytes.size();
    switch (rng() % 4) {
      case 0:
        if (!bytes.empty()) bytes[at] = static_cast<uint8_t>(rng());
        break;
      case 1: bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), 1 + rng() % 8, static_cast<uint8_t>(rng())); break;
      case 2:
        if (!bytes.empty()) {
          size_t n = std::min<size_t>(1 + rng() % 16, bytes.size() - at);
          bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + n));
        }
        break;
      default: {
        const Input& other = corpus[rng() % corpus.size()];
        if (other.empty()) break;
        size_t from = rng() % other.size();
        size_t n = std::min<size_t>(1 + rng() % 64, other.size() - from);
        bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), other.begin() + static_cast<ptrdiff_t>(from),
                     other.begin() + static_cast<ptrdiff_t>(from + n));
        break;
      }
    }
  }
  return bytes;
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
  unsigned long long inputs = 20000;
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
  std::vector<Input> corpus;
  for (const auto& path : paths) {
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) corpus.push_back(read_file(entry.path()));
    } else {
      corpus.push_back(read_file(path));
    }
  }
  const size_t files = corpus.size();
  if (only == ~0ull) {
    for (const Input& bytes : corpus) LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::mt19937_64 rng(seed);
  for (unsigned long long i = 0; i < inputs; ++i) {
    Input bytes = corpus.empty() || rng() % 2 == 0 ? random_input(rng) : mutated(corpus, rng);
    if (only != ~0ull && i != only) continue;
    if (save != nullptr) {
      std::ofstream(save, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu files and %llu generated inputs\n", files, inputs);
  return 0;
}
