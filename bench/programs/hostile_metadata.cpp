// One metadata request against a hostile answer from a fake service on 127.0.0.1, in a process of
// its own, so that the peak resident size it prints is that request's alone.
//
// Usage: nimbrel-hostile-metadata CASE   (run it inside a network namespace with only loopback;
// bench/measure-hostile-metadata does)
// CASE: twice-gzipped (2 GiB of zeros gzip-coded twice, a few KB), zstd (a 64 MiB zstd frame of
// 2 KB), endless (a plain body that never ends), large (1 MiB plain), small (a normal value).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/environment.h"
#include "net/http/http_client.h"
#include "support/fake_metadata_server.h"

namespace {

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using nimbrel::testing::FakeResponse;
  const std::string name = argc > 1 ? argv[1] : "";
  FakeResponse answer;
  if (name == "twice-gzipped") {
    answer = FakeResponse(200, nimbrel::testing::gzipCompress(
                                   nimbrel::testing::gzipOfZeros(std::size_t{2} << 30)))
                 .withHeader("Content-Encoding", "gzip, gzip");
  } else if (name == "twice-gzipped-declared-once") {
    answer = FakeResponse(200, nimbrel::testing::gzipCompress(
                                   nimbrel::testing::gzipOfZeros(std::size_t{2} << 30)))
                 .withHeader("Content-Encoding", "gzip");
  } else if (name == "zstd") {
    answer = FakeResponse(200, nimbrel::testing::zstdOfZeros(512))
                 .withHeader("Content-Encoding", "zstd");
  } else if (name == "endless") {
    answer = FakeResponse(200).endless(std::string(16 * 1024, 'x'));
  } else if (name == "large") {
    answer = FakeResponse(200, std::string(std::size_t{1} << 20, 'x'));
  } else if (name == "small") {
    answer = FakeResponse(200, "i-0123456789abcdef0");
  } else {
    std::fprintf(stderr,
                 "usage: %s twice-gzipped|twice-gzipped-declared-once|zstd|endless|large|small\n",
                 argv[0]);
    return 2;
  }
  nimbrel::testing::FakeMetadataServer fake;
  fake.script("/latest/meta-data/instance-id", answer);
  const long before = peakKiB();
  nimbrel::HttpClient client(std::chrono::seconds(5),
                             [](std::string_view) { return std::string(); });
  const auto start = std::chrono::steady_clock::now();
  auto response = client.get("http://" + fake.baseAddress() + "/latest/meta-data/instance-id");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("%-28s peak RSS before %6ld KiB, after %8ld KiB, %5lld ms: ", name.c_str(), before,
              peakKiB(), static_cast<long long>(took.count()));
  if (response.ok()) {
    std::printf("status %d, body of %zu bytes\n", response.value().status,
                response.value().body.size());
  } else {
    std::printf("%s\n", response.error().message.c_str());
  }
  return 0;
}
