// Copy settings: their reset, and the configuration files in configs/.
#include <cctype>
#include <cerrno>
#include <cstring>

#include "ata/ata.h"
#include "config/config.h"
#include "drives/drives.h"
#include "platform/console.h"
#include "platform/storage.h"
#include "seriesfile/seriesfile.h"

namespace kavro {

namespace {

constexpr const char* kJumpAutoKey = "jump_after_defect_auto";

void set_text(char* field, size_t n, const char* text) {
    std::memset(field, 0, n);
    std::strncpy(field, text, n - 1);
}

// One "key value" field; the setting changes only when it matched. Each
// field is its own scan, so a missing line costs only its own field.
bool scan_i16(FILE* f, const char* format, int16_t& out) {
    short v = 0;
    if (std::fscanf(f, format, &v) != 1) return false;
    out = v;
    return true;
}

bool scan_u32(FILE* f, const char* format, uint32_t& out) {
    unsigned long v = 0;
    if (std::fscanf(f, format, &v) != 1) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// A time-out in seconds, held at the most whose hundredths fit 32 bits; a
// number too large even for unsigned long counts as that most too.
bool scan_wait(FILE* f, const char* format, uint32_t& out) {
    unsigned long v = 0;
    if (std::fscanf(f, format, &v) != 1) return false;
    out = v > kMaxWaitSeconds ? kMaxWaitSeconds : static_cast<uint32_t>(v);
    return true;
}

// A file-name word of at most 29 printable characters. A longer word, or
// one holding a NUL or another control byte, is no value: the field keeps
// its value and the scan goes on after the word.
bool scan_name(FILE* f, bool log_key, char (&out)[30]) {
    int matched = -1;
    if (log_key)
        std::fscanf(f, "log_file_name %n", &matched);
    else
        std::fscanf(f, "ASCII_file_name %n", &matched);
    if (matched < 0) return false;
    char word[30] = {};
    size_t len = 0;
    bool printable = true;
    int c = std::fgetc(f);
    for (; c != EOF && !std::isspace(c); c = std::fgetc(f)) {
        if (c < 32 || c == 127) printable = false;
        if (len < sizeof word - 1) word[len] = static_cast<char>(c);
        ++len;
    }
    if (c != EOF) std::ungetc(c, f);
    std::fscanf(f, "\n");  // the format's line end
    const bool whole = len > 0 && len < sizeof word && printable;
    if (whole) set_text(out, sizeof out, word);
    return whole;
}

constexpr char kNoModelName[] = "NO_MODEL";

// special_IDE_mode as the loaded configuration gave it, saved again while a
// source off the legacy ports holds the mode off.
int16_t file_special_mode = 0;

}  // namespace

void reset_copy_settings(uint32_t r) {
    file_special_mode = 0;
    current_sector = 0;
    size = 0;
    sector_shl = 0;
    reverse_bit = 0;
    pitlog_ignore_bit = 1;
    after_turn_off_bit = 0;
    read_command = 0;
    only_PIO_copy_bit = 0;
    retries = r;
    jump1 = 0;
    jump_auto = 0;
    power_off_sec = 5;
    CopyBlockWaitTime = 2;
    CopyOneWaitTime = 10;
    ReadyWaitTime = 60;
    set_text(log_file, sizeof log_file, "none");
    set_text(ASCII_file, sizeof ASCII_file, "none");
}

void default_config_name() {
    std::memset(config_file, 0, sizeof config_file);
    size_t n = 0;
    for (; n < 8 && hdd1_name[n]; ++n) {
        const unsigned char c = static_cast<unsigned char>(hdd1_name[n]);
        // The name is opened inside configs/: no backslash may make it a path.
        config_file[n] = (c < 48 || c > 127 || c == '\\') ? '_' : static_cast<char>(c);
    }
    // A disk without a model would save ".cfg", a name the menu never lists.
    if (n == 0) {
        std::memcpy(config_file, kNoModelName, sizeof kNoModelName - 1);
        n = sizeof kNoModelName - 1;
    }
    std::memcpy(config_file + n, ".cfg", 4);
}

bool save_config_file() {
    char kept[66] = {};
    platform::getcurdir(0, kept);
    kept[sizeof kept - 1] = 0;
    // Without configs/ nothing is written: a file of the same name in
    // another folder is no configuration to overwrite.
    const bool in_configs = platform::chdir("configs") == 0;
    // Written beside it and put in place whole, synced: a power cut leaves
    // the old file or the new one. The dot keeps it out of the menu.
    char fresh[24];
    std::snprintf(fresh, sizeof fresh, ".%.12s.tmp", config_file);
    const bool named = in_configs && safe_file_name(config_file);
    FILE* f = named ? platform::dos_fopen(fresh, "w") : nullptr;
    int err = f ? 0 : !in_configs ? ENOENT : !named ? EINVAL : (errno != 0 ? errno : EINVAL);
    if (f) {
        std::fprintf(f, "read_command %i\n", read_command);
        std::fprintf(f, "only_PIO_copy_bit %i\n\n", only_PIO_copy_bit);
        std::fprintf(f, "read_retries %lu\n", static_cast<unsigned long>(retries));
        std::fprintf(f, "jump_after_defect %lu\n", static_cast<unsigned long>(jump_auto != 0 ? 0 : jump1));
        std::fprintf(f, "power_off_seconds %lu\n", static_cast<unsigned long>(power_off_sec));
        std::fprintf(f, "special_IDE_mode %i\n\n", real_SATA != 0 ? file_special_mode : SATA);
        std::fprintf(f, "DMA_copy_ready_seconds %lu\n", static_cast<unsigned long>(CopyBlockWaitTime));
        std::fprintf(f, "PIO_copy_ready_seconds %lu\n", static_cast<unsigned long>(CopyOneWaitTime));
        std::fprintf(f, "after_switch_power_timeout %lu\n\n", static_cast<unsigned long>(ReadyWaitTime));
        std::fprintf(f, "log_file_name %.29s\n", log_file);
        std::fprintf(f, "ASCII_file_name %.29s\n", ASCII_file);
        std::fprintf(f, "pitlog_file_use_bit %i", new_session != 0 ? 1 : 0);
        // A line past the twelve fields, which readers of the twelve never
        // reach: to them the jump is the 0 of field 4.
        if (jump_auto != 0) std::fprintf(f, "\n%s 1", kJumpAutoKey);
        const bool refused = std::ferror(f) != 0;
        if (refused) err = errno != 0 ? errno : EIO;
        if (err == 0 && platform::sync_file(f) != 0) err = errno != 0 ? errno : EIO;
        if (std::fclose(f) != 0 && err == 0) err = errno != 0 ? errno : EIO;
        if (err == 0 && platform::dos_rename(fresh, config_file) != 0) err = errno != 0 ? errno : EIO;
        if (err == 0 && platform::sync_dir(".") != 0) err = errno != 0 ? errno : EIO;
        if (err != 0) platform::dos_remove(fresh);
    }
    platform::chdir("\\");
    if (kept[0] != 0) platform::chdir(kept);
    errno = err;
    return err == 0;
}

void load_config_file(const char* name) {
    // Names come from a directory listing; none may lead out of configs/.
    if (!safe_file_name(name)) return;
    FILE* f = platform::dos_fopen(name, "r+");
    if (!f) return;
    scan_i16(f, "read_command %hi\n", read_command);
    scan_i16(f, "only_PIO_copy_bit %hi\n\n", only_PIO_copy_bit);
    // 0 attempts would read nothing; the editor's own minimum is 1.
    if (scan_u32(f, "read_retries %lu\n", retries) && retries == 0) retries = 1;
    if (scan_u32(f, "jump_after_defect %lu\n", jump1)) jump_auto = 0;
    scan_u32(f, "power_off_seconds %lu\n", power_off_sec);
    scan_i16(f, "special_IDE_mode %hi\n\n", SATA);
    // The mode is for a source on the legacy ports only: the editor shows it
    // off for any other, and so it is; the file keeps what it says.
    file_special_mode = SATA;
    if (real_SATA != 0) SATA = 0;
    scan_wait(f, "DMA_copy_ready_seconds %lu\n", CopyBlockWaitTime);
    scan_wait(f, "PIO_copy_ready_seconds %lu\n", CopyOneWaitTime);
    scan_wait(f, "after_switch_power_timeout %lu\n\n", ReadyWaitTime);
    if (scan_name(f, true, log_file)) {
        // The log is opened by this name: one leading elsewhere is no log.
        if (!safe_file_name(log_file)) set_text(log_file, sizeof log_file, "none");
    }
    scan_name(f, false, ASCII_file);
    int use = new_session;
    if (std::fscanf(f, "pitlog_file_use_bit %i", &use) == 1) new_session = static_cast<uint8_t>(use);
    int adapts = 0;
    char format[48];
    std::snprintf(format, sizeof format, " %s %%i", kJumpAutoKey);
    if (std::fscanf(f, format, &adapts) == 1 && adapts != 0) {
        jump_auto = 1;
        jump1 = 0;
    }

    // Any series value means "keep a series file": a new one, or the
    // current one when a series is being continued.
    if (new_session != 0)
        new_session = chk_series == 0 ? 2 : 1;
    else if (chk_series == 1)
        new_session = 1;

    set_text(config_file, sizeof config_file, name);
    std::fclose(f);
}

}  // namespace kavro
