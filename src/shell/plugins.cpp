#include "shell/plugins.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "keeper/clipboard_keeper.hpp"
#include "platform/linux_process.hpp"

namespace quorvel::shell {
namespace {

// Whether `name` ends in `suffix` (lower case), ASCII letters in either case.
bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    name.remove_prefix(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (g_ascii_tolower(name[i]) != suffix[i]) return false;
    return true;
}

// A filter rule on a file's own name, its bytes: GTK matches a pattern
// against the name it shows, which for a name that is not in the user's file
// name encoding is a repair ("M\uFFFDrz.wav (invalid encoding)"). GTK gives the
// bytes of local files; others are matched by the name shown.
gboolean has_one_of_suffixes(const GtkFileFilterInfo* info, gpointer data) {
    const char* name = (info->contains & GTK_FILE_FILTER_FILENAME) && info->filename ? info->filename
                       : (info->contains & GTK_FILE_FILTER_DISPLAY_NAME)          ? info->display_name
                                                                                 : nullptr;
    if (!name) return FALSE;
    for (const std::string& suffix : *static_cast<const std::vector<std::string>*>(data))
        if (ends_with_ignoring_case(name, suffix)) return TRUE;
    return FALSE;
}

// The folder of the last file chosen in a dialog of this run (main thread only).
std::string last_folder;

// Where a dialog without a folder of the page's starts: the last folder a
// file was chosen in, else the home folder. Never GTK's "Recent" view, where
// a typed path brings up the location entry before it is realized: the keys
// typed in that moment reach it unrealized and are lost (with a critical).
std::string starting_folder() {
    if (!last_folder.empty() && g_file_test(last_folder.c_str(), G_FILE_TEST_IS_DIR)) return last_folder;
    return g_get_home_dir();
}

}  // namespace

void open_file_dialog(GtkWidget* parent, const Json& args, Responder responder) {
    const Json options = args.is_object() && args.contains("options") && args["options"].is_object()
                             ? args["options"]
                             : Json::object();
    const bool multiple = options.value("multiple", false) == true;
    const bool directory = options.value("directory", false) == true;
    std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>() : "";
    // Without a title of the page's, one that says what the dialog is for
    // (GTK would show the program's file name).
    if (title.empty()) title = directory ? (multiple ? "Open Folders" : "Open Folder") : (multiple ? "Open Files" : "Open File");
    std::optional<std::string> default_path;
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        default_path = options["defaultPath"].get<std::string>();
        if (auto refusal = path_refusal(*default_path))
            return responder.reject("invalid args `options` for command `plugin:dialog|open`: " + *refusal);
    }

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent ? GTK_WINDOW(parent) : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_current_folder(chooser, default_path ? default_path->c_str() : starting_folder().c_str());
    if (options.contains("filters") && options["filters"].is_array()) {
        for (const Json& entry : options["filters"]) {
            if (!entry.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
            auto suffixes = std::make_unique<std::vector<std::string>>();
            for (const Json& extension : entry.value("extensions", Json::array())) {
                if (!extension.is_string()) continue;
                // Case-insensitive glob: "wav" matches *.wav and *.WAV. A file
                // chooser of the desktop portal takes this one.
                std::string pattern = "*.", suffix = ".";
                for (unsigned char c : extension.get<std::string>()) {
                    if (std::isalpha(c)) pattern += std::string("[") + char(std::tolower(c)) + char(std::toupper(c)) + "]";
                    else pattern += char(c);
                    suffix += g_ascii_tolower(static_cast<char>(c));
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
                suffixes->push_back(std::move(suffix));
            }
            if (!suffixes->empty())
                gtk_file_filter_add_custom(
                    filter, static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME),
                    has_one_of_suffixes, suffixes.release(),
                    +[](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }

    auto* pending = new Responder(std::move(responder));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                         std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
                         Json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
                             GSList* names = gtk_file_chooser_get_filenames(chooser);
                             Json paths = Json::array();
                             for (GSList* n = names; n; n = n->next) {
                                 paths.push_back(static_cast<const char*>(n->data));
                                 if (!n->next) {
                                     gchar* folder = g_path_get_dirname(static_cast<const char*>(n->data));
                                     last_folder = folder;
                                     g_free(folder);
                                 }
                                 g_free(n->data);
                             }
                             g_slist_free(names);
                             if (gtk_file_chooser_get_select_multiple(chooser)) answer = paths;
                             else if (!paths.empty()) answer = paths.front();
                         }
                         responder->resolve(answer);
                         g_object_unref(native);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

// What this program offers on the clipboard until another owner takes over.
struct Offer {
    std::string text;
    std::uint64_t write = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> held;
};

void offer_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
    const auto* offer = static_cast<const Offer*>(user);
    gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
}

// The clipboard was taken over (by this program's next write or by another program).
void forget_offer(GtkClipboard*, gpointer user) {
    std::unique_ptr<Offer> offer(static_cast<Offer*>(user));
    std::uint64_t expected = offer->write;
    offer->held->compare_exchange_strong(expected, 0);
}

// Offers the text of `offer` in every text form on `clipboard`; `cleared`
// gets the offer once another owner has taken over. False (the offer
// deleted) when the clipboard could not be taken.
bool offer_on(GtkClipboard* clipboard, Offer* offer, GtkClipboardClearFunc cleared) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    const gboolean owned =
        gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), offer_text, cleared, offer);
    gtk_target_table_free(targets, count);
    if (!owned) delete offer;
    return owned;
}

GdkAtom atom_of(ClipboardText::Selection selection) {
    return selection == ClipboardText::Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
}

using TextAnswer = Result<std::optional<std::string>>;

// GTK's answer to a text request (null: no text), for the reader waiting on
// the channel. Should the answer not fit in memory, the dropped sender tells
// the reader so.
void receive_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<Sender<TextAnswer>> reader(static_cast<Sender<TextAnswer>*>(data));
    try {
        reader->send(text ? std::optional<std::string>(text) : std::nullopt);
    } catch (...) {
        // `reader` goes, and the waiting reader sees its channel close.
    }
}

}  // namespace

Result<std::uint64_t> ClipboardText::write_text(const std::string& text) {
    return main_.run<std::uint64_t>([this, text]() -> Result<std::uint64_t> {
        const std::uint64_t write = ++writes_;
        GtkClipboard* clipboard = gtk_clipboard_get(atom_of(selection_));
        if (!offer_on(clipboard, new Offer{text, write, held_}, forget_offer))
            return Error("The native clipboard is not accessible due to being held by another party.");
        // GTK stores it with the desktop's clipboard manager, if one runs, once the main loop has ended.
        if (selection_ == Selection::clipboard) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        held_->store(write);
        text_ = text;
        return write;
    });
}

void ClipboardText::hand_over(ProcessLauncher& processes, std::chrono::steady_clock::time_point deadline) {
    struct Held {
        std::string text;
        std::uint64_t window;  // the X window of this program that owns the clipboard
    };
    if (selection_ != Selection::clipboard) return;  // a selection is not kept: it goes with what was selected
    auto held = main_.run<std::optional<Held>>([this]() -> Result<std::optional<Held>> {
        GdkWindow* owner = gdk_selection_owner_get(atom_of(selection_));
        // Another program's, or nobody's; or the clipboard manager's to keep once GTK hands it over.
        if (!owner || held_->load() == 0 || gdk_display_supports_clipboard_persistence(gdk_display_get_default()))
            return std::optional<Held>();
        return std::optional<Held>(Held{text_, GDK_WINDOW_XID(owner)});
    });
    if (!held || !*held) return;

    using namespace std::chrono;
    const auto program = beside_this_program(keeper::kClipboardKeeperProgram);
    SpawnRequest request;
    if (program)
        request.argv = {program->native(), std::to_string((*held)->window), std::to_string((*held)->text.size())};
    request.stdin_stream = ChildStream::pipe;
    request.stdout_stream = ChildStream::null;
    request.stderr_stream = ChildStream::null;
    auto keeper = program ? processes.spawn(request) : Result<std::unique_ptr<ChildProcess>>(program.error());
    Status given = keeper ? Status() : Status(keeper.error());
    if (keeper) {
        const auto left = std::max(duration_cast<milliseconds>(deadline - steady_clock::now()), milliseconds(1000));
        given = (*keeper)->write_stdin((*held)->text, left);
        // A keeper that got only part of the text offers none of it; it is ended here all the same.
        if (!given) end_child(**keeper, milliseconds(1000));
        (*keeper)->close_stdin();
    }
    if (!given) {
        std::fprintf(stderr, "the clipboard's text goes with the program: it could not be handed to its keeper: %s\n",
                     given.error().text().c_str());
        return;
    }
    // The keeper takes the clipboard over as soon as it runs; one that ends
    // first has either seen something else copied meanwhile (status 0) or failed.
    while (held_->load() != 0 && steady_clock::now() < deadline) {
        const std::optional<int> ended = (*keeper)->wait_for(milliseconds(20));
        if (!ended) continue;
        if (*ended != 0)
            std::fprintf(stderr, "the clipboard's text goes with the program: its keeper ended with status %d\n",
                         *ended);
        return;
    }
}

bool ClipboardText::holds(std::uint64_t write) {
    auto held = main_.run<bool>([this, write]() -> Result<bool> {
        // Asks the X server, so a takeover whose notice is still on its way counts too.
        return held_->load() == write && gdk_selection_owner_get(atom_of(selection_)) != nullptr;
    });
    return held && *held;
}

Result<std::optional<std::string>> ClipboardText::read_text() {
    if (main_.is_current())
        return Error("the clipboard cannot be read on the main thread: its answer comes through the main loop");
    // The request is made on the main thread, whose loop carries on (serving
    // this program's own text too) until the owner's answer arrives; only
    // this thread waits.
    auto [sender, receiver] = make_channel<TextAnswer>();
    main_.post([selection = selection_, sender = std::move(sender)] {
        gtk_clipboard_request_text(gtk_clipboard_get(atom_of(selection)), receive_text, new Sender<TextAnswer>(sender));
    });
    if (auto answer = receiver.recv()) return std::move(*answer);
    return Error("the clipboard request ended without an answer");
}

}  // namespace quorvel::shell
