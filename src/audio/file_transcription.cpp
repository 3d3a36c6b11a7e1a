/*
 * Refuses each request with a fixed error; no argument is read.
 */
#include "audio/file_transcription.hpp"

namespace quorvel {

Status transcribe_file(App&, std::string, std::optional<std::string>, std::string) {
    return Error("file transcription is not available in this build");
}

}  // namespace quorvel
