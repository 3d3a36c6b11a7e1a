/*
 * Runs unpack_pack on archives built in memory or by the 7z tool and compares the whole temporary
 * folder before and after. A shared fixture lays out an installed pack, a neighbouring pack and a
 * file outside the packs; its unpack helper writes the archive, records a snapshot and starts the
 * unpacking. A test then checks either that the pack folder alone changed to the expected layout,
 * or that the error text is exact and nothing changed. Tables of cases cover layouts, size limits,
 * names and compression methods, and single tests cover cancellation, exceptions and odd paths.
 */
#include "models/unpack.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <limits>
#include <set>

#include "fakes/fake_platform.hpp"
#include "zip_writer.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::pack_entries;
using testing::ZipEntry;
using testing::ZipMethod;

// The largest 64-bit total, for tests in which the size limit must not be what stops the
// unpacking.
const UnpackLimits kUnbounded{std::numeric_limits<std::uint64_t>::max()};

// Every path below `root` with its content ("/" for folders, "-> x" for links).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not follow links to folders, so what lies behind a link is not listed
    // under the link's name.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        // Links are tested first because is_directory follows them and would report a link to a
        // folder as a folder. FIFOs are caught before the last branch, since opening one to read
        // would block until a writer appears.
        if (it->is_symlink()) out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[name] = "/";
        else if (it->is_fifo()) out[name] = "|";
        else out[name] = testing::read_file(it->path());
    }
    return out;
}

// A test may set `limits` or `cancel`, then calls unpack, then one of the expect helpers. Those
// compare against `before`, which is filled in by unpack, so a test that calls unpack_pack
// directly must take its own snapshot.
class UnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A neighbouring pack and a file outside the packs folder; both are in every snapshot, so
        // damage to either shows up as a difference.
        fs::create_directories(packs / "en_de" / "model");
        fs::create_directories(temp / "outside");
        testing::write_file(temp / "outside" / "keep.txt", "keep");
        // An installed pack that a failed unpack must leave as it is.
        fs::create_directories(pack / "model");
        // Content that differs from the archives' files, so an old pack that was kept and a new
        // one that was installed cannot be confused.
        testing::write_file(pack / "model" / "model.bin", "old weights");
        testing::write_file(pack / "old.txt", "old");
    }

    Status unpack(const std::string& archive_bytes) {
        testing::write_file(archive, archive_bytes);
        // Taken after the archive is written, so the archive belongs to the expected state: both
        // outcomes require it to be still there, unchanged, when unpack_pack returns.
        before = snapshot(temp.path());
        // Without explicit limits the allowed total is derived from the archive's size in bytes,
        // and no free-space test is passed.
        return unpack_pack(archive, pack, limits ? *limits : UnpackLimits{unpacked_size_limit(archive_bytes.size())},
                           &cancel);
    }

    // Nothing changed anywhere, the temporary folder included.
    void expect_untouched() {
        EXPECT_EQ(snapshot(temp.path()), before);
    }

    // No error expected: the standard pack under "top" is installed; else
    // exactly that error, and nothing changed.
    void expect_outcome(const Status& status, const std::string& error) {
        // A failing ASSERT returns from this helper only; the calling test goes on with its next
        // statement.
        if (error.empty()) {
            ASSERT_TRUE(status) << status.error().text();
            expect_installed("top");
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), error);
            expect_untouched();
        }
    }

    // Only the pack folder changed, and it holds the standard layout.
    void expect_installed(const std::string& top) { expect_installed(top, pack_entries(top)); }
    // Builds the expected state from `before`: everything of the old pack is dropped and the
    // archive's entries are put in its place. The whole maps are compared, so a leftover old file,
    // a stray temporary folder or a missing entry each fails the test.
    void expect_installed(const std::string& top, const std::vector<ZipEntry>& entries) {
        auto after = snapshot(temp.path());
        auto expected = before;
        // The archive's own name, packs/.de_en.partial, does not match this prefix because of its
        // dot, and so stays expected.
        std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with("packs/de_en"); });
        for (const ZipEntry& entry : entries) {
            std::string name = entry.name;
            if (name.ends_with('/')) name.pop_back();
            // Swaps the top folder for the pack folder: "top/model/model.bin" becomes
            // "packs/de_en/model/model.bin", and "top/", already without its slash, becomes
            // "packs/de_en" itself.
            name.replace(0, top.size(), "packs/de_en");
            expected[name] = entry.kind == ZipEntry::folder ? "/" : entry.data;
        }
        EXPECT_EQ(after, expected);
    }

    // Members are initialized in the order they are declared, so `temp` must stay first and
    // `packs` must come before the two paths built from it.
    testing::TempDir temp;
    fs::path packs = temp / "packs";
    fs::path pack = packs / "de_en";
    fs::path archive = packs / ".de_en.partial";
    std::map<std::string, std::string> before;
    std::optional<UnpackLimits> limits;  // none: those an installation sets for an archive of its size
    std::atomic<bool> cancel{false};
};

// One archive and its expected outcome; `name` is only for messages, while `error` selects the
// branch that expect_outcome takes.
struct ArchiveCase {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string error;  // empty: the pack is installed from the top folder "top"
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its output
// instead of the struct's raw bytes.
void PrintTo(const ArchiveCase& c, std::ostream* out) { *out << c.name; }

// Both lists are taken by value, so the caller's standard list stays as it is for the next case.
std::vector<ZipEntry> with(std::vector<ZipEntry> entries, std::vector<ZipEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

std::vector<ArchiveCase> archive_cases() {
    const auto standard = pack_entries("top");
    std::vector<ZipEntry> files_only;  // folders only implied by the files' names
    for (const ZipEntry& entry : standard)
        if (entry.kind == ZipEntry::file) files_only.push_back(entry);
    // Drops each entry with "/model" in its name, so the folder and the files in it go, while
    // top/metadata.json stays.
    std::vector<ZipEntry> no_model;
    for (const ZipEntry& entry : standard)
        if (entry.name.find("/model") == std::string::npos) no_model.push_back(entry);
    // The reader checks an entry's size once it has read it all; a longer
    // entry is stopped as soon as it passes its declared size.
    auto oversized = standard;
    // Index 2 is top/model/model.bin, so reordering what pack_entries returns would break these
    // cases. The 47559 in the expected message is the number of bytes really read from this entry,
    // so it changes with the standard pack's content.
    oversized[2].declared_size = 100;
    auto long_oversized = pack_entries("top", ZipMethod::stored);
    long_oversized[2].data = std::string(300'000, 'w');
    long_oversized[2].declared_size = 100'000;
    auto dotted = standard;
    // "top/model/" turns into "./top/model/", yet the case expects the same result as the plain
    // names.
    for (ZipEntry& entry : dotted) entry.name = "./" + entry.name;

    // In the cases built with with(), the offending entry comes after the acceptable ones in the
    // list, so a failure also has to leave none of the earlier entries behind.
    return {
        {"right layout", standard, ""},
        {"stored entries", pack_entries("top", ZipMethod::stored), ""},
        {"zstd entries", pack_entries("top", ZipMethod::zstd), ""},
        {"xz entries", pack_entries("top", ZipMethod::xz), ""},
        {"no folder entries", files_only, ""},
        {"names starting with ./", dotted, ""},
        {"two top folders", with(standard, pack_entries("second")), "unexpected archive layout"},
        {"a file beside the top folder", with(standard, {{"README", "hello"}}), "unexpected archive layout"},
        {"only a file", {{"model", "x"}}, "unexpected archive layout"},
        {"no entries", {}, "unexpected archive layout"},
        {"no model", no_model, "archive has no model folder"},
        {"model is a file", with(no_model, {{"top/model", "weights"}}), "archive has no model folder"},
        {"parent folder name", with(standard, {{"../x", "escaped"}}), "archive entry '../x' leads outside the folder"},
        {"parent folder inside a name", with(standard, {{"top/../../x", "escaped"}}),
         "archive entry 'top/../../x' leads outside the folder"},
        {"absolute name", with(standard, {{"/tmp/quorvel-escaped", "escaped"}}),
         "archive entry '/tmp/quorvel-escaped' has an absolute name"},
        {"symbolic link", with(standard, {{"top/model/link", "../../../outside/keep.txt", ZipEntry::symlink}}),
         "archive entry 'top/model/link' is a link"},
        {"a name twice", with(standard, {{"top/metadata.json", "second copy"}}),
         "archive entry 'top/metadata.json' appears twice"},
        {"more data than declared", oversized, "ZIP uncompressed data is wrong size (read 47559, expected 100)"},
        {"a long entry with more data than declared", long_oversized,
         "archive entry 'top/model/model.bin' holds more data than it declares"},
    };
}

class ArchiveTableTest : public UnpackTest, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(ArchiveTableTest, InstallsOnlyTheRightLayout) {
    const ArchiveCase& c = GetParam();
    Status status = unpack(testing::make_zip(c.entries));
    expect_outcome(status, c.error);
    // This path lies outside the temporary folder, where the snapshots would not notice it.
    EXPECT_FALSE(fs::exists("/tmp/quorvel-escaped"));
}

// Tests are numbered because GoogleTest allows only letters, digits and underscores in these
// names, and the case names contain spaces. A case inserted in the middle renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(Archives, ArchiveTableTest, ::testing::ValuesIn(archive_cases()),
                         [](const auto& info) { return std::to_string(info.index); });

// The sizes the entries declare, added up before anything is written.
std::uint64_t declared_total(const std::vector<ZipEntry>& entries) {
    std::uint64_t total = 0;
    // An explicit declared size wins over the real length, as the limit is checked against what
    // the archive claims. Folders and links add nothing.
    for (const ZipEntry& entry : entries)
        if (entry.kind == ZipEntry::file) total += entry.declared_size.value_or(entry.data.size());
    return total;
}

// `room_asked` tells how far the unpacking got: a value means that the total passed the limit and
// reached the free-space test, none means that it failed earlier.
struct LimitCase {
    const char* name;
    std::string archive;
    std::optional<std::uint64_t> max_total;  // none: as an installation sets it for the archive's size
    std::optional<std::string> room_error;   // the free-space test's failure
    std::optional<std::uint64_t> room_asked;  // the total the free-space test is asked about; none: not asked
    std::string error;                        // empty: the standard pack "top" is installed
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

std::vector<LimitCase> limit_cases() {
    const auto standard = pack_entries("top");
    const std::string standard_zip = testing::make_zip(standard);
    const std::uint64_t total = declared_total(standard);
    // 30 files of 1 MiB each in a few kilobytes.
    const auto bomb = testing::overlapping_zip("top", 30, 1 << 20);
    // The 30 files declare 30 x 1,048,576 = 31,457,280 bytes, while the limit follows from the few
    // kilobytes of the archive; the case needs the limit to be the smaller of the two.
    const std::uint64_t bomb_limit = unpacked_size_limit(bomb.bytes.size());
    // Sizes only after the data, and no central directory to find them in.
    auto unsized = standard;
    // Together with the `false` given to make_zip below, this leaves no size to be found before
    // the data, so the total cannot be added up and the free-space test is not reached.
    unsized[2].sizes_after_data = true;
    // Used both as what the free-space test returns and as the expected error, so the case checks
    // that the text is passed on unchanged; its figures are not computed from anything here.
    const std::string room = "not enough disk space: need 0 MB, 0 MB free";
    // Two of these cases pin the boundary from both sides: with a limit of `total` the pack is
    // installed, with `total - 1` the same archive is refused.
    return {
        {"overlapping entries far past the archive's size", bomb.bytes, std::nullopt, std::nullopt, std::nullopt,
         "the archive would unpack to " + std::to_string(bomb.declared_total) + " bytes, more than the " +
             std::to_string(bomb_limit) + " bytes allowed for it"},
        {"a total one byte past the limit", standard_zip, total - 1, std::nullopt, std::nullopt,
         "the archive would unpack to " + std::to_string(total) + " bytes, more than the " +
             std::to_string(total - 1) + " bytes allowed for it"},
        {"a total at the limit", standard_zip, total, std::nullopt, total, ""},
        {"a total without room on the disk", standard_zip, std::nullopt, room, total, room},
        {"an entry without a declared size", testing::make_zip(unsized, false), std::nullopt, std::nullopt,
         std::nullopt, "archive entry 'top/model/model.bin' does not declare its size"},
    };
}

class LimitTest : public UnpackTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, DeclaredTotalIsBoundedBeforeAnythingIsWritten) {
    const LimitCase& c = GetParam();
    std::optional<std::uint64_t> asked;
    // The callback stands in for the free-space test: it records the total it is given, checks the
    // disk at that moment and returns the outcome the case asks for.
    limits = UnpackLimits{c.max_total.value_or(unpacked_size_limit(c.archive.size())),
                          [&](std::uint64_t declared) -> Status {
                              asked = declared;
                              for (const auto& entry : fs::directory_iterator(packs)) {
                                  // A temporary folder beside the packs may already exist when the
                                  // callback runs, but it must still be empty.
                                  if (entry.path().filename().string().starts_with(".unpack-")) {
                                      EXPECT_TRUE(fs::is_empty(entry.path())) << "nothing is written before";
                                  }
                              }
                              if (c.room_error) return Error(*c.room_error);
                              return {};
                          }};
    Status status = unpack(c.archive);
    // Two empty optionals compare equal, so for a case with none this asserts that the callback
    // was not called.
    EXPECT_EQ(asked, c.room_asked);
    expect_outcome(status, c.error);
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitTest, ::testing::ValuesIn(limit_cases()),
                         [](const auto& info) { return std::to_string(info.index); });

// The callback runs between measuring and extracting, which makes it the place to swap the
// archive. The rewritten archive declares the sizes it really holds, so no single entry overruns;
// only the total measured earlier can stop it.
TEST_F(UnpackTest, ArchiveThatGrowsAfterItWasMeasuredStopsAtTheMeasuredTotal) {
    auto grown = pack_entries("top", ZipMethod::stored);
    // Makes model.bin 200,000 bytes longer than the total measured from the first archive allows
    // for.
    grown[2].data += std::string(200'000, 'w');
    limits = UnpackLimits{kUnbounded.max_total, [&](std::uint64_t) -> Status {
                              // Rewritten in place: the file already opened changes too.
                              testing::write_file(archive, testing::make_zip(grown));
                              return {};
                          }};
    Status status = unpack(testing::make_zip(pack_entries("top", ZipMethod::stored)));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "the archive holds more data than it declares");
    // The test changed the archive itself, so the recorded state takes over the new bytes;
    // otherwise expect_untouched would report that change.
    before[fs::relative(archive, temp.path()).string()] = testing::read_file(archive);
    expect_untouched();
}

TEST_F(UnpackTest, CancelStopsTheUnpackingAndChangesNothing) {
    struct Case {
        const char* name;
        bool before_the_start;  // else once the archive is measured, before its first entry
    };
    // Both rounds share one fixture: the second can reuse the installed pack because the first
    // must have left it alone.
    for (const Case& c : {Case{"before the start", true}, Case{"once measured", false}}) {
        SCOPED_TRACE(c.name);
        // Resets the flag as well: the first round leaves it true, and without this the second
        // would be cancelled before its start.
        cancel = c.before_the_start;
        limits = UnpackLimits{kUnbounded.max_total, [&](std::uint64_t) -> Status {
                                  // Matters in the second round, where the flag is still false
                                  // when the archive is measured.
                                  cancel = true;
                                  return {};
                              }};
        Status status = unpack(testing::make_zip(pack_entries("top")));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), "cancelled");
        expect_untouched();
    }
}

TEST_F(UnpackTest, RoomTestThatThrowsLeavesNothingBehind) {
    limits = UnpackLimits{kUnbounded.max_total, [](std::uint64_t) -> Status { throw std::runtime_error("statvfs"); }};
    // The exception must pass through unpack_pack to the caller. The helper has already recorded
    // its snapshot by then, so the check below compares against this run.
    EXPECT_THROW(unpack(testing::make_zip(pack_entries("top"))), std::runtime_error);
    expect_untouched();
}

// Restores the process's locale on destruction.
class LocaleSwitch {
public:
    // The name is copied into a string before the locale changes, because a later setlocale call
    // may overwrite the buffer it points to.
    explicit LocaleSwitch(const char* locale) : previous_(std::setlocale(LC_ALL, nullptr)) {
        // ADD_FAILURE records the failure without returning; the ASSERT macros contain a return
        // statement with a value and cannot be used in a constructor.
        if (!std::setlocale(LC_ALL, locale)) ADD_FAILURE() << "no locale " << locale;
    }
    ~LocaleSwitch() { std::setlocale(LC_ALL, previous_.c_str()); }

private:
    std::string previous_;
};

struct NameCase {
    const char* locale;
    const char* folder;  // a folder inside the top folder, named in UTF-8
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.locale << " " << c.folder; }

class NameTest : public UnpackTest, public ::testing::WithParamInterface<NameCase> {};

// The archive is both built and unpacked under the case's locale. The block then ends and restores
// the old one, so the comparison does not run under the locale being tested.
TEST_P(NameTest, NamesAreReadAsUtf8WhateverTheLocale) {
    const NameCase& c = GetParam();
    auto entries = pack_entries("top");
    // The folder gets an entry of its own and a file inside it, so the name is read both as a
    // folder and as part of a longer path.
    entries.push_back(ZipEntry::folder_entry(std::string("top/") + c.folder + "/"));
    entries.push_back({std::string("top/") + c.folder + "/vocab.txt", "word"});
    Status status;
    {
        LocaleSwitch locale(c.locale);
        status = unpack(testing::make_zip(entries));
    }
    ASSERT_TRUE(status) << status.error().text();
    expect_installed("top", entries);
}

// The "C" locale promises no characters beyond ASCII, yet the names need them: the accented letter
// takes two bytes in UTF-8, and each of the three Japanese characters takes three.
INSTANTIATE_TEST_SUITE_P(Names, NameTest,
                         ::testing::Values(NameCase{"C", "caf\u00e9"}, NameCase{"C", "\u65e5\u672c\u8a9e"},
                                           NameCase{"C.UTF-8", "caf\u00e9"}),
                         [](const auto& info) { return std::to_string(info.index); });

// The methods only the 7z tool writes here; libarchive reads all but deflate64.
struct MethodCase {
    // Passed to the 7z tool as it is, and also used as the test's name, so it must consist of
    // letters and digits.
    const char* method;
    const char* error;
};

void PrintTo(const MethodCase& c, std::ostream* out) { *out << c.method; }

class MethodTest : public UnpackTest, public ::testing::WithParamInterface<MethodCase> {};

// The tool packs files from disk, so the entries are first written out as a tree. The tree and the
// zip made beside it are removed before unpack takes its snapshot.
TEST_P(MethodTest, ReadsEveryMethodButDeflate64) {
    const MethodCase& c = GetParam();
    const fs::path tree = temp / "tree";
    testing::write_tree(tree, pack_entries("top"));
    const std::string bytes = testing::seven_zip(tree, c.method);
    fs::remove_all(tree);
    fs::remove(tree.string() + ".zip");
    Status status = unpack(bytes);
    // Looks at the first character only: an empty error string means that the method must work.
    if (!*c.error) {
        ASSERT_TRUE(status) << status.error().text();
        expect_installed("top");
    } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
        expect_untouched();
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, MethodTest,
                         ::testing::Values(MethodCase{"Copy", ""}, MethodCase{"Deflate", ""}, MethodCase{"BZip2", ""},
                                           MethodCase{"LZMA", ""}, MethodCase{"PPMd", ""},
                                           MethodCase{"Deflate64",
                                                      "Unsupported ZIP compression method (9: deflation-64-bit)"}),
                         [](const auto& info) { return std::string(info.param.method); });

// The top folder here is not called "top" and differs from the pack folder's name, which shows
// that its name is dropped and the pack is installed under the requested path.
TEST_F(UnpackTest, ReplacesAnInstalledPackAndLeavesNoTemporaryFolder) {
    Status status = unpack(testing::make_zip(pack_entries("translate-de_en-1_9")));
    ASSERT_TRUE(status) << status.error().text();
    expect_installed("translate-de_en-1_9");
    EXPECT_FALSE(fs::exists(pack / "old.txt"));
}

TEST_F(UnpackTest, ReplacesALeftoverFileOrLink) {
    fs::remove_all(pack);
    // The pack's path now leads to a folder with a file in it; replacing the pack must remove the
    // link and not follow it.
    fs::create_symlink(temp / "outside", pack);
    Status status = unpack(testing::make_zip(pack_entries("top")));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(fs::is_directory(pack / "model"));
    EXPECT_FALSE(fs::is_symlink(pack));
    EXPECT_EQ(testing::read_file(temp / "outside" / "keep.txt"), "keep") << "a link's target is not deleted";
}

TEST_F(UnpackTest, UnreadableArchivesFailWithTheReadersError) {
    // The second archive is a file of zero bytes and must give the same error as one with unknown
    // content.
    for (const std::string& bytes : {std::string("this is not a zip file at all"), std::string()}) {
        Status status = unpack(bytes);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), "Unrecognized archive format");
        expect_untouched();
    }
    // From here on unpack_pack is called directly, because the helper would write the archive
    // again; each step therefore records its own snapshot.
    fs::remove(archive);
    before = snapshot(temp.path());
    Status status = unpack_pack(archive, pack, kUnbounded);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(snapshot(temp.path()), before);
    // A FIFO in the archive's place is refused without waiting for a writer.
    ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0);
    before = snapshot(temp.path());
    // The snapshot notes a FIFO as "|" without opening it, so only unpack_pack could block here,
    // and the test would then hang instead of failing.
    status = unpack_pack(archive, pack, kUnbounded);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "Invalid argument (os error 22)");
    EXPECT_EQ(snapshot(temp.path()), before);
}

TEST_F(UnpackTest, PackFolderWithoutParentIsRefused) {
    testing::write_file(archive, testing::make_zip(pack_entries("top")));
    // A bare relative name has an empty parent path. The archive is a good one, so the error can
    // only come from the pack's path.
    Status status = unpack_pack(archive, "de_en", kUnbounded);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "pack folder has no parent");
}

TEST_F(UnpackTest, ParentThatIsAFileFailsWithTheSystemError) {
    testing::write_file(temp / "file", "x");
    testing::write_file(archive, testing::make_zip(pack_entries("top")));
    // `temp / "file"` is a regular file, so nothing can be created below it and the system's own
    // error text is expected.
    Status status = unpack_pack(archive, temp / "file" / "de_en", kUnbounded);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorvel
