// A fake disk behind SG_IO: it decodes ATA PASS-THROUGH command blocks (16
// and 12), serves them from memory, and answers with sense data in the
// format chosen, as the kernel's translation or a USB bridge would.
// Header-only: used by the host and sim tests, which link the host library.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/sgio.h"

namespace kavro_test {

// Where the ATA registers lie in the sense data: in a descriptor of their own after the 8-byte
// header, in bytes 3 to 11 of the fixed format, or in its bytes 8 to 11 and 16 to 19.
enum class SenseFormat { Descriptor, Fixed, FixedOld };

// What stands between SG_IO and the disk: a translation that takes both
// forms (libata), a bridge that knows only the 12-byte one, one that takes
// neither, and one that answers both as done without any ATA status.
enum class Bridge { Sat, Sat12Only, NoAta, NoStatus };

struct FakeAtaDisk {
    uint64_t sectors = 2048;
    uint32_t logical = 512;            // bytes in a sector
    std::vector<uint8_t> image;
    std::set<uint64_t> bad;            // reads fail with UNC here
    SenseFormat format = SenseFormat::Descriptor;
    Bridge bridge = Bridge::Sat;
    bool gone = false;                 // the device vanished: ENODEV
    bool no_answer = false;            // the kernel timed the command out
    bool refuse_read_long = false;     // ILLEGAL REQUEST for READ LONG
    uint16_t ecc_bytes = 4;
    std::vector<std::vector<uint8_t>> cdbs;  // every command block received
    uint32_t flushes = 0;                    // FLUSH CACHE (EXT) commands taken
    bool flush_fails = false;                // they end with ERR, ABRT
    uint64_t writes = 0;
    int piece_writes = 0;  // writes whose data came as pieces of the caller's memory

    // Gate: while closed, a command waits inside send() (a slow device).
    std::mutex mu;
    // Shared by commands held at the gate and by wait_answered(), hence notify_all; each waiter
    // checks its own condition again.
    std::condition_variable cv;
    bool gated = false;
    int waiting = 0;

    explicit FakeAtaDisk(uint64_t n = 2048, uint32_t sector_bytes = 512)
        : sectors(n), logical(sector_bytes), image(n * sector_bytes) {
        for (uint64_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    void close_gate() {
        std::lock_guard<std::mutex> l(mu);
        gated = true;
    }
    void open_gate() {
        {
            std::lock_guard<std::mutex> l(mu);
            gated = false;
        }
        cv.notify_all();
    }

    static void identify(uint64_t n, uint16_t ecc, uint8_t* out, uint32_t logical = 512) {
        std::memset(out, 0, 512);
        auto w = [out](int word, uint16_t v) {
            out[word * 2] = static_cast<uint8_t>(v);
            out[word * 2 + 1] = static_cast<uint8_t>(v >> 8);
        };
        auto text = [out](int first, int words, const char* s) {
            const size_t len = std::strlen(s);
            for (int i = 0; i < words * 2; ++i)
                out[first * 2 + (i ^ 1)] = static_cast<uint8_t>(static_cast<size_t>(i) < len ? s[i] : ' ');
        };
        w(0, 0x0040);
        text(10, 10, "FAKE0001");
        w(22, ecc);
        text(23, 4, "F1");
        text(27, 20, "FAKE ATA DISK");
        w(49, 0x0300);
        w(60, static_cast<uint16_t>(n));
        w(61, static_cast<uint16_t>(n >> 16));
        w(83, 0x4400);
        w(88, 0x203F);
        w(100, static_cast<uint16_t>(n));
        w(101, static_cast<uint16_t>(n >> 16));
        if (logical != 512) {
            w(106, 0x5000);  // words 117-118 give the logical sector size
            w(117, static_cast<uint16_t>(logical / 2));
        }
    }

    // Puts the ATA registers into the reply in the chosen format. Successful commands come through
    // here too, so CHECK CONDITION alone does not mean failure; the sense key and the ATA status
    // decide.
    void sense(kavro::host::SgReply& r, uint8_t key, uint8_t asc, uint8_t ascq, uint8_t status,
               uint8_t error, uint64_t lba, uint8_t count, bool ext, uint8_t device) {
        uint8_t* s = r.sense;
        std::memset(s, 0, sizeof r.sense);
        r.scsi_status = 0x02;
        r.driver_status = 0x08;
        if (format == SenseFormat::Descriptor) {
            s[0] = 0x72;
            s[1] = key;
            s[2] = asc;
            s[3] = ascq;
            s[7] = 14;
            uint8_t* d = s + 8;
            d[0] = 0x09;
            d[1] = 0x0C;
            d[2] = ext ? 1 : 0;
            d[3] = error;
            d[5] = count;
            // The LBA bytes are not in address order: a 48-bit command at 0x12345678 gives d[6] =
            // 0x12, d[7] = 0x78, d[9] = 0x56 and d[11] = 0x34.
            d[6] = ext ? static_cast<uint8_t>(lba >> 24) : 0;
            d[7] = static_cast<uint8_t>(lba);
            d[9] = static_cast<uint8_t>(lba >> 8);
            d[11] = static_cast<uint8_t>(lba >> 16);
            d[12] = device;
            d[13] = status;
            // The 8-byte header plus the 14 further bytes announced in s[7].
            r.sense_len = 22;
            return;
        }
        s[0] = 0x70;
        s[2] = key;
        s[7] = 0x0A;
        s[12] = asc;
        s[13] = ascq;
        // The fixed formats carry only 24 LBA bits. For a 48-bit command 0x80 marks the extended
        // form and 0x20 says that higher address bits were dropped: LBA 0x01000000 gives 0xA0 and
        // three zero address bytes.
        const uint8_t flags = ext ? static_cast<uint8_t>(0x80 | ((lba >> 24) ? 0x20 : 0)) : 0;
        if (format == SenseFormat::Fixed) {
            s[3] = error;
            s[4] = status;
            s[5] = device;
            s[6] = count;
            s[8] = flags;
            s[9] = static_cast<uint8_t>(lba);
            s[10] = static_cast<uint8_t>(lba >> 8);
            s[11] = static_cast<uint8_t>(lba >> 16);
        } else {
            s[8] = error;
            s[9] = status;
            s[10] = device;
            s[11] = count;
            s[16] = flags;
            s[17] = static_cast<uint8_t>(lba);
            s[18] = static_cast<uint8_t>(lba >> 8);
            s[19] = static_cast<uint8_t>(lba >> 16);
        }
        r.sense_len = 20;
    }

    // ILLEGAL REQUEST without registers, in the format chosen.
    void refusal(kavro::host::SgReply& r, uint8_t asc) {
        std::memset(r.sense, 0, sizeof r.sense);
        r.scsi_status = 0x02;
        if (format == SenseFormat::Descriptor) {
            const uint8_t d[] = {0x72, 0x05, asc, 0, 0, 0, 0, 0};
            std::memcpy(r.sense, d, sizeof d);
            r.sense_len = sizeof d;
        } else {
            const uint8_t f[] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, asc, 0, 0, 0, 0, 0};
            std::memcpy(r.sense, f, sizeof f);
            r.sense_len = sizeof f;
        }
    }

    int answered = 0;  // commands finished, for waiting on them

    kavro::host::SgReply answer(const kavro::host::SgRequest& q) {
        // Runs without the lock held, because answer_inner() takes the same mutex itself. Counting
        // afterwards means that a command's effects are complete when wait_answered() sees it.
        kavro::host::SgReply r = answer_inner(q);
        std::lock_guard<std::mutex> l(mu);
        ++answered;
        cv.notify_all();  // under the lock: the waiter may free the disk next
        return r;
    }
    // Waits until `n` commands have been answered in all.
    void wait_answered(int n) {
        // The count runs from the disk's construction, so after three commands the next one is
        // awaited with n = 4. There is no time limit.
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return answered >= n; });
    }

    kavro::host::SgReply answer_inner(const kavro::host::SgRequest& request) {
        {
            std::unique_lock<std::mutex> l(mu);
            ++waiting;
            cv.wait(l, [&] { return !gated; });
            --waiting;
            cdbs.emplace_back(request.cdb, request.cdb + 16);
        }
        // Pieces of the caller's memory are read only now, as a disk's DMA would.
        kavro::host::SgRequest q = request;
        std::vector<uint8_t> gathered;
        if (request.piece_count) {
            ++piece_writes;
            for (uint16_t i = 0; i < request.piece_count; ++i) {
                const auto* b = static_cast<const uint8_t*>(request.pieces[i].iov_base);
                gathered.insert(gathered.end(), b, b + request.pieces[i].iov_len);
            }
            gathered.resize(std::max<size_t>(gathered.size(), q.bytes));
            q.data = gathered.data();
        }
        kavro::host::SgReply r;
        if (gone) {
            r.os_error = ENODEV;
            return r;
        }
        if (no_answer) {
            r.host_status = kavro::host::kDidTimeOut;
            return r;
        }
        const bool twelve = q.cdb[0] == 0xA1;
        if (bridge == Bridge::NoStatus) return r;  // good, no sense, no data
        if (q.cdb_len != (twelve ? 12 : 16)) {
            refusal(r, 0x24);  // a block of another length than its opcode's
            return r;
        }
        if (bridge == Bridge::NoAta || (bridge == Bridge::Sat12Only && !twelve)) {
            refusal(r, 0x20);  // invalid command operation code
            return r;
        }
        // The 12-byte block's fields where the 16-byte one has them.
        uint8_t c16[16] = {};
        if (twelve) {
            c16[1] = q.cdb[1] & 0xFE;
            c16[2] = q.cdb[2];
            c16[4] = q.cdb[3];
            c16[6] = q.cdb[4];
            c16[8] = q.cdb[5];
            c16[10] = q.cdb[6];
            c16[12] = q.cdb[7];
            c16[13] = q.cdb[8];
            c16[14] = q.cdb[9];
        }
        const uint8_t* c = twelve ? c16 : q.cdb;
        const bool ext = c[1] & 1;
        const uint8_t feature = c[4], count = c[6], device = c[13], cmd = c[14];
        uint64_t lba = uint64_t{c[8]} | (uint64_t{c[10]} << 8) | (uint64_t{c[12]} << 16);
        if (ext)
            lba |= (uint64_t{c[7]} << 24) | (uint64_t{c[9]} << 32) | (uint64_t{c[11]} << 40);
        else
            lba |= uint64_t{device & 0x0Fu} << 24;
        uint64_t n = ext ? ((uint64_t{c[5]} << 8) | count) : count;
        if (n == 0) n = ext ? 65536 : 256;
        auto ok = [&](uint8_t cnt, uint64_t at) {
            sense(r, 0x01, 0x00, 0x1D, 0x50, 0x00, at, cnt, ext, device);
            r.scsi_status = 0x02;
        };
        auto abort = [&] { sense(r, 0x0B, 0x00, 0x00, 0x51, 0x04, lba, count, ext, device); };
        switch (cmd) {
        case 0xEC:
            identify(sectors, ecc_bytes, q.data, logical);
            ok(count, lba);
            return r;
        case 0x20: case 0x21: case 0x24: case 0x25: case 0xC8: case 0xC9:
        case 0x40: case 0x41: case 0x42: {
            const bool verify = cmd == 0x40 || cmd == 0x41 || cmd == 0x42;
            for (uint64_t i = 0; i < n; ++i) {
                if (lba + i >= sectors) {
                    sense(r, 0x05, 0x21, 0x00, 0x51, 0x10, lba + i, count, ext, device);
                    r.resid = static_cast<int32_t>(q.bytes);
                    return r;
                }
                if (bad.count(lba + i)) {
                    sense(r, 0x03, 0x11, 0x04, 0x51, 0x40, lba + i, count, ext, device);
                    r.resid = static_cast<int32_t>(q.bytes);
                    return r;
                }
            }
            if (!verify) std::memcpy(q.data, image.data() + lba * logical, n * logical);
            ok(count, lba + n - 1);
            return r;
        }
        case 0x22: case 0x23:
            if (refuse_read_long) {
                refusal(r, 0x24);  // invalid field in the command block
                return r;
            }
            std::memcpy(q.data, image.data() + lba * 512, 512);
            std::memset(q.data + 512, 0xEC, q.bytes - 512);
            ok(count, lba);
            return r;
        case 0x30: case 0x31: case 0x34: case 0x35: case 0xCA: case 0xCB:
            if (lba + n > sectors) {
                sense(r, 0x05, 0x21, 0x00, 0x51, 0x10, lba, count, ext, device);
                return r;
            }
            std::memcpy(image.data() + lba * logical, q.data, n * logical);
            writes += n;
            ok(count, lba + n - 1);
            return r;
        case 0xB0:
            if (feature == 0xDA) {
                sense(r, 0x01, 0x00, 0x1D, 0x50, 0x00, 0xC24F00, 0, ext, device);
                return r;
            }
            if (feature == 0xD0 || feature == 0xD1) {
                std::memset(q.data, 0, 512);
                q.data[0] = 0x10;
                ok(count, lba);
                return r;
            }
            abort();
            return r;
        case 0xE0: case 0xE1: case 0x94: case 0x95:
            ok(count, lba);
            return r;
        case 0xE5: case 0x98:
            ok(0xFF, lba);
            return r;
        case 0xE7: case 0xEA:
            ++flushes;
            if (flush_fails)
                abort();
            else
                ok(count, lba);
            return r;
        default:
            abort();
            return r;
        }
    }
};

// The transport the device under test holds: answers from a shared fake disk.
class FakeSgTransport final : public kavro::host::SgTransport {
public:
    // Keeps only a reference, so the disk must outlive the transport, and a test can still inspect
    // it once the device is gone. A closed gate blocks the thread that called send().
    explicit FakeSgTransport(FakeAtaDisk& disk) : disk_(disk) {}
    kavro::host::SgReply send(const kavro::host::SgRequest& q) override { return disk_.answer(q); }

private:
    FakeAtaDisk& disk_;
};

}  // namespace kavro_test
