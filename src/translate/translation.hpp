#pragma once
// Translating a text with the installed language packs: sentence by sentence
// in one batch per pack, through English when neither side is English.

#include <string>
#include <string_view>
#include <vector>

#include <nmt/translator.hpp>

#include "common/error.hpp"
#include "translate/pack_cache.hpp"

namespace quorvel {

// The decoding options of every batch: beam search with four beams, at most
// 1,024 source pieces and 256 target pieces, one hypothesis.
nmt::TranslationOptions batch_options();

// The packs translate_with_pack opens for `text`, in the order it opens them:
// none for a text without sentences or between equal codes, one when a side is
// English, else into English and out of it.
std::vector<PackPair> packs_for_translation(std::string_view text, const std::string& from, const std::string& to);

// Translates `text` from `from` into `to`. A text without sentences gives the
// empty text without touching a pack; equal codes give the sentences re-joined.
// Failures are those of the packs, tokenizers and runtime, without context.
Result<std::string> translate_with_pack(PackCache& cache, std::string_view text, const std::string& from,
                                        const std::string& to);

}  // namespace quorvel
