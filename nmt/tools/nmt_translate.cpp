// Translates lines of space-separated pieces from standard input with a model folder,
// printing "score ||| pieces" per line, so outputs can be compared with the reference runtime.
//
//   nmt_translate --model DIR [--beam N] [--threads N] [--max-length N] < pieces.txt
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "nmt/translator.hpp"

namespace {

// Reads its options as flag and value pairs, then works through standard input in batches: main
// splits each line into pieces, and its flush lambda translates what has gathered, prints it and
// empties the shared list. Exit status is 2 for bad usage, 1 for an exception such as a
// non-numeric option value, and 0 otherwise.
void usage() {
  std::cerr << "usage: nmt_translate --model DIR [--beam N] [--threads N] [--max-length N] [--batch N] < input\n";
}

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> pieces;
  for (std::string p; in >> p;) pieces.push_back(p);
  return pieces;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string model;
    nmt::TranslatorConfig config;
    nmt::TranslationOptions options;
    options.beam_size = 4;
    options.return_scores = true;
    std::size_t batch = 32;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Flags always come with a value, so a last argument standing alone is refused before its
      // name is even looked at.
      if (i + 1 >= argc) {
        usage();
        return 2;
      }
      const std::string value = argv[++i];
      if (arg == "--model") model = value;
      else if (arg == "--beam") options.beam_size = std::stoul(value);
      else if (arg == "--threads") config.num_threads = std::stoul(value);
      else if (arg == "--max-length") options.max_decoding_length = std::stoul(value);
      else if (arg == "--batch") batch = std::max<std::size_t>(1, std::stoul(value));
      else {
        usage();
        return 2;
      }
    }
    if (model.empty()) {
      usage();
      return 2;
    }
    const nmt::Translator translator(model, config);
    std::vector<std::vector<std::string>> lines;
    auto flush = [&] {
      for (const auto& result : translator.translate_batch(lines, options)) {
        std::ostringstream out;
        // at throws if a result has no score or hypothesis. The line is built in full before
        // printing, so such a failure leaves no partial line.
        out << result.scores.at(0) << " |||";
        for (const auto& piece : result.hypotheses.at(0)) out << ' ' << piece;
        std::cout << out.str() << '\n';
      }
      lines.clear();
    };
    for (std::string line; std::getline(std::cin, line);) {
      lines.push_back(split(line));
      // With the default of 32, 70 input lines are flushed at 32 and 64, and the last 6 after the
      // loop. A batch size of 0 would never match here, hence the minimum of 1 above.
      if (lines.size() == batch) flush();
    }
    if (!lines.empty()) flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "nmt_translate: " << e.what() << '\n';
    return 1;
  }
}
