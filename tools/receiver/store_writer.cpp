#include "store_writer.h"

#include "platform/logger.h"

namespace nimbrel::receiver {
namespace {

// Receipt times kept while commits fail; the delay of later reports goes unmeasured.
constexpr std::size_t kMaxReceipts = 1 << 16;

}  // namespace

StoreWriter::StoreWriter(Fleet& fleet, FleetStore& store, Metrics& metrics, WallClock clock,
                         std::size_t maxEvents)
    : fleet_(fleet),
      store_(store),
      metrics_(metrics),
      clock_(std::move(clock)),
      maxEvents_(maxEvents) {}

StoreWriter::~StoreWriter() {
  stop();
}

void StoreWriter::start(std::chrono::milliseconds period) {
  thread_ = std::thread([this, period] {
    std::unique_lock lock(stopLock_);
    while (!stopping_) {
      stopped_.wait_for(lock, period, [this] { return stopping_; });
      lock.unlock();
      commitNow();
      lock.lock();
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
    removals_.erase(key);
    upserts_[key] = std::move(record);
  }
  for (InstanceKey& key : changes.removals) {
    upserts_.erase(key);
    removals_.insert(std::move(key));
  }
  for (FleetEvent& event : changes.events) events_.push_back(std::move(event));
  while (events_.size() > maxEvents_) events_.pop_front();
  for (const auto at : changes.receivedAt) {
    if (receivedAt_.size() < kMaxReceipts) receivedAt_.push_back(at);
  }
  eventsBefore_ = changes.eventsBefore;
}

bool StoreWriter::commitNow() {
  std::lock_guard guard(commitLock_);
  merge(fleet_.takeChanges(clock_()));
  if (upserts_.empty() && removals_.empty() && events_.empty()) return true;
  FleetChanges batch;
  batch.upserts.assign(upserts_.begin(), upserts_.end());
  batch.removals.assign(removals_.begin(), removals_.end());
  batch.events.assign(events_.begin(), events_.end());
  batch.eventsBefore = eventsBefore_;
  const Status written = store_.commit(batch);
  if (!written.ok()) {
    metrics_.storeFailed();
    if (!failing_) {
      logLine("store: {}; the fleet is kept in memory and written again every second",
              written.error().message);
    }
    failing_ = true;
    return false;
  }
  if (failing_) logLine("store: written again");
  failing_ = false;
  metrics_.storeCommitted();
  const auto now = std::chrono::steady_clock::now();
  for (const auto at : receivedAt_) metrics_.observeStoreDelay(now - at);
  upserts_.clear();
  removals_.clear();
  events_.clear();
  receivedAt_.clear();
  return true;
}

}  // namespace nimbrel::receiver
