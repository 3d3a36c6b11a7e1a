#include "vocabulary.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "file_io.hpp"
#include "nmt/translator.hpp"

namespace nmt {

Vocabulary::Vocabulary(std::vector<std::string> tokens, SpecialTokens special)
    : tokens_(std::move(tokens)), special_(std::move(special)) {
  ids_.reserve(tokens_.size() + 1);
  for (std::size_t i = 0; i < tokens_.size(); ++i) ids_.emplace(tokens_[i], i);
  auto it = ids_.find(special_.unk);
  if (it == ids_.end()) {
    tokens_.push_back(special_.unk);
    it = ids_.emplace(special_.unk, tokens_.size() - 1).first;
  }
  unk_id_ = it->second;
}

std::size_t Vocabulary::id(const std::string& token) const {
  const auto it = ids_.find(token);
  return it == ids_.end() ? unk_id_ : it->second;
}

VocabularyList parse_text_vocabulary(const std::string& content, std::size_t max_tokens) {
  VocabularyList list;
  // A line per newline, and the last one when the file does not end it.
  list.listed = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) +
                (!content.empty() && content.back() != '\n');
  if (list.listed > max_tokens) return list;
  auto& tokens = list.tokens;
  tokens.reserve(list.listed);
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    tokens.emplace_back(content, start, end - start);
    start = end + 1;
  }
  bool all_cr = !tokens.empty();
  for (const auto& t : tokens) all_cr = all_cr && !t.empty() && t.back() == '\r';
  if (all_cr)
    for (auto& t : tokens) t.pop_back();
  return list;
}

namespace {

const char kJsonName[] = "the vocabulary";

// The events of nlohmann's SAX reader for a vocabulary: the strings of the top-level list
// become tokens, the first other value is noted, and nesting is bounded as in every JSON file.
class TokenReader {
 public:
  TokenReader(VocabularyList& list, std::size_t max_tokens) : list_(list), max_(max_tokens) {}

  bool string(std::string& s) {
    if (depth_ != 1) return other("a string");
    if (++list_.listed <= max_)
      list_.tokens.push_back(std::move(s));
    else if (list_.listed == max_ + 1)
      std::vector<std::string>().swap(list_.tokens);  // more than the model can use: count only
    return true;
  }
  bool null() { return other("null"); }
  bool boolean(bool) { return other("true or false"); }
  bool number_integer(nlohmann::json::number_integer_t) { return other("a number"); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return other("a number"); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return other("a number"); }
  bool binary(nlohmann::json::binary_t&) { return other("binary data"); }
  bool start_array(std::size_t) {
    if (depth_ != 0) other("a list");
    return open();
  }
  bool start_object(std::size_t) {
    other("an object");
    return open();
  }
  bool key(std::string&) { return true; }
  bool end_array() { return close(); }
  bool end_object() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    throw invalid_json(kJsonName, e.what());
  }

  // Throws when the file holds something other than a list of strings.
  void check_shape() const {
    if (!problem_.empty()) throw Error(std::string(kJsonName) + " is not a JSON list of strings: " + problem_);
  }

 private:
  bool other(const char* what) {
    if (problem_.empty() && depth_ <= 1) problem_ = std::string(depth_ == 0 ? "it is " : "an item is ") + what;
    return true;
  }
  bool open() {
    // `depth_` counts the arrays and objects around the one being opened.
    if (depth_ >= kMaxJsonDepth)
      throw invalid_json(kJsonName, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  VocabularyList& list_;
  const std::size_t max_;
  int depth_ = 0;
  std::string problem_;
};

}  // namespace

VocabularyList parse_json_vocabulary(const std::string& content, std::size_t max_tokens) {
  VocabularyList list;
  check_json_text(content, kJsonName);
  TokenReader reader(list, max_tokens);
  (void)nlohmann::json::sax_parse(content, &reader);
  reader.check_shape();
  return list;
}

}  // namespace nmt
