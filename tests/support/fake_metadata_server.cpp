/*
 * Serves scripted HTTP answers on a loopback listener and records the requests it gets. One thread
 * accepts connections and starts a worker for each; a worker reads a request, records it, then
 * sends the next answer scripted for its path. The scripts, records, open descriptors and the
 * stopping and gate flags are shared under mutex_, and changed_ wakes whoever waits on them. The
 * helpers beside it format requests for comparison and make compressed bodies, some tiny on the
 * wire and huge once unpacked.
 */
#include "support/fake_metadata_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "base/text.h"
#include "net/http/http_head_reader.h"

namespace nimbrel::testing {
namespace {

// Far more than any request of a metadata client.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// send may take only part of the data, so the rest is tried again. MSG_NOSIGNAL turns a write to a
// closed connection into an error, where SIGPIPE would end the whole test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Splits the head of a request into its parts; false for a malformed request line.
bool parseHead(const std::string& head, RecordedRequest& request) {
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const std::size_t firstBlank = requestLine.find(' ');
  const std::size_t secondBlank = requestLine.find(' ', firstBlank + 1);
  if (firstBlank == std::string::npos || secondBlank == std::string::npos) return false;
  request.method = requestLine.substr(0, firstBlank);
  request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  std::string path = request.target;
  if (const std::size_t scheme = path.find("://"); scheme != std::string::npos) {
    // Absolute form, as a client sends it to a forward proxy.
    const std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  // The query is cut off because scripts are looked up by path alone.
  request.path = path.substr(0, path.find('?'));
  std::size_t start = lineEnd + 2;
  while (start < head.size()) {
    lineEnd = head.find("\r\n", start);
    if (lineEnd == std::string::npos || lineEnd == start) break;
    const std::string line = head.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    // A line without a colon becomes a field named by the whole line, with an empty value. The
    // value is a view into line, so it is copied before line goes.
    const std::string_view value =
        colon == std::string::npos ? "" : trimBlanks(std::string_view(line).substr(colon + 1));
    request.headers.emplace_back(line.substr(0, colon), std::string(value));
    start = lineEnd + 2;
  }
  return true;
}

}  // namespace

// The first field of that name wins. An absent field and an empty one both give ""; hasHeader
// tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (equalsIgnoringCase(fieldName, name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

std::vector<std::string> askInReportOrder(MetadataService& service) {
  std::vector<std::string> results;
  for (auto getter : {&MetadataService::GetInstanceID, &MetadataService::GetInstanceType,
                      &MetadataService::GetRegion, &MetadataService::GetPublicIP}) {
    auto value = (service.*getter)();
    // An error takes its getter's place in the list, so the positions hold whichever calls fail.
    results.push_back(value.ok() ? value.value() : "error: " + value.error().message);
  }
  return results;
}

std::vector<std::string> describeRequests(const std::vector<RecordedRequest>& requests,
                                          const std::vector<std::string>& shown) {
  std::vector<std::string> lines;
  for (const RecordedRequest& request : requests) {
    std::string line = request.line();
    for (const auto& [name, value] : request.headers) {
      for (const std::string& wanted : shown) {
        // Fields appear in the order and spelling the client sent, whatever the order of shown.
        if (equalsIgnoringCase(name, wanted)) line += " " + name + "=" + value;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

std::string withBase(std::string text, const std::string& base) {
  for (std::size_t at = text.find("{base}"); at != std::string::npos;
       at = text.find("{base}", at)) {
    text.replace(at, 6, base);
    at += base.size();
  }
  return text;
}

std::string gzipCompress(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case, so that a single deflate call with Z_FINISH can end the stream; the
  // surplus is cut off afterwards.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// Feeds one 1 MiB buffer of zeros again and again, so the unpacked size is not held in memory. For
// 2.5 MiB the pieces are 1, 1 and 0.5 MiB, the last with Z_FINISH; a size of 0 makes one empty,
// finishing pass.
std::string gzipOfZeros(std::size_t size) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const std::size_t piece = std::min(size, zeros.size());
    size -= piece;
    flush = size == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(piece);
    // A completely filled buffer may mean that deflate holds more output, so it is called until it
    // leaves room.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// Each block takes 4 bytes and stands for 128 KiB of zeros: 8 blocks make a frame of 6 + 32 = 38
// bytes that unpacks to 1 MiB. At least one block is needed, since the last one carries the end
// mark.
std::string zstdOfZeros(std::size_t blocks) {
  std::string frame("\x28\xb5\x2f\xfd", 4);
  frame += '\x00';  // no content size, no checksum, no dictionary: a window descriptor follows
  frame += '\x38';  // a window of 128 KiB
  for (std::size_t i = 0; i < blocks; ++i) {
    // Last-block bit, block type 1 (run-length), block size 128 KiB; then the one byte repeated.
    const std::uint32_t header = (i + 1 == blocks ? 1U : 0U) | (1U << 1) | ((128U << 10) << 3);
    // The header goes out as three bytes, lowest first: 0x100002 becomes 02 00 10, and the last
    // block's 0x100003 becomes 03 00 10.
    frame += static_cast<char>(header & 0xFF);
    frame += static_cast<char>((header >> 8) & 0xFF);
    frame += static_cast<char>((header >> 16) & 0xFF);
    frame += '\x00';
  }
  return frame;
}

// The pipe must exist before the thread starts, because acceptLoop polls its read end.
FakeMetadataServer::FakeMetadataServer() {
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("fake metadata server: no pipe");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Each kind of wait needs its own wake-up: shutdown for reads and sends on a socket, changed_ for
// pauses and the gate, the pipe for the acceptor's poll.
FakeMetadataServer::~FakeMetadataServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wake every worker blocked in a read; each closes its own descriptor.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  const char wake = 'x';
  [[maybe_unused]] const ssize_t written = write(wakeFd_[1], &wake, 1);
  // The acceptor goes first: it alone adds to workers_, so after this join the list can be walked
  // without the lock.
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  close(wakeFd_[0]);
  close(wakeFd_[1]);
}

std::string FakeMetadataServer::baseAddress() const {
  return listener_.address();
}

std::string FakeMetadataServer::proxyURL() const {
  return "http://" + baseAddress();
}

MetadataEndpoint FakeMetadataServer::endpoint(std::chrono::milliseconds clientTimeout,
                                              std::chrono::milliseconds probeTimeout) const {
  return MetadataEndpoint{baseAddress(), clientTimeout, probeTimeout, {}};
}

void FakeMetadataServer::script(const std::string& path, std::vector<FakeResponse> answers) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(answers);
  // A path scripted anew starts again from its first answer.
  served_[path] = 0;
}

std::vector<RecordedRequest> FakeMetadataServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeMetadataServer::requestLines() const {
  std::vector<std::string> lines;
  // requests() returns a copy, so the lines are built without holding the lock.
  for (const RecordedRequest& request : requests()) lines.push_back(request.line());
  return lines;
}

int FakeMetadataServer::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeMetadataServer::waitForRequests(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeMetadataServer::acceptLoop() {
  pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
  while (true) {
    // Waits without limit; a failed poll, such as one a signal interrupted, is simply tried again.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = listener_.accept();
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The destructor has already gone through openFds_ by now, so a worker started here would not
    // be woken from its read.
    if (stopping_) {
      close(fd);
      return;
    }
    ++connections_;
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // Entered under the lock before the worker starts, so the worker's own erase cannot come
    // first.
    openFds_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Handles one connection, request after request. The buffer lives across the rounds because a read
// may bring in bytes beyond the current request; only the head and body used are taken from it.
void FakeMetadataServer::serve(int fd) {
  std::string buffer;
  const ReceiveBytes receive = testing::receiveFromSocket(fd);
  bool open = true;
  while (open) {
    const Result<HeadRead> read = readHead(buffer, kMaxRequestHead, receive);
    if (!read.ok() || read.value().end != HeadEnd::kComplete) break;
    RecordedRequest request;
    // The blank line is put back, so parseHead finds a line end even in a request without header
    // fields.
    request.head = read.value().head + "\r\n\r\n";
    if (!parseHead(request.head, request)) break;
    const std::string length = request.header("Content-Length");
    const std::size_t bodySize = length.empty() ? 0 : std::stoul(length);
    while (open && buffer.size() < bodySize) open = receive(buffer).value();
    if (!open) break;
    request.body = buffer.substr(0, bodySize);
    buffer.erase(0, bodySize);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is chosen, so a test can see a request whose answer is still
      // held at the gate.
      requests_.push_back(request);
    }
    changed_.notify_all();
    open = answer(fd, request) && !equalsIgnoringCase(request.header("Connection"), "close");
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that has since been reused.
  std::lock_guard lock(mutex_);
  openFds_.erase(fd);
  close(fd);
}

FakeResponse FakeMetadataServer::nextAnswer(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto script = scripts_.find(path);
  if (script == scripts_.end() || script->second.empty()) return FakeResponse(404);
  std::size_t& served = served_[path];
  // The last answer repeats: with two scripted, the third request has served = 2 and min(2, 1)
  // picks the second again.
  const FakeResponse& answer = script->second[std::min(served, script->second.size() - 1)];
  ++served;
  return answer;
}

// True when the whole delay passed, false as soon as the server is stopping. Other notifications
// only test the flag again.
bool FakeMetadataServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

// The gate stays open once opened, so gated answers that come later pass straight through.
void FakeMetadataServer::openGate() {
  {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
  }
  changed_.notify_all();
}

// False when the server is going away before the gate opened.
bool FakeMetadataServer::waitForGate() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return gateOpen_ || stopping_; });
  return gateOpen_;
}

// True only when the whole response was sent and the connection can carry another request. The
// answer is picked before any waiting, so a request held at the gate has already used up its turn
// in the script.
bool FakeMetadataServer::answer(int fd, const RecordedRequest& request) {
  const FakeResponse response = nextAnswer(request.path);
  if (response.gated && !waitForGate()) return false;
  if (response.delay.count() > 0 && !pause(response.delay)) return false;
  // Comes after the gate and the delay, so a hang-up can be timed too; the client gets no byte of
  // a response.
  if (response.hangUp) return false;
  const std::string body = response.gzip ? gzipCompress(response.body) : response.body;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     std::string(reasonPhrase(response.status)) + "\r\n";
  head += "Content-Type: text/plain; charset=utf-8\r\n";
  if (!response.endlessPiece.empty()) {
    head += "Transfer-Encoding: chunked\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!sendAll(fd, head)) return false;
    char size[32];
    // Chunk sizes are hexadecimal: a piece of 26 bytes is sent as 1a, a line end, the piece and
    // another line end.
    std::snprintf(size, sizeof size, "%zx\r\n", response.endlessPiece.size());
    const std::string chunk = size + response.endlessPiece + "\r\n";
    // Ends when the client closes the connection (the send fails) or the fake is destroyed.
    while (sendAll(fd, chunk)) {
      if (response.endlessInterval.count() > 0 && !pause(response.endlessInterval)) return false;
      // Without an interval pause() is not called, so the stop flag has to be read here as well.
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    return false;
  }
  // Counts the body after compression, which is the length that goes over the wire.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (response.gzip) head += "Content-Encoding: gzip\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (response.bodyDelay.count() == 0) return sendAll(fd, head + body);
  // The head goes out alone first, so the client has the status and headers while it waits for the
  // body.
  return sendAll(fd, head) && pause(response.bodyDelay) && sendAll(fd, body);
}

}  // namespace nimbrel::testing
