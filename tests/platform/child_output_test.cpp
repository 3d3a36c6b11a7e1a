// A child's standard output read through the real process launcher: whole up
// to the limit, and a failure, without keeping more, past it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux_process.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Guards against a read that hangs; no read here waits this long.
constexpr auto kHangGuard = 60s;
constexpr std::size_t kLimit = 64 * 1024;

TEST(ChildOutput, IsReadUpToItsLimit) {
    struct Case {
        const char* what;
        std::string script;
        std::optional<std::size_t> size;  // what is read; nothing: printed too much
    };
    const std::vector<Case> cases = {
        {"nothing", "exit 0", 0},
        {"exactly the limit", "head -c " + std::to_string(kLimit) + " /dev/zero", kLimit},
        {"one byte more", "head -c " + std::to_string(kLimit + 1) + " /dev/zero", std::nullopt},
        {"without end", "yes", std::nullopt},
    };
    PosixProcessLauncher launcher;
    for (const auto& [what, script, size] : cases) {
        SCOPED_TRACE(what);
        auto child = launcher.spawn({{"/bin/sh", "-c", script}, {}, ChildStream::null, ChildStream::pipe, ChildStream::null});
        ASSERT_TRUE(child) << child.error().text();
        const auto output = (*child)->read_stdout(kHangGuard, kLimit);
        if (size) {
            ASSERT_TRUE(output) << output.error().text();
            EXPECT_EQ(output->size(), *size);
            EXPECT_EQ((*child)->wait(), 0);
        } else {
            ASSERT_FALSE(output) << "read " << output->size() << " bytes";
            EXPECT_EQ(output.error().message(), kChildPrintedTooMuch);
            end_child(**child, kHangGuard);
        }
    }
}

}  // namespace
}  // namespace quorvel
