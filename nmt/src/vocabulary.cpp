#include "vocabulary.hpp"

#include <nlohmann/json.hpp>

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

std::vector<std::string> parse_text_vocabulary(const std::string& content) {
  std::vector<std::string> tokens;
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
  return tokens;
}

std::vector<std::string> parse_json_vocabulary(const std::string& content) {
  const nlohmann::json value = parse_json_file(content, "the vocabulary");
  try {
    return value.get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("the vocabulary is not a JSON list of strings: ") + e.what());
  }
}

}  // namespace nmt
