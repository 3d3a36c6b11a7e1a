/*
 * Turns a text into a list of sentences, passes the whole list through one or two language packs,
 * and joins what comes back with spaces. The output of one hop is the input of the next, and the
 * first failure ends the work with no partial text. The packs announced beforehand and the hops
 * really taken come from the same sentence split and the same route, so the two must change
 * together.
 */
#include "translate/translation.hpp"

#include <utility>
#include <vector>

#include "translate/text.hpp"

namespace quorvel {

nmt::TranslationOptions batch_options() {
    nmt::TranslationOptions options;
    options.beam_size = 4;
    options.patience = 1.0f;
    options.length_penalty = 1.0f;
    options.coverage_penalty = 0.0f;
    options.repetition_penalty = 1.0f;
    options.no_repeat_ngram_size = 0;
    options.disable_unk = false;
    options.max_input_length = 1024;
    options.max_decoding_length = 256;
    options.min_decoding_length = 1;
    options.num_hypotheses = 1;
    options.return_scores = false;
    return options;
}

namespace {

// An empty sentence still gets its separator: "A", "" and "B" give "A  B", with two spaces.
std::string join(const std::vector<std::string>& sentences) {
    std::string out;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (i > 0) out += ' ';
        out += sentences[i];
    }
    return out;
}

// One hop: every sentence through the pack `from`_`to` in one batch call.
Result<std::vector<std::string>> translate_hop(PackCache& cache, const std::vector<std::string>& sentences,
                                               const std::string& from, const std::string& to) {
    auto opened = cache.open_pack(from, to);
    if (!opened) return opened.error();
    LoadedPack& pack = **opened;

    PieceBatch batch;
    batch.reserve(sentences.size());
    for (const std::string& sentence : sentences) {
        std::vector<std::string> pieces;
        // The prefix goes in as one finished piece; inside the sentence, the tokenizer could cut
        // it up.
        if (pack.prefix) pieces.push_back(*pack.prefix);
        std::vector<std::string> encoded;
        // Encoding fills a vector of its own, so the prefix stays first whatever Encode does to
        // its output. One sentence that fails here fails the hop before the translator runs.
        if (const auto status = pack.source_tokenizer->Encode(sentence, &encoded); !status.ok())
            return Error(to_valid_utf8(status.ToString()));
        pieces.insert(pieces.end(), std::make_move_iterator(encoded.begin()), std::make_move_iterator(encoded.end()));
        batch.push_back(std::move(pieces));
    }

    auto results = pack.translator->translate_batch(batch, batch_options());
    if (!results) return results.error();

    std::vector<std::string> translations;
    translations.reserve(sentences.size());
    // Results are matched to sentences by position, so batch[i] must stay the encoding of
    // sentences[i].
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        // A missing result would drop its sentence: it fails like an empty one.
        if (i >= results->size() || (*results)[i].hypotheses.empty()) return Error("no results are returned");
        const nmt::TranslationResult& result = (*results)[i];
        std::string decoded;
        if (const auto status = pack.target_tokenizer->Decode(result.hypotheses.front(), &decoded); !status.ok())
            return Error("failed to decode: " + to_valid_utf8(status.ToString()));
        translations.push_back(tidy_translation(decoded));
    }
    return translations;
}

// The packs of the hops from `from` into `to`: every pack pairs English with another language.
std::vector<PackPair> route(const std::string& from, const std::string& to) {
    // This test must come before the next one: "en" to "en" would otherwise ask for a pack from
    // English to English.
    if (from == to) return {};  // no hop: the sentences are only re-joined
    if (from == "en" || to == "en") return {{from, to}};
    // For "de" to "fr" this gives de-en, then en-fr; the order matters, as the second pack reads
    // the English of the first.
    return {{from, "en"}, {"en", to}};
}

}  // namespace

std::vector<PackPair> packs_for_translation(std::string_view text, const std::string& from, const std::string& to) {
    if (split_sentences(text).empty()) return {};
    return route(from, to);
}

Result<std::string> translate_with_pack(PackCache& cache, std::string_view text, const std::string& from,
                                        const std::string& to) {
    std::vector<std::string> sentences = split_sentences(text);
    if (sentences.empty()) return std::string();

    for (const auto& [hop_from, hop_to] : route(from, to)) {
        auto translated = translate_hop(cache, sentences, hop_from, hop_to);
        if (!translated) return translated.error();
        // A successful hop returns one translation per sentence in the same order, so its list can
        // stand in for the input.
        sentences = std::move(*translated);
    }
    return join(sentences);
}

}  // namespace quorvel
