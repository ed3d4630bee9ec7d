// Runs kavro or pitlog as a person would, headless, in a working folder of
// its own, and reads back what the screen showed.
#pragma once

#include <string>
#include <vector>

namespace kavro_test {

// A fresh empty folder under the system's temporary directory.
std::string make_temp_dir(const std::string& tag);
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

struct ProgramRun {
    int status = -1;             // exit status, or -1 when it did not exit normally
    std::string out, err;        // standard output and error
};
// Runs `binary` with `dir` as its current directory.
ProgramRun run_program(const std::string& binary, const std::string& dir);
// The same with arguments, each passed as one word.
ProgramRun run_program(const std::string& binary, const std::string& dir, const std::vector<std::string>& args);

// A headless screen dump: 50 rows of text, then "--", then 50 rows of
// attribute hex digits.
struct Dump {
    std::vector<std::string> rows;   // UTF-8 text of rows 1..50 (index 0 = row 1)
    std::vector<std::string> attrs;  // 160 hex digits per row
    bool ok = false;
    // Text of `row` (1-based) from `col` (1-based), `n` characters.
    std::string text(int col, int row, int n) const;
    // Attribute byte of the cell at col, row (1-based).
    int attr(int col, int row) const;
    bool contains(const std::string& s) const;
};
Dump read_dump(const std::string& path);

}  // namespace kavro_test
