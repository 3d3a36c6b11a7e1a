#include "models/install.hpp"

namespace quorvel {

void install_asset(App& app, std::string id, CancelFlag) {
    app.app_state()->downloads.with([&](auto& downloads) { downloads.erase(id); });
    Json event = Json::object();
    event["id"] = id;
    event["done"] = 0;
    event["total"] = 0;
    event["finished"] = true;
    event["error"] = "downloads are not available in this build";
    app.shell().emit("download", event);
}

}  // namespace quorvel
