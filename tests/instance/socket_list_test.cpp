// The kernel's list of Unix sockets, read from a canned text: only the
// listening sockets under the asked start are named, in the list's order,
// however the reads cut the lines.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "instance/socket_list.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::TempDir;

// A line as the kernel writes it: "Num: RefCount Protocol Flags Type St Inode Path".
std::string socket_line(const std::string& flags, const std::string& type, const std::string& state, int inode,
                        const std::string& path) {
    return "0000000000000000: 00000002 00000000 " + flags + " " + type + " " + state + " " + std::to_string(inode) +
           (path.empty() ? "" : " " + path) + "\n";
}

std::vector<std::string> names_in(const TempDir& home, const std::string& text, const std::string& start) {
    const auto file = home.path() / "unix";
    std::ofstream(file, std::ios::binary) << text;
    UniqueFd list(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(list.valid());
    return listening_names(list.get(), start);
}

TEST(SocketList, NamesOnlyTheListeningSocketsUnderTheStart) {
    TempDir home;
    const std::string start = "quorvel-translator/instance/0123/";
    const std::string listening = "00010000";
    const std::string plain = "00000000";
    std::string text = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    // Enough other sockets that the lines below cross the reads' boundaries.
    for (int i = 0; i < 400; ++i) text += socket_line(plain, "0001", "03", 1000 + i, i % 2 ? "" : "/run/user/0/bus");
    text += socket_line(listening, "0001", "01", 20001, "@" + start + "first");
    // The connection the first accepted: listed under its name again.
    text += socket_line(plain, "0001", "03", 20002, "@" + start + "first");
    // A socket not listening (a datagram socket, a stream socket that only connects) under the start.
    text += socket_line(plain, "0002", "07", 20003, "@" + start + "datagram");
    text += socket_line(plain, "0001", "01", 20004, "@" + start + "unconnected");
    // Listening, under other names.
    text += socket_line(listening, "0001", "01", 20005, "@quorvel-translator/instance/4567/other-key");
    text += socket_line(listening, "0001", "01", 20006, "/tmp/" + start + "a-path-socket");
    text += socket_line(listening, "0001", "01", 20007, "@x" + start + "longer-prefix");
    // A line longer than is read: its name is cut off, so not taken.
    text += socket_line(listening, "0001", "01", 20008, "@" + std::string(kMaxSocketListLine, 'z') + " @" + start + "late");
    for (int i = 0; i < 400; ++i) text += socket_line(plain, "0001", "03", 3000 + i, "");
    text += socket_line(listening, "0001", "01", 20009, "@" + start + "second");
    // The last line without its line end.
    text += socket_line(listening, "0001", "01", 20010, "@" + start + "last");
    text.pop_back();

    EXPECT_EQ(names_in(home, text, start),
              (std::vector<std::string>{start + "first", start + "second", start + "last"}));
}

TEST(SocketList, AnEmptyOrUnreadableListNamesNothing) {
    TempDir home;
    EXPECT_TRUE(names_in(home, "", "quorvel-translator/").empty());
    EXPECT_TRUE(listening_names(-1, "quorvel-translator/").empty());
}

}  // namespace
}  // namespace quorvel
