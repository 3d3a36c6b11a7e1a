// needle-model: writes and shows speech model files (quorvel.nmod).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "model_file.hpp"

namespace fs = std::filesystem;
using needle::ModelConfig;
using needle::SearchKind;

namespace {

// The two defaults are macros that must expand to string literals, since they are joined with the
// text around them at compile time.
constexpr const char* kUsage =
    "usage:\n"
    "  needle-model write OUTPUT [--acoustic-model DIR] [--dictionary FILE]\n"
    "                     (--language-model FILE | --grammar FILE | --embed-grammar FILE)\n"
    "  needle-model show FILE\n"
    "\n"
    "The acoustic model and dictionary default to Debian's pocketsphinx-en-us:\n"
    "  " NEEDLE_DEFAULT_ACOUSTIC_MODEL "\n"
    "  " NEEDLE_DEFAULT_DICTIONARY "\n"
    "--grammar names a JSGF file; --embed-grammar stores its text in the model.\n";

// Marks a wrong command line. main() catches it ahead of std::exception, its base, and answers
// with the usage text and exit code 2; other errors give only their message and 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open '" + path.string() + "'");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  // The iterators end the same way at a read error as at the end of the file, so only this check
  // tells a cut-off read from a complete one.
  if (in.bad()) throw std::runtime_error("cannot read '" + path.string() + "'");
  return bytes;
}

// Returns the absolute form, so a path stored in a model does not depend on the folder the tool
// ran in. Run in /data, "en/../words.dict" becomes "/data/words.dict".
std::string existing(const std::string& path, bool folder) {
  fs::path absolute = fs::absolute(path).lexically_normal();
  if (folder ? !fs::is_directory(absolute) : !fs::is_regular_file(absolute))
    throw std::runtime_error("'" + absolute.string() + "' is not " + (folder ? "a folder" : "a file"));
  return absolute.string();
}

// Reads and checks all options before touching the disk for output, so a wrong command line leaves
// an existing model as it was.
int write_model(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("write needs an output file");
  fs::path output = args[0];
  ModelConfig config;
  config.acoustic_model = NEEDLE_DEFAULT_ACOUSTIC_MODEL;
  config.dictionary = NEEDLE_DEFAULT_DICTIONARY;
  int searches = 0;
  // Options and values come in pairs after the output name, so `i` takes the values 1, 3, 5. With
  // four arguments, i = 3 finds an option without its value and is refused.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    const std::string& value = args[i + 1];
    if (option == "--acoustic-model") {
      config.acoustic_model = existing(value, true);
    } else if (option == "--dictionary") {
      config.dictionary = existing(value, false);
    } else if (option == "--language-model" || option == "--grammar") {
      // A later search option overwrites the earlier one's values; the count makes sure such a mix
      // is refused after the loop.
      ++searches;
      config.search = option == "--grammar" ? SearchKind::grammar_file : SearchKind::language_model;
      config.search_value = existing(value, false);
    } else if (option == "--embed-grammar") {
      ++searches;
      auto bytes = read_file(existing(value, false));
      config.search = SearchKind::grammar_text;
      // Here the value is the grammar's text itself, not a path, so the model no longer needs the
      // grammar file.
      config.search_value.assign(bytes.begin(), bytes.end());
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  if (searches != 1)
    throw UsageError("give exactly one of --language-model, --grammar and --embed-grammar");

  auto bytes = needle::encode_model(config);
  // The temporary file lies beside the output, which keeps the rename within one folder. A failed
  // write throws before the rename and leaves the old output in place.
  fs::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffered bytes, so the check after it also sees errors that appear only
    // then, such as a full disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write '" + temporary.string() + "'");
  }
  fs::rename(temporary, output);
  return 0;
}

int show_model(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("show needs one model file");
  auto bytes = read_file(args[0]);
  ModelConfig config = needle::decode_model(bytes);
  std::cout << "format version: " << needle::kModelFormatVersion << "\n"
            << "language: " << config.language << "\n"
            << "acoustic model: " << config.acoustic_model << "\n"
            << "dictionary: " << config.dictionary << "\n";
  // `search` decides what `search_value` means: a path for the first two kinds, the grammar's own
  // text for the last.
  switch (config.search) {
    case SearchKind::language_model:
      std::cout << "language model: " << config.search_value << "\n";
      break;
    case SearchKind::grammar_file:
      std::cout << "grammar file: " << config.search_value << "\n";
      break;
    case SearchKind::grammar_text:
      // The byte count is that of the stored text; the line break added when the text lacks one is
      // not counted.
      std::cout << "grammar text (" << config.search_value.size() << " bytes):\n"
                << config.search_value << (config.search_value.ends_with('\n') ? "" : "\n");
      break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("no command given");
    std::string command = args.front();
    // With the command removed, each handler finds its own first argument at index 0.
    args.erase(args.begin());
    if (command == "write") return write_model(args);
    if (command == "show") return show_model(args);
    if (command == "--help" || command == "help") {
      std::cout << kUsage;
      return 0;
    }
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& e) {
    std::cerr << "needle-model: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "needle-model: " << e.what() << "\n";
    return 1;
  }
}
