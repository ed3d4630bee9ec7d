// startup.cfg: the current series and the start-up time-outs, five text
// lines in the current directory.
#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/storage.h"
#include "seriesfile/seriesfile.h"

namespace kavro {

namespace {

// Seconds in hundredths, held where they still fit 32 bits.
uint32_t hundredths(unsigned long seconds) {
    constexpr unsigned long kMost = 0xFFFFFFFFul / 100;
    return static_cast<uint32_t>((seconds > kMost ? kMost : seconds) * 100);
}

}  // namespace

bool read_startup_cfg(StartupSettings& settings) {
    FILE* f = platform::dos_fopen("startup.cfg", "r");
    if (!f) {
        settings.chk_series = 0;
        return false;
    }
    // Each line is taken only when every line before it matched.
    int flag = 0;
    char name[20] = {};
    unsigned long seconds = 0;
    int smart = 0;
    if (std::fscanf(f, "%i", &flag) == 1) {
        settings.chk_series = flag;
        if (std::fscanf(f, " %19s", name) == 1) {
            std::memset(settings.pitlog_name, 0, sizeof settings.pitlog_name);
            std::memcpy(settings.pitlog_name, name, sizeof name - 1);
            if (std::fscanf(f, " identify_ready_seconds %lu", &seconds) == 1) {
                settings.id_wait = hundredths(seconds);
                if (std::fscanf(f, " engine_ready_seconds %lu", &seconds) == 1) {
                    settings.power_wait = hundredths(seconds);
                    if (std::fscanf(f, " read_SMART %i", &smart) == 1)
                        settings.read_smart = static_cast<uint8_t>(smart);
                }
            }
        }
    }
    std::fclose(f);
    // The name is opened below series/: a series without a name, or with
    // one that would lead elsewhere, is no current series at all.
    if (!safe_file_name(settings.pitlog_name)) {
        settings.chk_series = 0;
        if (settings.pitlog_name[0] != '\0') {
            std::memset(settings.pitlog_name, 0, sizeof settings.pitlog_name);
            std::memcpy(settings.pitlog_name, "NOTHING_.000", 12);
        }
    }
    return true;
}

bool write_startup_cfg(int flag, const char* name, uint32_t id_wait, uint32_t power_wait,
                       uint8_t read_smart) {
    // Written beside it and put in its place whole: a disk that fills up
    // half-way leaves the file as it was, never a torn name.
    static const char kNew[] = "startup.tmp";
    FILE* f = platform::dos_fopen(kNew, "w");
    if (!f) return false;
    bool ok = std::fprintf(f, "%i\n", flag) >= 0;
    // An empty line would make the next line's first word the name.
    ok = std::fprintf(f, "%.19s\n", name && name[0] ? name : "NOTHING_.000") >= 0 && ok;
    ok = std::fprintf(f, "identify_ready_seconds %lu\n", static_cast<unsigned long>(id_wait / 100)) >= 0 && ok;
    ok = std::fprintf(f, "engine_ready_seconds %lu\n", static_cast<unsigned long>(power_wait / 100)) >= 0 && ok;
    ok = std::fprintf(f, "read_SMART %i\n", static_cast<int>(read_smart)) >= 0 && ok;
    int err = errno;
    if (ok && platform::sync_file(f) != 0) {
        ok = false;
        err = errno;
    }
    if (std::fclose(f) != 0) {
        ok = false;
        err = errno;
    }
    // Synced before the rename and the folder after it: a power cut leaves
    // the old file or the new one, whole.
    if (ok && platform::dos_rename(kNew, "startup.cfg") == 0) {
        if (platform::sync_dir(".") == 0) return true;
        errno = errno != 0 ? errno : EIO;
        return false;
    }
    if (ok) err = errno;
    platform::dos_remove(kNew);
    errno = err != 0 ? err : EIO;
    return false;
}

}  // namespace kavro
