#include "worker/worker.hpp"

#include <pthread.h>

namespace quorvel {

void set_current_thread_name(const std::string& name) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace quorvel
