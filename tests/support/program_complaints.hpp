#pragma once
// What a program printed on standard error that GLib, GTK or WebKit call a
// CRITICAL or a WARNING (or worse), or that a sanitizer reports: every GUI
// test fails on one. A message that GTK prints by itself, the same way for a
// plain GTK program, may be listed as known, with the reason.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

struct KnownComplaint {
    std::string source;  // who prints it: the part of the line before the time
    std::string text;    // what it says: a part of the line after the source
    std::string reason;  // why it is not the program's fault
};

// Messages of the libraries themselves that any GTK or WebKitGTK program
// prints on these desktops.
inline const std::vector<KnownComplaint>& known_library_complaints() {
    static const std::vector<KnownComplaint> known = {
        {"dconf-WARNING **: ", "failed to commit changes to dconf",
         "GTK's file chooser keeps its own state (last folder, size) through GSettings; with no session bus "
         "(the test desktops have none) dconf cannot start one to write it. A plain GTK program showing a "
         "GtkFileChooserNative on a desktop without a session bus prints the same line."},
    };
    return known;
}

// The lines of `text` that report a CRITICAL, WARNING or ERROR through the
// GLib log ("Gtk-CRITICAL **", "** (program:123): WARNING **", ...), less
// the known ones, and the first line of each sanitizer report (in a
// sanitized build a report ends the program, which a test that stops it
// itself would not see otherwise).
inline std::vector<std::string> complaints(std::string_view text) {
    static const char* const kMarks[] = {
        "CRITICAL **", "WARNING **", "ERROR **",
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: ", "WARNING: ThreadSanitizer",
    };
    std::vector<std::string> found;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        bool complaint = false;
        for (const char* mark : kMarks) complaint = complaint || line.find(mark) != std::string::npos;
        if (!complaint) continue;
        bool known = false;
        for (const KnownComplaint& k : known_library_complaints()) {
            const std::size_t source = line.find(k.source);
            known = known || (source != std::string::npos && line.find(k.text, source) != std::string::npos);
        }
        if (!known) found.push_back(line);
    }
    return found;
}

}  // namespace quorvel::testing
