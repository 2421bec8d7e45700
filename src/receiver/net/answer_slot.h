#pragma once

#include <cstddef>

#include "receiver/net/server_shared.h"

namespace nimbrel::receiver {

// One of the answers in flight, taken before the answer is built and given back when it is
// written or dropped.
class AnswerSlot {
 public:
  explicit AnswerSlot(ServerShared& shared) : shared_(shared) {
    taken_ = shared_.answersInFlight.fetch_add(1) < ServerShared::kMaxAnswersInFlight;
    if (!taken_) shared_.answersInFlight.fetch_sub(1);
  }
  ~AnswerSlot() {
    if (taken_) shared_.answersInFlight.fetch_sub(1);
    if (bytes_ != 0) shared_.answerBytesInFlight.fetch_sub(bytes_);
  }
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;
  bool taken() const { return taken_; }

  // Counts a built answer of `bytes` against the answers' budget until the slot is given back;
  // false, counting nothing, when the answers being written already hold the budget.
  bool hold(std::size_t bytes) {
    const std::size_t before = shared_.answerBytesInFlight.fetch_add(bytes);
    if (before != 0 && before + bytes > ServerShared::kMaxAnswerBytes) {
      shared_.answerBytesInFlight.fetch_sub(bytes);
      return false;
    }
    bytes_ = bytes;
    return true;
  }

 private:
  ServerShared& shared_;
  bool taken_ = false;
  std::size_t bytes_ = 0;
};

}  // namespace nimbrel::receiver
