#include "shell/series_commands.h"

#include "shell/shell.h"

namespace kavro {

void begin_series(uint8_t mode) {
    prepare_series(mode);
    option_clone_menu();
    // The configuration menu clears base0 when the operator cancels.
    if (base0 != 0) clone();
    ext1 = 0;
}

}  // namespace kavro
