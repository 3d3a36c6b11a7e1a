// Writes the seed corpora of the fuzz targets with the tests' own file builders:
//   fuzz_make_seeds <fuzz/corpus folder>
// Each seed is small, so that the fuzzer's length limit stays low and runs stay fast.
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sentencepiece_trainer.h>

#include "audio/wav_bytes.hpp"
#include "model_writer.hpp"
#include "support/deep_json.hpp"
#include "translate/tokenizer_file.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
using namespace quorvel::testing;

namespace {

// Generates starting inputs for the fuzz targets. main sets this folder from its first argument
// before it calls the generators, and seed() then writes each input to a subfolder of it named
// after the target. Inputs are built in memory, copied from the source tree, or trained or written
// in a temporary folder and read back. model_seeds() does not use this folder: it copies its files
// straight into the folder it is passed. Many inputs come in families, a valid one and others that
// differ from it in one place.
fs::path out_root;

// Creates the target's folder if needed and replaces a file of the same name, so a second run
// refreshes the corpus. The length comes from the string and the stream is binary, so NULs and
// line ends inside a seed reach the disk unchanged.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path folder = out_root / target;
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads through stream buffer iterators, which skip no whitespace, so binary files come back byte
// for byte. A file that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void wav_seeds() {
    // 8-bit WAV samples are unsigned: 0 is the lowest value, 128 silence and 255 the highest. The
    // last argument of int_samples follows the sample width in bytes, here 1.
    seed("wav", "pcm8", wav_file(WavHeader::pcm(8), int_samples({0, 128, 255}, 1)));
    // Four values over two channels make two frames.
    seed("wav", "pcm16_stereo", wav_file(WavHeader::pcm(16, 2, 44'100), int_samples({16384, -16384, 8192, 0}, 2)));
    // The two ends of the signed 24-bit range, -2^23 and 2^23 - 1, then the smallest step above
    // silence.
    seed("wav", "pcm24", wav_file(WavHeader::pcm(24, 1, 32'000), int_samples({-8388608, 8388607, 1}, 3)));
    // The LL suffix is needed because 2147483648 does not fit an int before the minus sign is
    // applied.
    seed("wav", "pcm32", wav_file(WavHeader::pcm(32, 1, 8'000), int_samples({2147483647, -2147483648LL}, 4)));
    // 1.5 and -2.0 lie outside the nominal float range of -1 to 1.
    seed("wav", "float", wav_file(WavHeader::ieee_float(1, 48'000), float_samples({1.5f, -2.0f, 0.25f})));
    // 24 valid bits sit at the top of a 32-bit container, hence the factor 256: 4194304 is half of
    // full scale in 24 bits, and 4194304 * 256 = 2^30 is half of full scale in 32.
    seed("wav", "extensible_24_in_32", wav_file(WavHeader::extensible(32, 24, kGuidPcm, 2),
                                                 int_samples({4194304 * 256LL, -4194304 * 256LL}, 4)));
    seed("wav", "extensible_float", wav_file(WavHeader::extensible(32, 32, kGuidFloat), float_samples({3.0f})));
    // The body "INFOabc" has 7 bytes, and RIFF pads chunks of odd length to an even one; the added
    // NUL is that pad byte and is not counted in the chunk's size.
    std::string list = chunk("LIST", "INFOabc") + '\0';
    seed("wav", "chunks", wav_file(WavHeader::pcm(16), int_samples({16384, -8192}, 2), chunk("fact", int_samples({2}, 4)) + list, {}, list));
    // Only 2 bytes of samples exist, while the data size is given as 40.
    seed("wav", "cut_data", wav_file(WavHeader::pcm(16), int_samples({1}, 2), {}, 40));
}

void unpack_seeds() {
    // The order matters: the sizes_after_data seed below picks model.bin by its index, 2.
    std::vector<ZipEntry> small{
        ZipEntry::folder_entry("top/"), ZipEntry::folder_entry("top/model/"),
        {"top/model/model.bin", "weights", ZipEntry::file, ZipMethod::deflate},
        {"top/model/config.json", "{\"add_source_bos\": false}\n", ZipEntry::file, ZipMethod::stored},
        {"top/sentencepiece.model", "spm bytes", ZipEntry::file, ZipMethod::deflate},
        {"top/metadata.json", "{\"source_prefix\": \"\"}", ZipEntry::file, ZipMethod::stored}};
    seed("unpack", "pack_deflate_stored", make_zip(small));
    // Changes the list in place, so whatever is made from it afterwards, the copy for
    // sizes_after_data included, uses zstd as well.
    for (auto& entry : small) entry.method = ZipMethod::zstd;
    seed("unpack", "pack_zstd", make_zip(small));
    // The first ".." cancels "top" and the second climbs above the folder being unpacked into.
    seed("unpack", "dot_dot", make_zip({ZipEntry::folder_entry("top/model/"),
                                         {"top/../../escaped", "x", ZipEntry::file, ZipMethod::stored}}));
    // A zip archive stores a symbolic link's target as the entry's data, so "/tmp" is where the
    // link points.
    seed("unpack", "link", make_zip({ZipEntry::folder_entry("top/model/"),
                                     {"top/link", "/tmp", ZipEntry::symlink, ZipMethod::stored}}));
    // The content has 18 bytes, the entry declares 4.
    seed("unpack", "oversized", make_zip({ZipEntry::folder_entry("top/model/"),
                                          {"top/model/a", "more than declared", ZipEntry::file, ZipMethod::deflate, 4}}));
    // The same path twice with different contents, so that the second entry meets a file already
    // written.
    seed("unpack", "twice", make_zip({ZipEntry::folder_entry("top/model/"),
                                      {"top/a", "1", ZipEntry::file, ZipMethod::stored},
                                      {"top/a", "2", ZipEntry::file, ZipMethod::stored}}));
    // 100 files of 10 MB each whose data overlap, in about 20 kB.
    seed("unpack", "overlapping_bomb", overlapping_zip("top", 100, 10'485'000).bytes);
    // An lzma entry whose header asks the decoder for a 2 GiB dictionary.
    ZipEntry big_dictionary{"top/model/model.bin", "weights", ZipEntry::file, ZipMethod::lzma};
    big_dictionary.lzma_dictionary = 0x80000000u;
    seed("unpack", "lzma_big_dictionary", make_zip({ZipEntry::folder_entry("top/model/"), big_dictionary}));
    // Names with two-byte and three-byte UTF-8 characters.
    seed("unpack", "utf8_names", make_zip({ZipEntry::folder_entry("top/model/"),
                                           {"top/caf\u00e9/vocab.txt", "mot", ZipEntry::file, ZipMethod::stored},
                                           {"top/\u65e5\u672c\u8a9e/vocab.txt", "word", ZipEntry::file}}));
    auto unsized = small;
    // Entry 2 is top/model/model.bin. Its sizes follow the data, so a reader has to find the end
    // of the entry from the compressed stream itself.
    unsized[2].sizes_after_data = true;
    seed("unpack", "sizes_after_data", make_zip(unsized, false));
}

void text_seeds() {
    // Copies the project's own manifest, so this seed follows data/models.json each time the tool
    // runs.
    seed("manifest", "models", read_all(fs::path(QUORVEL_SOURCE_DIR) / "data/models.json"));
    // One model and one pack, each entry a small change away from a valid one.
    const auto manifest_text = [](const std::string& model_url, const std::string& model_digest, const std::string& to,
                                  const std::string& url, const std::string& digest) {
        // The arguments go into the JSON text unescaped. That lets a caller pass an escape
        // sequence for the JSON reader to decode, but an argument with a bare quote would break
        // the document.
        return R"({"quorvel":{"url":")" + model_url + R"(","size":3,"sha256":")" + model_digest +
               R"("},"packs":[{"from":"de","to":")" + to + R"(","size":1,"sha256":")" + digest + R"(","url":")" +
               url + R"("}]})";
    };
    // A SHA-256 digest is 64 hex digits; both strings have that length and differ in the case of
    // their letters.
    const std::string digest(64, 'a'), capitals = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const std::string model = "https://x/q.nmod", pack = "https://x/p.zip";
    seed("manifest", "small", manifest_text(model, digest, "en", pack, digest));
    seed("manifest", "nul_in_url", manifest_text(model, digest, "en", pack + "\\u0000.evil", digest));
    // Decoded, this holds a carriage return and a line feed, which would begin a new header line
    // if the URL were copied into an HTTP request as it is.
    seed("manifest", "control_in_url", manifest_text(model + "\\r\\nHost: y", digest, "en", pack, digest));
    seed("manifest", "plain_http", manifest_text(model, digest, "en", "http://x/p.zip", digest));
    seed("manifest", "digest_in_capitals", manifest_text(model, capitals, "en", pack, capitals));
    seed("manifest", "short_digest", manifest_text(model, digest, "en", pack, "ab"));
    // Used as a folder name, this language code would climb two levels up.
    seed("manifest", "language_out_of_folder", manifest_text(model, digest, "../../x", pack, digest));
    seed("manifest", "wrong_type", R"({"quorvel":{"url":1,"size":-3,"sha256":null},"packs":{}})");
    // The known keys come after the deep value, so a reader has to get past 30,000 nested arrays
    // to reach them.
    seed("manifest", "deep_then_key",
         R"({"quorvel":{"x":)" + nested_arrays(30'000) + R"(,"url":"https://x/q.nmod","size":3,"sha256":"ab"},"packs":[]})");

    seed("settings", "written", "{\n  \"enabled\": false,\n  \"default_mode\": \"translated\"\n}");
    seed("settings", "extra", R"({"x": {"y": [1, 2e5]}, "default_mode": "spoken", "enabled": true})");
    seed("settings", "duplicate", R"({"enabled": false, "enabled": false})");
    // A UTF-8 byte order mark before the JSON. The brace ends the last hex escape; a hex digit in
    // its place would be taken into the escape.
    seed("settings", "bom", "\xEF\xBB\xBF{\"enabled\": false}");
    seed("settings", "deep_then_key", R"({"x":)" + nested_arrays(10'000) + R"(,"enabled":false})");
    // The NUL is added to a std::string because a NUL within a plain literal would end the text
    // there and drop what follows.
    seed("settings", "nul_after_value", std::string(R"({"enabled": false})") + '\0' + "garbage");

    seed("bridge", "args", R"({"cmd":"translate_text","args":{"text":"Grüße \"du\"","from":"de","to":"en"}})");
    seed("bridge", "bytes", R"({"cmd":"download","bytes":[0,255,7]})");
    seed("bridge", "listen", R"({"cmd":"plugin:event|listen","args":{"event":"status-changed","target":{"kind":"AnyLabel","label":"main"},"handler":3}})");
    seed("bridge", "mode", R"({"cmd":"set_dictation","args":{"enabled":true,"mode":"translated","code":null}})");
    // Nested far past the readers' bound: a page message of 100,000 levels (longer than the fuzzer's
    // length limit, so replayed whole only as a test), and hand-made ones within the limit.
    seed("bridge", "deep_args", R"({"cmd":"get_dictation","args":)" + nested_arrays(100'000) + "}");
    seed("bridge", "deep_then_key", R"({"cmd":"get_dictation","args":{"a":)" + nested_arrays(30'000) + R"(,"b":1}})");
    std::string objects;
    // Each pass opens one more object, so the closing braces below must match this count. With 2
    // passes the payload would be {"a":{"a":1}}; the final "}}" closes args and the message.
    for (int i = 0; i < 10'000; ++i) objects += R"({"a":)";
    seed("bridge", "deep_emit", R"({"cmd":"plugin:event|emit","args":{"event":"x","payload":)" + objects + "1" +
                                    std::string(10'000, '}') + "}}");
    seed("bridge", "nul_after_value", std::string(R"({"cmd":"get_dictation","args":{}})") + '\0' + "garbage");
    // A NUL escaped inside a path would cut it short; ids one past the u32 range would wrap.
    seed("bridge", "nul_in_wav_path", R"({"cmd":"transcribe_file","args":{"path":"/home/u/speech.wav\u0000.txt","from":null,"to":"de"}})");
    seed("bridge", "nul_in_reveal_path", R"({"cmd":"reveal_file","args":{"path":"/home/u/manifest.json\u0000/does-not-exist"}})");
    seed("bridge", "nul_in_dialog_folder", R"({"cmd":"plugin:dialog|open","args":{"options":{"defaultPath":"/tmp\u0000/elsewhere"}}})");
    // 4294967297 is 2^32 + 1 and would wrap to id 1; the handler in the next seed, 2^32, would
    // wrap to 0.
    seed("bridge", "unlisten_past_u32", R"({"cmd":"plugin:event|unlisten","args":{"event":"status-changed","eventId":4294967297}})");
    seed("bridge", "listen_handler_past_u32", R"({"cmd":"plugin:event|listen","args":{"event":"x","target":{"kind":"Any"},"handler":4294967296}})");

    seed("engine_output", "transcript", R"({"text":"Hello there.","language":"en","ttft_ms":12.5,"words":[{"word":"Hello","start":0.1,"end":0.4},{"word":"there.","start":0.5,"end":0.9}]})");
    seed("engine_output", "update", R"({"text":"Done.","words":[],"pending":"and then","language":"en"})");
    seed("engine_output", "unknown_keys", R"({"confidence":0.9,"extra":{"a":[1,{"b":null}]},"text":"x"})");
    // "start" is a string where the other seeds have a number.
    seed("engine_output", "wrong_type", R"({"words":[{"word":"a","start":"0","end":1}]})");
    seed("engine_output", "deep_then_key", R"({"x":)" + nested_arrays(30'000) + R"(,"text":"a"})");
}

// Small tokenizers the library trains (with tables of its own making) and
// ones written field by field: at the check's limits, and past them.
void tokenizer_seeds() {
    // Holds the training text, the rule tables and the trained models; only the bytes of the
    // .model files reach the corpus.
    nmt::testing::TempDir dir;
    const fs::path corpus = dir.path() / "corpus.txt";
    // The stream is a temporary, closed and flushed at the end of the statement, so the text is
    // complete on disk before training. It contains what the rules and symbols below act on: A,
    // AB, the fullwidth A, <a> and <ab>.
    std::ofstream(corpus) << "Hello world. How are you?\nHallo Welt, wie geht es?\nABC AB \uff21 abc <a> <ab>\n";
    const fs::path rules = dir.path() / "rules.tsv", unrules = dir.path() / "unrules.tsv";
    // Each line is source code points, a tab, then target code points, in hex. The first two rules
    // share a prefix, so the input AB matches both.
    std::ofstream(rules) << "41\t61\n41 42\t62\nFF21\t41\n";  // A -> a, AB -> b, fullwidth A -> A
    std::ofstream(unrules) << "61\t41\n";
    // Trains one model and stores it under the given name; a failed training throws instead of
    // leaving the seed out. The vocabulary size is made a soft limit because three lines of text
    // may not yield as many pieces as asked for.
    const auto trained = [&](const std::string& name, const std::string& options) {
        const fs::path prefix = dir.path() / name;
        const auto status = sentencepiece::SentencePieceTrainer::Train(
            "--input=" + corpus.string() + " --model_prefix=" + prefix.string() +
            " --hard_vocab_limit=false --minloglevel=2 " + options);
        if (!status.ok()) throw std::runtime_error(name + ": " + status.ToString());
        seed("tokenizer", name, read_all(prefix.string() + ".model"));
    };
    trained("unigram_rules", "--vocab_size=60 --model_type=unigram --normalization_rule_tsv=" + rules.string() +
                                 " --denormalization_rule_tsv=" + unrules.string());
    // <a> and <ab> begin alike, so two user-defined symbols have to be told apart after "<a".
    trained("bpe_symbols", "--vocab_size=60 --model_type=bpe --normalization_rule_name=identity --user_defined_symbols=<a>,<ab> "
                           "--self_test_sample_size=2");
    // Byte fallback adds a piece for each of the 256 byte values, so the vocabulary size has to be
    // larger than in the other models.
    trained("bpe_bytes", "--model_type=bpe --normalization_rule_name=identity --byte_fallback --vocab_size=300");
    trained("word", "--vocab_size=30 --model_type=word --normalization_rule_name=identity");
    trained("char_rules", "--vocab_size=60 --model_type=char --normalization_rule_tsv=" + rules.string());

    // Starts from a fresh 30-piece tokenizer each time, so a seed differs from that base only by
    // the change passed in.
    const auto written = [](const std::string& name, const std::function<void(TokenizerFile&)>& change) {
        TokenizerFile file = tokenizer_with_pieces(30);
        change(file);
        seed("tokenizer", name, file.bytes());
    };
    written("rule", [](TokenizerFile& f) { f.charsmap = rule_charsmap("x", "y"); });
    // A rule key of 32 characters is at the limit; the 33 of the next seed are one past it.
    written("rules_along_one_input", [](TokenizerFile& f) { f.charsmap = rule_charsmap(std::string(32, 'a'), "b", true); });
    written("rules_past_the_limit", [](TokenizerFile& f) { f.charsmap = rule_charsmap(std::string(33, 'a'), "b", true); });
    // The replacement is longer than its key, so decoded text grows.
    written("denormalizer", [](TokenizerFile& f) { f.denormalizer_charsmap = rule_charsmap("b", "cd"); });
    written("nested_symbols", [](TokenizerFile& f) {
        // Adds "<", "<<" and so on up to 64 characters. Each is a prefix of the next, so at the
        // start of a run of 64 all 64 symbols match.
        for (std::size_t n = 1; n <= 64; ++n) f.pieces.push_back({std::string(n, '<'), 0.f, PieceType::user_defined});
    });
    // The explicit length 2 keeps the NUL after "x", which a plain literal would lose.
    written("garbage_table", [](TokenizerFile& f) { f.charsmap = charsmap({trie_unit(0, 0x3fffff00)}, std::string("x\0", 2)); });
    written("long_piece", [](TokenizerFile& f) { f.pieces.push_back({std::string(4096, 'q'), 0.f}); });
}

// Writes each model to one temporary model.bin and copies it out under its seed name before the
// next model replaces it.
void model_seeds(const fs::path& nmt_corpus) {
    nmt::testing::TempDir dir;
    nmt::testing::TransformerOptions options;
    // The vocabulary the model fuzz target hands the builder.
    options.vocabulary = {"<blank>", "<s>", "</s>"};
    // Adds t0 to t39, 43 entries with the three special tokens. This list has to stay equal to the
    // one in the fuzz target.
    for (int i = 0; i < 40; ++i) options.vocabulary.push_back("t" + std::to_string(i));
    options.encoder_layers = options.decoder_layers = 1;
    // Tiny dimensions keep the files small. The number of heads must divide the depth.
    options.depth = 4;
    options.heads = 1;
    options.ffn = 4;
    // std::pair turns the names into const char*, so the three pairs have one type although the
    // literals differ in length, as the braced list requires.
    for (auto [name, weights] : {std::pair{"tiny_f32", nmt::testing::Weights::f32},
                                 std::pair{"tiny_int8", nmt::testing::Weights::int8},
                                 std::pair{"tiny_f16", nmt::testing::Weights::f16}}) {
        options.weights = weights;
        nmt::testing::write_random_transformer(dir.path(), options);
        // copy_file creates no folders, so this must come first; the loop over the edited models
        // relies on it too.
        fs::create_directories(nmt_corpus);
        fs::copy_file(dir.path() / "model.bin", nmt_corpus / name, fs::copy_options::overwrite_existing);
    }

    // NaN and infinities in each stored form of float, refused when the model is built; finite
    // values so large that the translation of a model that builds overflows.
    using nmt::testing::set_raw_value;
    using nmt::testing::StoredVariables;
    // Writes the same bit pattern into every element; the element count is the byte size divided
    // by the size of the stored type.
    const auto fill = [](nmt::testing::StoredVariable& v, std::uint32_t bits) {
        for (std::size_t i = 0; i < v.bytes.size() / nmt::dtype_size(v.dtype); ++i) set_raw_value(v, i, bits);
    };
    // One damaged model: its file name, the options it is generated with, and the change made to
    // its stored variables afterwards.
    struct Edited {
        const char* name;
        nmt::testing::Weights weights;
        bool stored_positions;
        std::function<void(StoredVariables&)> edit;
    };
    // Patterns must suit the stored type: 0x7fc00000 is a NaN and 0xff800000 minus infinity in 32
    // bits, 0x7c00 is infinity in 16-bit half precision. Only the entry that edits the position
    // encodings asks for them to be stored.
    const std::vector<Edited> edited = {
        {"nonfinite-f32-embeddings", nmt::testing::Weights::f32, false,
         [](auto& v) { set_raw_value(v.at("decoder/embeddings/weight"), 5, 0x7fc00000); }},
        {"nonfinite-f32-positions", nmt::testing::Weights::f32, true,
         [](auto& v) { set_raw_value(v.at("decoder/position_encodings/encodings"), 9, 0xff800000); }},
        {"nonfinite-f16-bias", nmt::testing::Weights::f16, false,
         [](auto& v) { set_raw_value(v.at("encoder/layer_0/ffn/linear_0/bias"), 1, 0x7c00); }},
        {"nonfinite-bf16-gamma", nmt::testing::Weights::f32, false,
         [](auto& v) {
             // A reference, so the assignment below replaces the variable inside the model. A bf16
             // value is the upper half of a float32, which is bytes 2 and 3 of each four in
             // little-endian order: 1.0f, 0x3f800000, becomes 0x3f80.
             auto& gamma = v.at("encoder/layer_norm/gamma");
             std::vector<std::byte> halves;
             for (std::size_t i = 0; i < gamma.bytes.size(); i += 4)
                 halves.insert(halves.end(), &gamma.bytes[i + 2], &gamma.bytes[i + 4]);
             // The right side is built in full before the assignment, so the old shape carries
             // over; the element count stays the same while the byte size halves.
             gamma = {gamma.shape, nmt::DType::bf16, halves};
             // Comes after the conversion because 0x7fc1 is a NaN as a bf16 pattern.
             set_raw_value(gamma, 2, 0x7fc1);
         }},
        {"nonfinite-int8-scale", nmt::testing::Weights::int8, false,
         [](auto& v) { set_raw_value(v.at("decoder/layer_0/ffn/linear_1/weight_scale"), 0, 0x7fc00000); }},
        {"huge-f32-embeddings", nmt::testing::Weights::f32, false,
         [&](auto& v) { fill(v.at("decoder/embeddings/weight"), 0x7f61b1e6); }},  // 3e38
        {"huge-int8-weights", nmt::testing::Weights::int8, false,
         [&](auto& v) { fill(v.at("decoder/layer_0/ffn/linear_0/weight_scale"), 0x00800000); }},  // scales of 1.2e-38
    };
    for (const auto& e : edited) {
        // Both options are set on every pass, so none carries over from the entry before;
        // vocabulary and dimensions stay as set above.
        options.weights = e.weights;
        options.stored_positions = e.stored_positions;
        // Generates the model anew for each entry, since the edit changes model.bin in place and
        // edits would otherwise pile up.
        nmt::testing::write_random_transformer(dir.path(), options);
        nmt::testing::edit_model_file(dir.path() / "model.bin", e.edit);
        fs::copy_file(dir.path() / "model.bin", nmt_corpus / e.name, fs::copy_options::overwrite_existing);
    }
}

}  // namespace

// Needs both folders: the first receives a subfolder per target, the second only the model files.
// Any other argument count prints the usage and returns 2 before anything is written.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fuzz_make_seeds <fuzz/corpus> <nmt/fuzz/corpus>\n";
        return 2;
    }
    out_root = argv[1];
    wav_seeds();
    unpack_seeds();
    text_seeds();
    tokenizer_seeds();
    model_seeds(argv[2]);
    return 0;
}
