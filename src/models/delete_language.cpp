#include "models/delete_language.hpp"

namespace quorvel {

Status delete_language(App&, std::string) { return Error("deleting languages is not available in this build"); }

}  // namespace quorvel
