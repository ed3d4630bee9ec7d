// DOS text files and the one drive rooted where the program started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "platform/console.h"
#include "platform/storage.h"

using namespace kavro::platform;
using kavro_test::read_file;
using kavro_test::write_file;
namespace fs = std::filesystem;

namespace {

// Checks the DOS-style file layer against real files in a temporary directory: text and byte
// streams, reports of host steps, forced write and open errors, and directory calls. The fixture
// makes that directory the root of the drive before each test and removes it afterwards. Most
// tests write through dos_fopen and then read the raw bytes back through the host, or the other
// way round, so both sides of the line-end translation are seen. The observer, the fault and the
// current directory outlast a single call, so a test that sets an observer or a fault also clears
// it.
class Files : public ::testing::Test {
protected:
    std::string dir;
    fs::path old_cwd;
    void SetUp() override {
        // Taken before any test can change directory, because chdir on the drive moves the whole
        // process, not just a DOS view of it.
        old_cwd = fs::current_path();
        dir = kavro_test::make_temp_dir("platform");
        ASSERT_FALSE(dir.empty());
        // From here relative names resolve inside the temporary directory, and the current
        // directory reads as the root of the drive.
        set_drive_root(dir);
    }
    void TearDown() override {
        // Leave the directory before deleting it; otherwise the process would stand in a removed
        // one and the next SetUp could not read its current path.
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }
};

TEST_F(Files, TextModeWritesCrLf) {
    FILE* f = dos_fopen("a.cfg", "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "Name = %s\n\n%d\n", "disk", 42);
    fputc('x', f);
    fputc('\n', f);
    // "Name = disk" is 11 characters, the two line ends make 13, "42" and its end 16, "x" and its
    // end 18. The host file holds 22 bytes, one CR more for each of the four line ends.
    EXPECT_EQ(ftell(f), 18);  // what the program wrote, "\n" as one byte
    fclose(f);
    EXPECT_EQ(read_file(dir + "/a.cfg"), "Name = disk\r\n\r\n42\r\nx\r\n");
}

// What the observer sees is what the host file holds, step by step: a
// recorder that replays it rebuilds the file.
std::vector<std::string> g_seen;
// Turns an event into one line of text: the operation's number, the bare file name, then the
// offset, data or new name where the operation has them. Dropping the directory keeps the expected
// lines independent of the temporary path.
void record_storage(const StorageEvent& e) {
    std::string line = std::to_string(static_cast<int>(e.op)) + " " + fs::path(e.path).filename().string();
    // The data comes with its length, so the string is built from both and needs no terminating
    // zero.
    if (e.op == StorageOp::Write)
        line += " @" + std::to_string(e.offset) + " " + std::string(static_cast<const char*>(e.data), e.size);
    if (e.op == StorageOp::Truncate) line += " @" + std::to_string(e.offset);
    if (e.to) line += " -> " + fs::path(e.to).filename().string();
    if (e.error != 0) line += " failed";
    EXPECT_EQ(e.path[0], '/');
    g_seen.push_back(line);
}

TEST_F(Files, StorageObserverSeesEveryHostStep) {
    // The list is global and keeps its lines between runs of the test, so it starts empty here.
    g_seen.clear();
    set_storage_observer(record_storage);
    FILE* f = dos_fopen("a.tmp", "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "1\nAB\n");
    // The sync pushes the buffered text out, so its write is reported before the sync itself and
    // the fclose below adds no second one.
    EXPECT_EQ(sync_file(f), 0);
    fclose(f);
    EXPECT_EQ(dos_rename("a.tmp", "a.cfg"), 0);
    EXPECT_EQ(sync_dir("."), 0);
    f = dos_fopen("a.cfg", "ab");
    ASSERT_NE(f, nullptr);
    fwrite("xy", 1, 2, f);
    fclose(f);
    f = dos_fopen("a.cfg", "r+b");
    ASSERT_NE(f, nullptr);
    // A seek in a byte stream is a host offset: the "Z" is expected as a write at 1, with no event
    // for the seek.
    fseek(f, 1, SEEK_SET);
    fwrite("Z", 1, 1, f);
    fclose(f);
    EXPECT_EQ(dos_truncate("a.cfg", 4), 0);
    EXPECT_EQ(dos_remove("a.cfg"), 0);
    // Stop recording before the fixture cleans up or another test runs.
    set_storage_observer(nullptr);
    // Opening with "w" shows up as a truncate to 0, while "ab" and "r+b" report nothing on
    // opening. The text "1\nAB\n" is reported as translated, 7 bytes, which is why the append that
    // follows lands at offset 7.
    const std::vector<std::string> want = {
        "1 a.tmp @0",  "0 a.tmp @0 1\r\nAB\r\n", "2 a.tmp", "3 a.tmp -> a.cfg", "5 " + fs::path(dir).filename().string(),
        "0 a.cfg @7 xy", "0 a.cfg @1 Z", "1 a.cfg @4", "4 a.cfg",
    };
    EXPECT_EQ(g_seen, want);
}

// A write longer than the translation's pieces, a line end at every place.
TEST_F(Files, LongTextWritesKeepEveryByte) {
    std::string text, disk;
    for (int i = 0; i < 3000; ++i) {
        // A line end every 7 characters drifts against any power-of-two piece size, so the added
        // CRs meet piece borders in many positions. The 3000 characters hold 429 line ends, making
        // 3429 bytes on disk.
        const char c = i % 7 == 0 ? '\n' : static_cast<char>('a' + i % 26);
        text += c;
        disk += c == '\n' ? "\r\n" : std::string(1, c);
    }
    FILE* f = dos_fopen("long.txt", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    EXPECT_EQ(ftell(f), 3000);
    fclose(f);
    EXPECT_EQ(read_file(dir + "/long.txt"), disk);
}

TEST_F(Files, TextModeReadsCrLfAsNewline) {
    write_file(dir + "/b.cfg", "12\r\nserie1\r\n\r\nend\rX\r\n");
    FILE* f = dos_fopen("b.cfg", "r");
    ASSERT_NE(f, nullptr);
    int n = 0;
    char name[20] = {};
    // The scan stops right after "serie1", at position 9, so the loop below starts with that
    // line's own end.
    ASSERT_EQ(fscanf(f, "%d\n%19s", &n, name), 2);
    EXPECT_EQ(n, 12);
    EXPECT_STREQ(name, "serie1");
    std::string rest;
    for (int c; (c = fgetc(f)) != EOF;) rest += static_cast<char>(c);
    EXPECT_EQ(rest, "\n\nend\rX\n");  // a lone CR is data
    // 17 counts each CR LF pair as one character and the lone CR as one. The host file is 21 bytes
    // long.
    EXPECT_EQ(ftell(f), 17);
    fseek(f, 0, SEEK_SET);
    EXPECT_EQ(fgetc(f), '1');
    EXPECT_EQ(fgetc(f), '2');
    // Relative seeks count translated characters too: 2 plus 2 gives 4, the "e" of "serie1". At
    // host offset 4 the "s" would come instead.
    fseek(f, 2, SEEK_CUR);  // over "\n" and 's'
    EXPECT_EQ(fgetc(f), 'e');
    EXPECT_EQ(ftell(f), 5);
    // Two characters back from the end is 15, the "X". Two host bytes back would be the CR of the
    // last pair.
    fseek(f, -2, SEEK_END);
    EXPECT_EQ(fgetc(f), 'X');
    EXPECT_EQ(fgetc(f), '\n');
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
}

TEST_F(Files, CrLfAcrossBufferBoundaries) {
    std::string raw;
    // With lines of 4 bytes alone, a CR LF pair would never straddle a power-of-two boundary. The
    // longer line in every seven shifts the pairs by one byte, so some can be split between two
    // buffer fills.
    for (int i = 0; i < 5000; ++i) raw += i % 7 ? "ab\r\n" : "abc\r\n";
    write_file(dir + "/big.txt", raw);
    FILE* f = dos_fopen("big.txt", "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    for (int c; (c = fgetc(f)) != EOF;) got += static_cast<char>(c);
    fclose(f);
    std::string want;
    for (int i = 0; i < 5000; ++i) want += i % 7 ? "ab\n" : "abc\n";
    EXPECT_EQ(got, want);
}

TEST_F(Files, UpdateModeRewritesInPlace) {
    write_file(dir + "/c.cfg", "one\r\ntwo\r\n");
    FILE* f = dos_fopen("c.cfg", "r+");
    ASSERT_NE(f, nullptr);
    char word[8] = {};
    ASSERT_EQ(fscanf(f, "%7s", word), 1);
    EXPECT_STREQ(word, "one");
    // C requires a seek between reading and writing on an update stream; this one also goes back
    // to the start.
    fseek(f, 0, SEEK_SET);
    // The new text takes 10 bytes once translated, exactly as many as the old, so no old tail
    // remains: "r+" does not shorten the file.
    fprintf(f, "ONE\nTWO\n");
    fclose(f);
    EXPECT_EQ(read_file(dir + "/c.cfg"), "ONE\r\nTWO\r\n");
}

TEST_F(Files, ByteModesAreUntranslated) {
    FILE* f = dos_fopen("s.bin", "wb");
    ASSERT_NE(f, nullptr);
    fputc('\n', f);
    fputc('\r', f);
    fclose(f);
    f = dos_fopen("s.bin", "ab");
    fputc('\n', f);
    fclose(f);
    EXPECT_EQ(read_file(dir + "/s.bin"), "\n\r\n");
    f = dos_fopen("s.bin", "rb");
    fseek(f, 0, SEEK_END);
    EXPECT_EQ(ftell(f), 3);
    fclose(f);
    EXPECT_EQ(dos_fopen("missing.cfg", "r"), nullptr);
    EXPECT_EQ(dos_fopen("missing.bin", "rb"), nullptr);
    // "r+" needs an existing file and, unlike "w", does not create one.
    EXPECT_EQ(dos_fopen("missing.cfg", "r+"), nullptr);
}

// Byte streams keep their positions: a record rewritten in place, one
// appended, the end found again.
TEST_F(Files, ByteUpdateRewritesInPlaceAndAppendsAtTheEnd) {
    write_file(dir + "/r.bin", "AAAABBBBCCCC");
    FILE* f = dos_fopen("r.bin", "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 4, SEEK_SET), 0);
    EXPECT_EQ(fgetc(f), 'B');
    // The read moved the position to 5, so the seek back puts "bb" over bytes 4 and 5 and leaves
    // the other two Bs alone.
    ASSERT_EQ(fseek(f, 4, SEEK_SET), 0);
    fwrite("bb", 1, 2, f);
    ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(ftell(f), 12);
    fwrite("DD", 1, 2, f);
    EXPECT_EQ(ftell(f), 14);
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(read_file(dir + "/r.bin"), "AAAAbbBBCCCCDD");
    f = dos_fopen("r.bin", "ab");
    ASSERT_NE(f, nullptr);
    fwrite("E", 1, 1, f);
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(read_file(dir + "/r.bin"), "AAAAbbBBCCCCDDE");
    EXPECT_EQ(dos_truncate("r.bin", 4), 0);
    EXPECT_EQ(read_file(dir + "/r.bin"), "AAAA");
    EXPECT_EQ(dos_rename("r.bin", "q.bin"), 0);
    EXPECT_EQ(read_file(dir + "/q.bin"), "AAAA");
    EXPECT_EQ(dos_remove("q.bin"), 0);
    EXPECT_FALSE(fs::exists(dir + "/q.bin"));
}

uint32_t g_seen_writes = 0;
std::string g_seen_text;
// Reads the file back while the write is being reported, so the saved text shows what had reached
// the host by then. The number counts the writes under the fault.
void see_write(const char* path, uint32_t number) {
    g_seen_writes = number;
    g_seen_text = read_file(path);
}

// The fault hook: a full disk or a failing one, as the program meets it.
// What fails is the flush that reaches the host, and fflush or fclose says
// so; files the fault does not name go on as before.
TEST_F(Files, FaultHookFailsTheHostWritesItNames) {
    struct Case {
        const char* mode;
        int error;
    };
    // "w" and "r+" go through the text translation, "wb" and "ab" do not; both kinds meet both
    // errors.
    for (const Case& c : {Case{"w", ENOSPC}, Case{"wb", EIO}, Case{"ab", ENOSPC}, Case{"r+", EIO}}) {
        SCOPED_TRACE(c.mode);
        write_file(dir + "/full.txt", "old\r\n");
        write_file(dir + "/other.txt", "");
        FileFault fault;
        fault.name = "full";
        // One host write succeeds and the next fails. The count starts afresh on each pass of the
        // loop.
        fault.writes_ok = 1;
        fault.error = c.error;
        fault.after_write = see_write;
        g_seen_writes = 0;
        set_file_fault(fault);
        FILE* f = dos_fopen("full.txt", c.mode);
        ASSERT_NE(f, nullptr);
        fputs("one\n", f);
        EXPECT_EQ(fflush(f), 0);  // the first host write goes through
        EXPECT_EQ(g_seen_writes, 1u);
        // Searched for, not compared whole, because the modes leave different content: "ab" still
        // has "old" in front and "wb" writes no CR.
        EXPECT_NE(g_seen_text.find("one"), std::string::npos) << g_seen_text;
        fputs("two\n", f);
        errno = 0;
        EXPECT_EQ(fflush(f), EOF);
        EXPECT_EQ(errno, c.error);
        EXPECT_TRUE(ferror(f));
        fclose(f);
        // Closing after the failure must not slip the refused text onto the disk.
        EXPECT_EQ(read_file(dir + "/full.txt").find("two"), std::string::npos);
        // Opened while the fault is still set, to show that it touches matching names only.
        FILE* o = dos_fopen("other.txt", "w");
        ASSERT_NE(o, nullptr);
        fputs("fine\n", o);
        EXPECT_EQ(fclose(o), 0);
        EXPECT_EQ(read_file(dir + "/other.txt"), "fine\r\n");
        // The fixture does not clear the fault, so the test does it before the next pass.
        clear_file_fault();
    }
}

// A host file that really is full: the flush that fails says so, in both
// kinds of stream, and so does the close.
TEST_F(Files, FullHostFileFailsTheFlushAndTheClose) {
    // On Linux every write to /dev/full fails with ENOSPC. Cleaning up removes the link, not the
    // device.
    fs::create_symlink("/dev/full", dir + "/full.log");
    for (const char* mode : {"w", "wb"}) {
        SCOPED_TRACE(mode);
        FILE* f = dos_fopen("full.log", mode);
        ASSERT_NE(f, nullptr);
        fputs("a line\n", f);
        errno = 0;
        EXPECT_EQ(fflush(f), EOF);
        EXPECT_EQ(errno, ENOSPC);
        // Fresh text gives the close something to flush, so it meets the full device again.
        fputs("another\n", f);
        EXPECT_EQ(fclose(f), EOF);
    }
}

TEST_F(Files, FaultHookRefusesOpeningForWritingOnly) {
    write_file(dir + "/ro.cfg", "1\r\n");
    FileFault fault;
    fault.name = "ro.cfg";
    fault.at_open = true;
    fault.error = EROFS;
    set_file_fault(fault);
    // "r+" and "r+b" are refused as well, since they allow writing even though they start by
    // reading.
    for (const char* mode : {"w", "a", "r+", "wb", "ab", "r+b"}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(dos_fopen("ro.cfg", mode), nullptr);
        EXPECT_EQ(errno, EROFS);
    }
    FILE* f = dos_fopen("ro.cfg", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), '1');
    fclose(f);
    clear_file_fault();
    f = dos_fopen("ro.cfg", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fclose(f), 0);
}

TEST_F(Files, DirectoriesStayInsideTheDrive) {
    fs::create_directories(dir + "/configs/old");
    fs::create_directory(dir + "/series");
    fs::create_directory_symlink("/tmp", dir + "/out");
    char cur[66];
    ASSERT_EQ(getcurdir(0, cur), 0);
    // The path comes without a drive letter or leading backslash, so the root is an empty string.
    EXPECT_STREQ(cur, "");

    EXPECT_EQ(kavro::platform::chdir("configs"), 0);
    ASSERT_EQ(getcurdir(0, cur), 0);
    EXPECT_STREQ(cur, "configs");
    FILE* f = dos_fopen("x.cfg", "w");  // lands in the current directory
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(fs::exists(dir + "/configs/x.cfg"));

    EXPECT_EQ(kavro::platform::chdir("old"), 0);
    getcurdir(0, cur);
    EXPECT_STREQ(cur, "configs\\old");
    char kept[66];
    getcurdir(0, kept);
    // The saved path has no leading backslash and is therefore relative; it leads back only when
    // taken from the root.
    EXPECT_EQ(kavro::platform::chdir("\\"), 0);
    getcurdir(0, cur);
    EXPECT_STREQ(cur, "");
    EXPECT_EQ(kavro::platform::chdir(kept), 0);  // the way back
    getcurdir(0, cur);
    EXPECT_STREQ(cur, "configs\\old");
    EXPECT_EQ(kavro::platform::chdir("..\\..\\series"), 0);
    getcurdir(0, cur);
    EXPECT_STREQ(cur, "series");

    // From "series", one step up is the root and a second would leave the drive, even if a later
    // part names a folder inside it. "\\out" is a link to a directory outside. Each refusal leaves
    // the current directory as it was.
    for (const char* bad : {"..\\..", "\\..", "..\\..\\series", "\\configs\\..\\..", "\\out", "nowhere", ""}) {
        EXPECT_EQ(kavro::platform::chdir(bad), -1) << bad;
        getcurdir(0, cur);
        EXPECT_STREQ(cur, "series") << bad;
    }
    // The host's own directory has moved too. The canonical form is used because the temporary
    // path may itself contain links.
    EXPECT_EQ(fs::current_path(), fs::canonical(dir + "/series"));
}

TEST_F(Files, MkdirMakesAFolderInTheCurrentOneOnly) {
    EXPECT_EQ(kavro::platform::mkdir("series"), 0);
    EXPECT_TRUE(fs::is_directory(dir + "/series"));
    ASSERT_EQ(kavro::platform::chdir("series"), 0);
    EXPECT_EQ(kavro::platform::mkdir("sub"), 0);
    EXPECT_TRUE(fs::is_directory(dir + "/series/sub"));

    errno = 0;
    EXPECT_EQ(kavro::platform::mkdir("sub"), -1);
    EXPECT_EQ(errno, EEXIST);
    // A name with a separator of either kind is refused, as are the dot names and the empty one,
    // so a new folder can only land directly in the current one.
    for (const char* bad : {"..\\up", "../up", "a\\b", "..", ".", ""}) {
        EXPECT_EQ(kavro::platform::mkdir(bad), -1) << bad;
    }
    EXPECT_FALSE(fs::exists(dir + "/up"));
    EXPECT_FALSE(fs::exists(dir + "/series/a"));
}

TEST_F(Files, FindfirstListsOrdinaryFilesByName) {
    fs::create_directory(dir + "/configs");
    for (const char* name : {"b.cfg", "A.CFG", "a.cfg", ".hidden", "abcdefgh.txt", "abcdefghi.txt"})
        write_file(dir + "/configs/" + name, "x");
    fs::create_directory(dir + "/configs/sub");
    ASSERT_EQ(kavro::platform::chdir("configs"), 0);
    std::vector<std::string> names;
    ffblk block;
    for (int r = findfirst("*.*", &block, 0); r == 0; r = findnext(&block)) names.push_back(block.ff_name);
    // The order is by byte value, capitals first. Left out are the dot file, the nine-letter base
    // name that does not fit 8.3, and the directory, which attribute 0 does not ask for.
    EXPECT_EQ(names, (std::vector<std::string>{"A.CFG", "a.cfg", "abcdefgh.txt", "b.cfg"}));
    // Asking again past the end keeps failing and does not start over.
    EXPECT_EQ(findnext(&block), -1);

    fs::create_directory(dir + "/empty");
    ASSERT_EQ(kavro::platform::chdir("\\empty"), 0);
    EXPECT_EQ(findfirst("*.*", &block, 0), -1);
}

}  // namespace
