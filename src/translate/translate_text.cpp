#include "translate/translate_text.hpp"

namespace quorvel {

Result<std::string> translate_text(App&, std::string, std::string, std::string) {
    return Error("translation is not available in this build");
}

}  // namespace quorvel
