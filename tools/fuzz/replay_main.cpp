// Replays the corpus of a fuzz target as an ordinary test, in every build: each file of the
// directories (or each file) named on the command line goes once to the target's
// LLVMFuzzerTestOneInput, in name order. The target's own checks stop the program on a fault (a
// trap or an abort), so a failing input fails the test; the name of each input is printed before
// it runs, so the log names the one that failed. An input is handed over in a heap block of
// exactly its size, as libFuzzer does, so that a sanitizer build catches a read past its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(argv[i], ec)) {
        if (entry.is_regular_file(ec)) inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(argv[i], ec)) {
      inputs.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "%s: neither a corpus directory nor an input file\n", argv[i]);
      std::exit(2);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<fs::path> inputs = Inputs(argc, argv);
  if (inputs.empty()) {
    // A corpus that went missing would otherwise pass unnoticed.
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...: no inputs to replay\n", argv[0]);
    return 2;
  }
  for (const fs::path& input : inputs) {
    std::error_code ec;
    const std::size_t size = static_cast<std::size_t>(fs::file_size(input, ec));
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
    std::ifstream in(input, std::ios::binary);
    in.read(reinterpret_cast<char*>(exact.get()), static_cast<std::streamsize>(size));
    if (ec || !in || in.peek() != std::ifstream::traits_type::eof()) {
      std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
      return 2;
    }
    std::printf("%s (%zu bytes)\n", input.filename().c_str(), size);
    std::fflush(stdout);
    const int rc = LLVMFuzzerTestOneInput(exact.get(), size);
    // libFuzzer reserves every result but 0 and -1 (keep the input out of the corpus).
    if (rc != 0 && rc != -1) {
      std::fprintf(stderr, "%s: the target returned %d\n", input.c_str(), rc);
      return 1;
    }
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
