#include "receiver/store/store_writer.h"

#include <string>

#include "receiver/fleet/log_line.h"

namespace nimbrel::receiver {
namespace {

// Receipt times kept while commits fail; the delay of later reports goes unmeasured.
constexpr std::size_t kMaxReceipts = 1 << 16;

// "second", "5 seconds", "250 ms".
std::string every(std::chrono::milliseconds period) {
  if (period == std::chrono::seconds(1)) return "second";
  if (period.count() % 1000 == 0) return std::to_string(period.count() / 1000) + " seconds";
  return std::to_string(period.count()) + " ms";
}

}  // namespace

StoreWriter::StoreWriter(Fleet& fleet, FleetStore& store, Metrics& metrics, SteadyClock clock)
    : fleet_(fleet), store_(store), metrics_(metrics), clock_(std::move(clock)) {}

StoreWriter::~StoreWriter() {
  stop();
}

void StoreWriter::start(std::chrono::milliseconds period) {
  period_ = period;
  thread_ = std::thread([this, period] {
    std::unique_lock lock(stopLock_);
    auto next = std::chrono::steady_clock::now() + period;
    while (!stopping_) {
      stopped_.wait_until(lock, next, [this] { return stopping_; });
      lock.unlock();
      const auto began = std::chrono::steady_clock::now();
      commitNow();
      const auto ended = std::chrono::steady_clock::now();
      lock.lock();
      // A report taken just after this batch was taken is written at the end of the next commit:
      // beginning it early by the time this one took keeps that within a period while commits take
      // less than half of one; longer ones follow each other at once.
      next = std::max(began + period - (ended - began), ended);
    }
  });
}

void StoreWriter::stop() {
  {
    std::lock_guard guard(stopLock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreWriter::merge(FleetChanges changes) {
  for (auto& [key, record] : changes.upserts) {
    pending_.removals.erase(key);
    // The reports of a batch that failed are still to be counted.
    const auto held = pending_.upserts.find(key);
    if (held != pending_.upserts.end()) record.unstoredReports += held->second.unstoredReports;
    pending_.upserts.insert_or_assign(key, std::move(record));
  }
  for (const InstanceKey& key : changes.removals) {
    pending_.upserts.erase(key);
    pending_.removals.insert(key);
  }
  for (FleetEvent& event : changes.events) pending_.events.push_back(std::move(event));
  // Events the history no longer holds are not written: the store keeps what the fleet keeps.
  // Those proposed to a shared store are not numbered yet: the newest that the history could
  // hold are kept.
  pending_.firstEventKept = changes.firstEventKept;
  while (!pending_.events.empty() &&
         (pending_.events.front().id == 0 ? pending_.events.size() > fleet_.settings().maxEvents
                                          : pending_.events.front().id < pending_.firstEventKept)) {
    pending_.events.pop_front();
  }
  for (const auto at : changes.receivedAt) {
    if (pending_.receivedAt.size() < kMaxReceipts) pending_.receivedAt.push_back(at);
  }
}

bool StoreWriter::commitNow() {
  std::lock_guard guard(commitLock_);
  merge(fleet_.takeChanges());
  if (pending_.empty() && pending_.firstEventKept == storeFirstEventKept_) return true;
  const Status written = store_.commit(pending_);
  if (!written.ok()) {
    metrics_.storeFailed();
    if (!failing_) {
      logLine("store: {}; the fleet is kept in memory and written again every {}",
              written.error().message, every(period_));
    }
    failing_ = true;
    return false;
  }
  if (failing_) logLine("store: written again");
  failing_ = false;
  storeFirstEventKept_ = pending_.firstEventKept;
  metrics_.storeCommitted();
  const SteadyTime now = clock_();
  for (const auto at : pending_.receivedAt) metrics_.observeStoreDelay(now - at);
  pending_.upserts.clear();
  pending_.removals.clear();
  pending_.events.clear();
  pending_.receivedAt.clear();
  return true;
}

}  // namespace nimbrel::receiver
