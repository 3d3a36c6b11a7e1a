// A token vocabulary: token <-> id, with the special tokens of the model.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace nmt {

struct SpecialTokens {
  std::string unk = "<unk>";
  std::string bos = "<s>";
  std::string eos = "</s>";
};

class Vocabulary {
 public:
  // The unknown token is appended when the list lacks it. A repeated token keeps its first id.
  Vocabulary(std::vector<std::string> tokens, SpecialTokens special);

  std::size_t size() const { return tokens_.size(); }
  const std::string& token(std::size_t id) const { return tokens_.at(id); }
  std::size_t id(const std::string& token) const;  // unknown tokens map to the unk id
  std::size_t unk_id() const { return unk_id_; }
  std::size_t bos_id() const { return id(special_.bos); }
  std::size_t eos_id() const { return id(special_.eos); }
  const SpecialTokens& special() const { return special_; }

 private:
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, std::size_t> ids_;
  SpecialTokens special_;
  std::size_t unk_id_ = 0;
};

// The tokens a vocabulary file lists. The tokens are kept only while they number at most
// the bound the reader is given (the model cannot use more): past it they are only counted,
// `tokens` is empty and `listed` says how many the file holds.
struct VocabularyList {
  std::vector<std::string> tokens;
  std::size_t listed = 0;
};

// Lines of a .txt vocabulary; a carriage return ending every line is removed.
VocabularyList parse_text_vocabulary(const std::string& content, std::size_t max_tokens);
// A JSON list of strings, read item by item (the file's value is never built as a whole).
VocabularyList parse_json_vocabulary(const std::string& content, std::size_t max_tokens);

}  // namespace nmt
