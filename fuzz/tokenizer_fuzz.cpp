// The check of a pack's tokenizer file, and sentencepiece behind it: whatever
// the check passes is loaded by the library and used to encode and decode, so
// a file that makes the library leave its data (a crash, or a sanitizer's
// report where the library is instrumented) is a hole in the check.
#include <sentencepiece_processor.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "translate/tokenizer_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!quorvel::check_tokenizer(bytes)) return 0;

    sentencepiece::SentencePieceProcessor processor;
    if (!processor.LoadFromSerializedProto(bytes).ok()) return 0;

    // Texts that walk the normalization tables and the pieces: every byte
    // value; every printable ASCII character in a run longer than the
    // library's result buffers, so that rules and symbols nested along one
    // input are met (runs of bytes that are no UTF-8 take the library
    // seconds); common letters and marks; and the file's own bytes (its
    // pieces and the keys of its tables among them).
    std::string every_byte, runs;
    for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
    for (char c = '!'; c <= '~'; ++c) runs.append(70, c);
    const std::vector<std::string> texts = {
        "Hello world. Grüße, ünd ＦＵＬＬ ｗｉｄｔｈ ①ﬁ 日本語 \xe2\x96\x81x",
        every_byte,
        runs,
        std::string(bytes.substr(0, std::min<std::size_t>(bytes.size(), 4096))),
        std::string(bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 4096))),
    };
    for (const std::string& text : texts) {
        std::vector<std::string> pieces;
        if (!processor.Encode(text, &pieces).ok()) continue;
        std::string decoded;
        (void)processor.Decode(pieces, &decoded);
        std::vector<int> ids;
        if (processor.Encode(text, &ids).ok()) (void)processor.Decode(ids, &decoded);
    }
    // Every piece on its own through the decoder, as the translator's output is.
    const int count = std::min(processor.GetPieceSize(), 4096);
    std::vector<int> all(static_cast<std::size_t>(count));
    for (int id = 0; id < count; ++id) all[static_cast<std::size_t>(id)] = id;
    std::string decoded;
    (void)processor.Decode(all, &decoded);
    return 0;
}
