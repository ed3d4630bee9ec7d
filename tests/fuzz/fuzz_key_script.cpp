// A headless key script as the headless front reads it.
#include <string>

#include "platform/fronts.h"
#include "scratch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavro_fuzz::enter_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavro_fuzz::write_input("keys.txt", data, size);
    kavro::platform::FrontConfig config;
    config.front = "headless";
    config.script = "keys.txt";
    std::string error;
    auto front = kavro::platform::make_front(config, error);
    if (!front && error.rfind("keys.txt:", 0) != 0) __builtin_trap();  // a refusal names its line
    return 0;
}
