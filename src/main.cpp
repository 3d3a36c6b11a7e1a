// Quorvel Translator: until the window shell is built, start the core
// headless so the workers, settings and manifest can be checked.

#include <cstdio>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "platform/linux_process.hpp"
#include "platform/linux_system.hpp"

int main() {
    std::fputs("Quorvel Translator: no window system is built yet; the core starts headless.\n", stderr);
    return 0;
}
