// The trace control block of a benchmark program: allocated, initialised with the options the
// program fills in first, and attached to the process (not enabled: each benchmark enables or
// disables it as it needs).
//
//     tarn::bench::TraceBlock block;               // a wrapping ring buffer of 512 KiB
//     block.options().flags = ...;                 // options before start()
//     if (!block.start()) return 1;
#pragma once

#include <cstdint>
#include <cstdlib>

#include "osse/diag/trace.h"

namespace tarn::bench {

class TraceBlock {
 public:
  // The smallest buffer by default: it stays in the second-level cache, so that a trace point
  // measures its own work rather than the memory bus.
  explicit TraceBlock(std::uint32_t traceType = GTRACE_TYPE_WRAP, std::uint32_t bufferSize = 0x80000)
      : options_(static_cast<GTraceOptions*>(std::calloc(1, sizeof(GTraceOptions)))) {
    const std::uint64_t bytes = gtraceGetAllocSize(bufferSize);
    block_ = bytes == 0 ? nullptr : static_cast<GTCB*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    if (options_ != nullptr) {
      options_->bufferSize = bufferSize;
      options_->traceType = traceType;
    }
  }
  ~TraceBlock() {
    gtraceDetach();
    std::free(block_);
    std::free(options_);
  }
  TraceBlock(const TraceBlock&) = delete;
  TraceBlock& operator=(const TraceBlock&) = delete;

  GTraceOptions& options() { return *options_; }
  GTCB* gtcb() { return block_; }

  // Initialise and attach (process id 1); false when either failed.
  bool start() {
    return options_ != nullptr && block_ != nullptr && gtraceInitialize(block_, options_) == 0 && attach();
  }
  bool attach() { return gtraceAttach(block_, 1, nullptr, nullptr) == 0; }

 private:
  GTraceOptions* options_;
  GTCB* block_ = nullptr;
};

}  // namespace tarn::bench
