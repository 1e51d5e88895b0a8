// What one durable write costs on this disk: appends a 4 KiB page to a file in the given folder
// (the data folder, so the same file system as the database log) and syncs it with fdatasync,
// as the write-ahead log's sync does, and prints the percentiles of the sync alone.
//
//   sync_probe <folder> [syncs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [syncs]\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/sync-probe.bin";
  const int count = argc > 2 ? std::stoi(argv[2]) : 400;
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  std::vector<char> page(4096, 'x');
  std::vector<double> syncs;
  syncs.reserve(static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) {
    if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
      std::perror("write");
      return 1;
    }
    const auto begin = std::chrono::steady_clock::now();
    if (::fdatasync(fd) != 0) {
      std::perror("fdatasync");
      return 1;
    }
    syncs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count());
  }
  ::close(fd);
  ::unlink(path.c_str());
  std::sort(syncs.begin(), syncs.end());
  auto at = [&](double p) {
    return syncs[std::min(syncs.size() - 1,
                          static_cast<size_t>(p * static_cast<double>(syncs.size())))];
  };
  std::printf("fdatasync syncs=%d p50 %.3f ms p99 %.3f ms\n", count, at(0.5), at(0.99));
  return 0;
}
