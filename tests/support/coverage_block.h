// A trace block in coverage mode for one test, and the nodes of its area as a reader sees them.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "osse/diag/trace.h"
#include "osse/diag/tracecoverage.h"

namespace tarn::test {

// A coverage block (sizeof(GTCB) + bufferSize bytes, filled with 0x5A). made() lays the area out
// as initialisation leaves it, without its settle wait, so that tests of points and dumps do not
// sit it out each; attach() attaches and enables the block.
class CoverageBlock {
 public:
  // shared: in memory that forked children share with the test.
  explicit CoverageBlock(std::uint32_t bufferSize, bool shared = false) : bufferSize_(bufferSize), shared_(shared) {
    const std::size_t bytes = (sizeof(GTCB) + bufferSize + 63) / 64 * 64;
    bytes_ = bytes;
    if (shared) {
      void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      memory_ = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
    } else {
      memory_ = static_cast<char*>(std::aligned_alloc(64, bytes));
    }
    if (memory_ == nullptr) std::abort();
    std::memset(memory_, 0x5A, bytes);
    options_ = std::make_unique<GTraceOptions>();
    std::memset(options_.get(), 0, sizeof(GTraceOptions));
    options_->bufferSize = bufferSize;
    options_->traceType = GTRACE_TYPE_COVERAGE;
  }
  ~CoverageBlock() {
    gtraceDetach();
    if (shared_) ::munmap(memory_, bytes_);
    else std::free(memory_);
  }
  CoverageBlock(const CoverageBlock&) = delete;
  CoverageBlock& operator=(const CoverageBlock&) = delete;

  GTCB* gtcb() { return reinterpret_cast<GTCB*>(memory_); }
  char* area() { return memory_ + sizeof(GTCB); }
  GCTraceAreaHeader* header() { return reinterpret_cast<GCTraceAreaHeader*>(area()); }
  GCTraceBucket& bucket(std::uint32_t f, std::uint32_t probe) {
    return reinterpret_cast<GCTraceBucket*>(area() + GCTRACE_BUCKET_OFFSET)[gctraceHash(f, probe) & GCTRACE_BUCKET_MASK];
  }
  GTraceOptions& options() { return *options_; }
  std::uint32_t bufferSize() const { return bufferSize_; }

  void made() {
    std::memset(memory_, 0, sizeof(GTCB) + bufferSize_);
    std::memcpy(&gtcb()->options, options_.get(), sizeof(GTraceOptions));
    gtcb()->options.flags |= GTRACE_FLAG_COVERAGE;
    gtcb()->initialized = 1;
    header()->bucketOffset = GCTRACE_BUCKET_OFFSET;
    header()->nodeStart = GCTRACE_NODE_AREA_START;
    header()->nextFree = GCTRACE_NODE_AREA_START;
  }
  void attach() {
    ASSERT_EQ(gtraceAttach(gtcb(), 4242, nullptr, nullptr), 0u);
    ASSERT_EQ(gtraceEnable(), 0u);
  }

  struct Node {
    std::uint32_t functionId, type, probe, hits;
    bool counters;
    std::vector<std::uint32_t> bits;
  };
  // Every node, by walking the area as a reader does.
  std::vector<Node> nodes(std::uint64_t* damaged = nullptr) { return walk(area(), bufferSize_, damaged); }
  static std::vector<Node> walk(const void* image, std::uint64_t size, std::uint64_t* damaged, std::uint32_t* rc = nullptr) {
    std::vector<Node> out;
    const std::uint32_t result = gctraceWalkArea(
        image, size,
        [](const GCTraceNodeView& v, void* context) {
          static_cast<std::vector<Node>*>(context)->push_back(
              {v.functionId, v.recordType, v.probe, v.hits, v.hasBitCounts,
               std::vector<std::uint32_t>(v.bitCounts, v.bitCounts + (v.hasBitCounts ? GCTRACE_BIT_COUNTERS : 0))});
        },
        &out, damaged);
    if (rc != nullptr) *rc = result;
    return out;
  }
  std::vector<Node> nodesOf(std::uint32_t f) {
    std::vector<Node> out;
    for (Node& n : nodes())
      if (n.functionId == f) out.push_back(n);
    return out;
  }

 private:
  std::uint32_t bufferSize_;
  bool shared_;
  std::size_t bytes_ = 0;
  char* memory_ = nullptr;
  std::unique_ptr<GTraceOptions> options_;
};

}  // namespace tarn::test
