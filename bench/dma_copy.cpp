// The DMA block path against dd: the same bytes copied between the same kind
// of files, once block by block through CopySectorDMA on two image-backed
// simulated drives (virtual clock), once with dd bs=128K. Each run starts
// from a fresh sparse destination with dirty pages written back, the source
// already read once; the best of the rounds counts.
//
// usage: [KAVRO_BENCH_DIR=dir] bench_dma_copy [MiB] [rounds]
//        (default /dev/shm, else /tmp; 2048 MiB; 3 rounds)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ata/ata.h"
#include "sim/sim.h"

namespace {

constexpr uint32_t kBlockSectors = 256;
constexpr uint64_t kMiB = 1024 * 1024;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs(text.c_str(), f);
    return std::fclose(f) == 0;
}

// A source full of data that differs from sector to sector.
bool make_source(const std::string& path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<uint8_t> chunk(kMiB);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < bytes; done += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&chunk[i], &x, 8);
        }
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

bool fresh_sparse(const std::string& path, uint64_t bytes) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    return ::close(fd) == 0 && ok;
}

bool read_through(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::vector<uint8_t> chunk(8 * kMiB);
    while (::read(fd, chunk.data(), chunk.size()) > 0) {
    }
    return ::close(fd) == 0;
}

bool same_content(const std::string& a, const std::string& b) {
    const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::vector<uint8_t> ca(8 * kMiB), cb(8 * kMiB);
    while (same) {
        const ssize_t na = ::read(fa, ca.data(), ca.size());
        const ssize_t nb = ::read(fb, cb.data(), cb.size());
        if (na != nb || na < 0) same = false;
        if (na <= 0) break;
        if (std::memcmp(ca.data(), cb.data(), static_cast<size_t>(na)) != 0) same = false;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

// Seconds for the whole copy through CopySectorDMA, or a negative value.
double run_kavro(const std::string& dir, uint32_t sectors) {
    kavro::sim::LoadResult load = kavro::sim::load_machine_file(dir + "/machine.toml");
    if (!load.machine) {
        std::fprintf(stderr, "machine: %s\n", load.error.c_str());
        return -1;
    }
    kavro::platform::install_machine(load.machine.get());
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t s = 0; s < sectors; s += kBlockSectors) {
        kavro::CopySectorDMA(200, s, s, 0xC000, 0x1F0, 0xE0, 0xC008, 0x170, 0xE0, 0);
        if (kavro::error != 0) {
            std::fprintf(stderr, "block at sector %u failed\n", s);
            kavro::platform::install_machine(nullptr);
            return -1;
        }
    }
    load.machine->shutdown();
    const double t = seconds_since(t0);
    kavro::platform::install_machine(nullptr);
    return t;
}

double run_dd(const std::string& src, const std::string& dst) {
    const std::string cmd =
        "dd if='" + src + "' of='" + dst + "' bs=128K conv=notrunc status=none";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const uint64_t bytes = mib * kMiB;
    const uint32_t sectors = static_cast<uint32_t>(bytes / 512);
    if (mib == 0 || bytes % (kBlockSectors * 512) != 0 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_dma_copy [MiB, a multiple of 1/8] [rounds]\n");
        return 2;
    }

    // Memory-backed files by default, so that the device's writeback (and
    // whatever else the disk is doing) stays out of both figures;
    // KAVRO_BENCH_DIR picks another file system.
    const char* parent = std::getenv("KAVRO_BENCH_DIR");
    struct stat st {};
    if (!parent || !*parent) parent = ::stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
    std::string dir_template = std::string(parent) + "/kavro-bench-XXXXXX";
    const char* dir_c = ::mkdtemp(dir_template.data());
    if (!dir_c) return 2;
    const std::string dir = dir_c;
    const std::string src = dir + "/src.img", dst_sim = dir + "/dst.img", dst_dd = dir + "/dd.img";
    const std::string n = std::to_string(sectors);
    const bool ready =
        make_source(src, bytes) &&
        write_file(dir + "/machine.toml",
                   "clock = \"virtual\"\n"
                   "[[controller]]\nname = \"ide0\"\nclass = 0x01018A\n"
                   "bars = [0x1F1, 0, 0, 0, 0xC001]\n"
                   "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\nsectors = " + n +
                       "\ncontent = \"image:src.img\"\n"
                       "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\nsectors = " + n +
                       "\ncontent = \"image:dst.img\"\n") &&
        read_through(src);
    if (!ready) {
        std::fprintf(stderr, "cannot prepare %s\n", dir.c_str());
        return 2;
    }

    // Each run: a fresh sparse destination, dirty pages written back, the
    // copy timed, checked and removed. The order alternates between rounds.
    const double mb = static_cast<double>(bytes) / kMiB;
    double best_sim = 0, best_dd = 0;
    bool ok = true;
    auto one_run = [&](bool sim) {
        const std::string& dst = sim ? dst_sim : dst_dd;
        ok = fresh_sparse(dst, bytes);
        ::sync();
        const double t = !ok ? -1 : sim ? run_kavro(dir, sectors) : run_dd(src, dst);
        ok = ok && t > 0;
        if (ok && !same_content(src, dst)) {
            std::fprintf(stderr, "%s: the copy differs from the source\n", sim ? "kavro" : "dd");
            ok = false;
        }
        ::unlink(dst.c_str());
        if (!ok) return;
        std::printf("  %-22s %8.1f MiB/s  (%.2f s)\n", sim ? "CopySectorDMA (sim)" : "dd bs=128K",
                    mb / t, t);
        double& best = sim ? best_sim : best_dd;
        if (best == 0 || t < best) best = t;
    };
    for (int r = 0; r < rounds && ok; ++r) {
        std::printf("round %d\n", r + 1);
        one_run(r % 2 == 1);
        if (ok) one_run(r % 2 == 0);
    }
    ::unlink(src.c_str());
    ::unlink(dst_sim.c_str());
    ::unlink(dst_dd.c_str());
    ::unlink((dir + "/machine.toml").c_str());
    ::rmdir(dir.c_str());
    if (!ok) return 1;
    std::printf("%s, %llu MiB, best of %d: CopySectorDMA %.1f MiB/s, dd %.1f MiB/s, ratio %.2f\n",
                parent, static_cast<unsigned long long>(mib), rounds, mb / best_sim, mb / best_dd,
                best_dd / best_sim);
    return 0;
}
