/*
 * Puts recognised words into written form and renders them as JSON for a caller's buffer.
 * SentenceWriter carries one flag from call to call, whether the next word starts a sentence:
 * write() moves it on, while pending() works on a copy, so tentative words never disturb the final
 * text. Finished words then pass through the JSON builders, and write_result() copies the text out
 * or throws before touching the buffer.
 */
#include "results.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace needle {
namespace {

using Json = nlohmann::ordered_json;

std::string cased(std::string word, bool sentence_start) {
  if (word == "i" || word.starts_with("i'")) word[0] = 'I';
  // On an empty word, word[0] is the string's terminating NUL, which fails the range test, so
  // nothing is written.
  if (sentence_start && word[0] >= 'a' && word[0] <= 'z') word[0] = char(word[0] - 'a' + 'A');
  return word;
}

double centiseconds(double seconds) { return std::round(seconds * 100.0) / 100.0; }

Json words_json(const std::vector<ResultWord>& words) {
  Json list = Json::array();
  for (const auto& w : words)
    list.push_back(Json{{"word", w.word}, {"start", centiseconds(w.start)}, {"end", centiseconds(w.end)}});
  return list;
}

std::string dump(const Json& json) {
  // Invalid UTF-8 in a word becomes U+FFFD; the library's default handler would throw instead.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void SentenceWriter::write(const std::vector<TimedWord>& words, bool closes_sentence,
                           std::vector<ResultWord>& out) {
  // Without this, closing an utterance that has no words would put a full stop on an earlier
  // utterance's word, or call back() on an empty list.
  if (words.empty()) return;
  for (const auto& w : words) {
    out.push_back({cased(w.text, at_sentence_start_), w.start, w.end});
    at_sentence_start_ = false;
  }
  if (closes_sentence) {
    out.back().word += '.';
    at_sentence_start_ = true;
  }
}

std::string SentenceWriter::pending(const std::vector<std::string>& words) const {
  std::string text;
  bool first = at_sentence_start_;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += cased(w, first);
    first = false;
  }
  return text;
}

std::string join_words(const std::vector<ResultWord>& words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w.word;
  }
  return text;
}

std::string transcript_json(const std::vector<ResultWord>& words, double ttft_ms) {
  return dump(Json{{"text", join_words(words)},
                   {"language", "en"},
                   {"ttft_ms", std::round(ttft_ms * 100.0) / 100.0},
                   {"words", words_json(words)}});
}

std::string stream_update_json(const std::vector<ResultWord>& words, const std::string& pending) {
  return dump(Json{{"text", join_words(words)},
                   {"words", words_json(words)},
                   {"pending", pending},
                   {"language", "en"}});
}

std::int32_t write_result(const std::string& json, char* out, std::uint32_t out_size) {
  // Equality fails too, as the NUL needs a byte: 39 characters fit a size of 40, 40 do not.
  if (json.size() >= out_size)
    throw BufferTooSmall("the result needs " + std::to_string(json.size() + 1) +
                         " bytes with its NUL, but the output buffer holds " +
                         std::to_string(out_size));
  std::memcpy(out, json.data(), json.size());
  out[json.size()] = '\0';
  return json.size() > std::size_t(INT32_MAX) ? INT32_MAX : std::int32_t(json.size());
}

}  // namespace needle
