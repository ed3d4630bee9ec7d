/*
 * Gives tests scratch folders, runs a program in one of them through the shell, and takes apart
 * the screen dump it leaves. Output is redirected to hidden files in the run's folder and read
 * back once the program has ended. Folders from make_temp_dir() are listed in one static vector,
 * which an exit handler works through.
 */
#include "common/run_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavro_test {

namespace {
// Folders made for this test program, removed when it ends (set
// KAVRO_KEEP_TEST_DIRS to look at them afterwards).
std::vector<std::string>& made_dirs() {
    static std::vector<std::string> dirs;
    return dirs;
}
void remove_made_dirs() {
    if (std::getenv("KAVRO_KEEP_TEST_DIRS") != nullptr) return;
    std::error_code ec;
    // The current directory may lie inside a folder about to go. Errors land in ec, so one failed
    // removal does not stop the rest.
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    for (const std::string& d : made_dirs()) std::filesystem::remove_all(d, ec);
}
}  // namespace

std::string make_temp_dir(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("kavro-" + tag + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    if (!made) return std::string();
    // Registered once, before the first entry. The call to made_dirs() has already built the
    // vector, so the handler runs before the vector is destroyed.
    if (made_dirs().empty()) std::atexit(remove_made_dirs);
    made_dirs().emplace_back(made);
    return std::string(made);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

ProgramRun run_program(const std::string& binary, const std::string& dir) { return run_program(binary, dir, {}); }

ProgramRun run_program(const std::string& binary, const std::string& dir, const std::vector<std::string>& args) {
    ProgramRun run;
    const std::string out = dir + "/.stdout", err = dir + "/.stderr";
    std::string words;
    for (const std::string& a : args) {
        std::string q = "'";
        // A quote inside an argument closes the word, adds an escaped quote and opens it again:
        // it's becomes 'it'\''s'.
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        words += " " + q + "'";
    }
    // The cd comes first, so a relative binary path would be looked up from dir. Input from
    // /dev/null gives end of file instead of a wait for the terminal.
    const std::string cmd = "cd '" + dir + "' && '" + binary + "'" + words + " </dev/null >'" + out + "' 2>'" + err + "'";
    int rc = std::system(cmd.c_str());
    if (rc != -1 && WIFEXITED(rc)) run.status = WEXITSTATUS(rc);
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

namespace {
// Byte offset of the n-th UTF-8 character of s (or s.size()).
size_t utf8_offset(const std::string& s, int n) {
    size_t i = 0;
    while (i < s.size() && n > 0) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        --n;
    }
    // A sequence cut off at the end of the string can carry i past it. In "aéb" two characters end
    // at offset 3.
    return i < s.size() ? i : s.size();
}
}  // namespace

std::string Dump::text(int col, int row, int n) const {
    if (row < 1 || row > static_cast<int>(rows.size())) return {};
    const std::string& r = rows[row - 1];
    size_t a = utf8_offset(r, col - 1), b = utf8_offset(r, col - 1 + n);
    return r.substr(a, b - a);
}

int Dump::attr(int col, int row) const {
    if (row < 1 || row > static_cast<int>(attrs.size())) return -1;
    const std::string& r = attrs[row - 1];
    // Two digits per cell: column 5 uses digits 8 and 9, so the row needs at least 10.
    if (static_cast<int>(r.size()) < col * 2) return -1;
    return std::stoi(r.substr((col - 1) * 2, 2), nullptr, 16);
}

bool Dump::contains(const std::string& s) const {
    for (const std::string& r : rows)
        if (r.find(s) != std::string::npos) return true;
    return false;
}

Dump read_dump(const std::string& path) {
    Dump d;
    std::ifstream f(path, std::ios::binary);
    std::string line;
    bool in_attrs = false;
    while (std::getline(f, line)) {
        if (!in_attrs && line == "--") {
            in_attrs = true;
            continue;
        }
        (in_attrs ? d.attrs : d.rows).push_back(line);
    }
    // A missing or cut-off dump fails here, since both halves must have exactly 50 rows.
    d.ok = d.rows.size() == 50 && d.attrs.size() == 50;
    return d;
}

}  // namespace kavro_test
